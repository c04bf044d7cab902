/*
 * Runs the client's half of an SRP-6a exchange. SrpClient makes its public value at construction,
 * process_challenge turns the receiver's salt and public value into the session key and client
 * proof, and verify_server_proof checks the reply against both. The steps exchange big-endian byte
 * strings and turn them into BIGNUMs where they need arithmetic. An unusable value from the
 * receiver comes back as an error, while a failing OpenSSL call ends the program. An empty session
 * key marks that no challenge has succeeded, so process_challenge must come before verification.
 */
#include "airplay/ap2/srp.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "airplay/crypto.hpp"
#include "base/text.hpp"

namespace corvane::ap2 {
namespace {

using airplay::OpensslPtr;
using airplay::require_openssl;

// The 3072-bit group of RFC 5054 (the 3072-bit MODP prime of RFC 3526), in its published
// form.
constexpr std::string_view kN3072 =
    "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08 8A67CC74 020BBEA6 3B139B22 514A0879 8E3404DD "
    "EF9519B3 CD3A431B 302B0A6D F25F1437 4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 F406B7ED "
    "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE45B3D C2007CB8 A163BF05 98DA4836 1C55D39A 69163FA8 FD24CF5F "
    "83655D23 DCA3AD96 1C62F356 208552BB 9ED52907 7096966D 670C354E 4ABC9804 F1746C08 CA18217C 32905E46 2E36CE3B "
    "E39E772C 180E8603 9B2783A2 EC07A28F B5C55DF0 6F4C52C9 DE2BCBF6 95581718 3995497C EA956AE5 15D22618 98FA0510 "
    "15728E5A 8AAAC42D AD33170D 04507A33 A85521AB DF1CBA64 ECFB8504 58DBEF0A 8AEA7157 5D060C7D B3970F85 A6E1E4C7 "
    "ABF5AE8C DB0933D7 1E8C94E0 4A25619D CEE3D226 1AD2EE6B F12FFA06 D98A0864 D8760273 3EC86A64 521F2B18 177B200C "
    "BBE11757 7A615D6C 770988C0 BAD946E2 08E24FA0 74E5AB31 43DB5BFC E0FD108E 4B82D120 A93AD2CA FFFFFFFF FFFFFFFF";

using Bn = OpensslPtr<BIGNUM, &BN_clear_free>;
using BnCtx = OpensslPtr<BN_CTX, &BN_CTX_free>;

// Secret numbers live in OpenSSL's secure heap when it has one, and are cleared on free.
Bn secret_bn() {
  Bn bn(BN_secure_new());
  require_openssl(bn != nullptr, "BN_secure_new");
  BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}
Bn bn_from(std::span<const std::uint8_t> bytes) {
  Bn bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  require_openssl(bn != nullptr, "BN_bin2bn");
  return bn;
}
// BN_bin2bn fills the number it is given instead of allocating one, so the secret goes straight
// into the BIGNUM that secret_bn prepared.
Bn secret_bn_from(std::span<const std::uint8_t> bytes) {
  Bn bn = secret_bn();
  require_openssl(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn.get()) != nullptr, "BN_bin2bn");
  return bn;
}
Bn bn_word(std::uint32_t value) {
  Bn bn(BN_new());
  require_openssl(bn != nullptr && BN_set_word(bn.get(), value) == 1, "BN_set_word");
  return bn;
}
// Temporaries that OpenSSL draws from this context come from the secure heap too, which matters
// because they hold intermediate values of the secret arithmetic.
BnCtx new_ctx() {
  BnCtx ctx(BN_CTX_secure_new());
  require_openssl(ctx != nullptr, "BN_CTX_secure_new");
  return ctx;
}

Bytes minimal_bytes(const BIGNUM* bn) {
  // BN_num_bytes gives 0 for the number zero, which would leave an empty string; zero is written
  // as one byte instead.
  if (BN_is_zero(bn)) return Bytes{0};
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}
Secret minimal_secret(const BIGNUM* bn) {
  if (BN_is_zero(bn)) return Secret(1);
  Secret out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}
Bytes padded_bytes(const BIGNUM* bn, std::size_t length) {
  // The larger of the two sizes is used, so a number is never cut: 5 at length 384 gives 383 zero
  // bytes and 05, while a 385-byte number stays 385 bytes long. BN_bn2binpad would fail on a
  // buffer that is too small.
  const std::size_t size = BN_is_zero(bn) ? 1 : static_cast<std::size_t>(BN_num_bytes(bn));
  Bytes out(std::max(size, length));
  require_openssl(BN_bn2binpad(bn, out.data(), static_cast<int>(out.size())) >= 0, "BN_bn2binpad");
  return out;
}

// base^exponent mod N with a secret exponent: constant-time Montgomery exponentiation.
void mod_exp_secret(BIGNUM* result, const BIGNUM* base, const BIGNUM* exponent, const BIGNUM* n, BN_CTX* ctx) {
  // Montgomery arithmetic needs an odd modulus, so a group with an even N would end the program
  // here.
  OpensslPtr<BN_MONT_CTX, &BN_MONT_CTX_free> mont(BN_MONT_CTX_new());
  require_openssl(mont != nullptr && BN_MONT_CTX_set(mont.get(), n, ctx) == 1, "BN_MONT_CTX_set");
  require_openssl(BN_mod_exp_mont_consttime(result, base, exponent, n, ctx, mont.get()) == 1, "BN_mod_exp_mont_consttime");
}

}  // namespace

SrpGroup srp_group_from_hex(std::string_view n_hex, std::uint32_t g, SrpHash hash) {
  const std::string digits = hex_digits(n_hex);
  // Starting from null makes BN_hex2bn allocate the number, which n then owns. It returns the
  // count of digits read, so text without a hex digit ends the program.
  BIGNUM* raw = nullptr;
  require_openssl(BN_hex2bn(&raw, digits.c_str()) > 0, "BN_hex2bn");
  Bn n(raw);
  return SrpGroup{minimal_bytes(n.get()), g, hash};
}

const SrpGroup& hap_srp_group() {
  // Built on the first call and kept for the run, so the returned reference stays valid.
  static const SrpGroup group = srp_group_from_hex(kN3072, 5, SrpHash::Sha512);
  return group;
}

std::array<std::uint8_t, 64> sha512_parts(std::initializer_list<std::span<const std::uint8_t>> parts) {
  // srp_hash reads just the hash field of the group, so the modulus can stay empty and g zero. The
  // SHA-512 digest fills the 64-byte array exactly.
  const Bytes digest = srp_hash(SrpGroup{{}, 0, SrpHash::Sha512}, parts);
  std::array<std::uint8_t, 64> out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

Bytes srp_hash(const SrpGroup& group, std::initializer_list<std::span<const std::uint8_t>> parts) {
  const auto kind = group.hash == SrpHash::Sha1 ? airplay::DigestKind::Sha1 : airplay::DigestKind::Sha512;
  Bytes out(airplay::digest_size(kind));
  airplay::digest_into(kind, parts, out);
  return out;
}

Bytes pad_be(std::span<const std::uint8_t> big_endian, std::size_t length) {
  // Going through a BIGNUM makes the result depend on the number and not on its spelling: 00 05
  // and 05 pad to the same bytes.
  return padded_bytes(bn_from(big_endian).get(), length);
}

Bytes srp_k(const SrpGroup& group) {
  // g is padded to the length of N here, unlike in the client proof, where it is hashed in its
  // shortest form.
  const Bytes g = padded_bytes(bn_word(group.g).get(), group.n_len());
  return srp_hash(group, {group.n, g});
}

Secret srp_x(const SrpGroup& group, std::span<const std::uint8_t> salt, std::string_view username,
             std::string_view password) {
  const Bytes inner = srp_hash(group, {text_bytes(username), text_bytes(":"), text_bytes(password)});
  // The salt is hashed exactly as received; leading zero bytes count, since it is never turned
  // into a number.
  const Bytes outer = srp_hash(group, {salt, inner});
  return Secret(std::span<const std::uint8_t>(outer));
}

Bytes srp_u(const SrpGroup& group, std::span<const std::uint8_t> a_public, std::span<const std::uint8_t> b_public) {
  // The padded temporaries live until the end of this full expression, so the spans in the list
  // stay valid while srp_hash reads them.
  return srp_hash(group, {pad_be(a_public, group.n_len()), pad_be(b_public, group.n_len())});
}

Bytes srp_public_a(const SrpGroup& group, const Secret& a) {
  auto ctx = new_ctx();
  const Bn n = bn_from(group.n);
  const Bn g = bn_word(group.g);
  const Bn exponent = secret_bn_from(a.span());
  Bn result(BN_new());
  require_openssl(result != nullptr, "BN_new");
  mod_exp_secret(result.get(), g.get(), exponent.get(), n.get(), ctx.get());
  return padded_bytes(result.get(), group.n_len());
}

Result<Secret> srp_premaster(const SrpGroup& group, std::span<const std::uint8_t> b_public, const Secret& a,
                             const Secret& x, std::span<const std::uint8_t> u) {
  auto ctx = new_ctx();
  const Bn n = bn_from(group.n);
  const Bn b = bn_from(b_public);
  Bn b_mod(BN_new());
  require_openssl(b_mod != nullptr && BN_nnmod(b_mod.get(), b.get(), n.get(), ctx.get()) == 1, "BN_nnmod");
  // The test is on the reduced value because B = N or B = 2N is not zero itself but is equally
  // invalid.
  if (BN_is_zero(b_mod.get())) return fail("SRP: server public B ≡ 0 mod N (invalid)");
  const Bn u_bn = bn_from(u);
  // RFC 5054 section 2.6: the client aborts when u is 0, since S would then not depend on
  // the password.
  if (BN_is_zero(u_bn.get())) return fail("SRP: scrambling parameter u is 0 (invalid server public B)");

  const Bn g = bn_word(group.g);
  const Bn k = bn_from(srp_k(group));
  const Bn x_bn = secret_bn_from(x.span());
  const Bn a_bn = secret_bn_from(a.span());

  // v = g^x, then base = (B + N - k·v mod N) mod N: (B - k·v) mod N without negatives.
  Bn v = secret_bn();
  mod_exp_secret(v.get(), g.get(), x_bn.get(), n.get(), ctx.get());
  Bn kv = secret_bn();
  require_openssl(BN_mod_mul(kv.get(), k.get(), v.get(), n.get(), ctx.get()) == 1, "BN_mod_mul");
  // BN_mod_sub brings the difference back into 0 to N-1. With N = 23, B = 3 and k·v = 10, it turns
  // -7 into 16.
  Bn base = secret_bn();
  require_openssl(BN_mod_sub(base.get(), b_mod.get(), kv.get(), n.get(), ctx.get()) == 1, "BN_mod_sub");

  // exponent = a + u·x, as an integer (not reduced).
  Bn exponent = secret_bn();
  // Reducing this exponent mod N would change S, because powers of g do not repeat with period N.
  // With SHA-512 and a 32-byte a, the sum can be about 128 bytes long.
  require_openssl(BN_mul(exponent.get(), u_bn.get(), x_bn.get(), ctx.get()) == 1, "BN_mul");
  require_openssl(BN_add(exponent.get(), exponent.get(), a_bn.get()) == 1, "BN_add");
  BN_set_flags(exponent.get(), BN_FLG_CONSTTIME);

  Bn s = secret_bn();
  mod_exp_secret(s.get(), base.get(), exponent.get(), n.get(), ctx.get());
  // Leading zero bytes are dropped because the session key is the hash of S in its shortest form;
  // padding S to the length of N would give a different key whenever its top byte is zero.
  return minimal_secret(s.get());
}

SrpClient::SrpClient(std::string_view password)
    : SrpClient(hap_srp_group(), kUsername, password, Secret::random(32)) {}

// public_a_ is computed from the members, as the parameter a has already been moved from. This
// relies on group_ and a_ being declared before public_a_ in the class.
SrpClient::SrpClient(const SrpGroup& group, std::string_view username, std::string_view password, Secret a)
    : group_(group),
      username_(username),
      password_(password),
      a_(std::move(a)),
      public_a_(srp_public_a(group_, a_)) {}

Result<void> SrpClient::process_challenge(std::span<const std::uint8_t> salt,
                                          std::span<const std::uint8_t> server_public) {
  // Clearing first means that a failed second challenge cannot leave the keys of an earlier one in
  // place.
  discard();
  const Secret x = srp_x(group_, salt, username_, password_.text());
  const Bytes u = srp_u(group_, public_a_, server_public);
  auto s = srp_premaster(group_, server_public, a_, x, u);
  if (!s) return std::unexpected(std::move(s.error()));
  const Bytes padded_b = pad_be(server_public, group_.n_len());

  Bytes key = srp_hash(group_, {s->span()});
  const Bytes hash_n = srp_hash(group_, {group_.n});
  // This is the shortest form of g, so g = 5 is hashed as the single byte 05.
  const Bytes g_bytes = minimal_bytes(bn_word(group_.g).get());
  const Bytes hash_g = srp_hash(group_, {g_bytes});
  Bytes n_xor_g(hash_n.size());
  // Both digests come from the group's one hash, so they have equal length and the index fits
  // both.
  for (std::size_t i = 0; i < n_xor_g.size(); ++i) n_xor_g[i] = hash_n[i] ^ hash_g[i];
  const Bytes hash_i = srp_hash(group_, {text_bytes(username_)});
  // The order and form of these parts are fixed by the protocol; the receiver hashes the same
  // sequence, so any change makes its comparison fail.
  Bytes proof = srp_hash(group_, {n_xor_g, hash_i, salt, public_a_, padded_b, key});

  session_key_ = Secret(std::span<const std::uint8_t>(key));
  client_proof_ = Secret(std::span<const std::uint8_t>(proof));
  // Freeing a buffer does not clear it, so the working copies are overwritten once the members
  // have been made from them.
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(proof.data(), proof.size());
  return {};
}

bool SrpClient::verify_server_proof(std::span<const std::uint8_t> proof) const {
  // Without this test the expected proof before a challenge would be a hash of the public value
  // alone, with no secret in it.
  if (session_key_.empty()) return false;
  const Bytes expected = srp_hash(group_, {public_a_, client_proof_.span(), session_key_.span()});
  // CRYPTO_memcmp reads the same number of bytes from both sides, so a shorter proof must be
  // refused first.
  if (proof.size() != expected.size()) return false;
  return CRYPTO_memcmp(proof.data(), expected.data(), expected.size()) == 0;
}

// The password, the private value and the public value stay, so process_challenge can run again
// with the same A.
void SrpClient::discard() {
  session_key_.clear();
  client_proof_.clear();
}

}  // namespace corvane::ap2
