/*
 * Wraps OpenSSL's digests and X25519 key agreement in owning types and two kinds of failure. Calls
 * that depend on the program's own values go through require_openssl and end the process, while a
 * bad peer key comes back as an error the caller can handle. Key pairs and shared secrets both
 * build on the raw key helpers.
 */
#include "airplay/crypto.hpp"

#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

namespace corvane::airplay {
namespace {

const EVP_MD* digest_of(DigestKind kind) {
  switch (kind) {
    case DigestKind::Md5:
      return EVP_md5();
    case DigestKind::Sha1:
      return EVP_sha1();
    case DigestKind::Sha512:
      return EVP_sha512();
  }
  return EVP_sha512();
}

}  // namespace

void require_openssl(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "corvane: OpenSSL failed in %s\n", what);
    // abort runs no destructors and does not return, so code after a require_openssl call may take
    // the condition as true.
    std::abort();
  }
}

std::string openssl_error() {
  // The newest entry is read before the queue is cleared; clearing first would lose the code.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::size_t digest_size(DigestKind kind) { return static_cast<std::size_t>(EVP_MD_get_size(digest_of(kind))); }

void digest_into(DigestKind kind, std::initializer_list<std::span<const std::uint8_t>> parts,
                 std::span<std::uint8_t> out) {
  const EVP_MD* md = digest_of(kind);
  // EVP_DigestFinal_ex is not told the size of the buffer, so the room must be checked before it
  // writes.
  require_openssl(out.size() >= digest_size(kind), "digest_into (output too small)");
  EvpMdCtx ctx(EVP_MD_CTX_new());
  require_openssl(ctx != nullptr, "EVP_MD_CTX_new");
  require_openssl(EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1, "EVP_DigestInit_ex");
  // Feeding the parts in turn gives the digest of their concatenation, so "ab" and "c" hash like
  // "abc". The boundaries leave no trace in the result.
  for (const auto part : parts) {
    require_openssl(EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1, "EVP_DigestUpdate");
  }
  unsigned int length = 0;
  require_openssl(EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1, "EVP_DigestFinal_ex");
}

EvpPkey raw_private_key(int type, const SecretBytes<32>& key) {
  EvpPkey pkey(EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size()));
  require_openssl(pkey != nullptr, "EVP_PKEY_new_raw_private_key");
  return pkey;
}

std::array<std::uint8_t, 32> raw_public_key(const EVP_PKEY* key) {
  std::array<std::uint8_t, 32> out{};
  // The length goes in as the buffer's size and comes back as the bytes written; a key type with a
  // shorter or longer public key ends the program.
  std::size_t length = out.size();
  require_openssl(EVP_PKEY_get_raw_public_key(key, out.data(), &length) == 1 && length == out.size(),
                  "EVP_PKEY_get_raw_public_key");
  return out;
}

X25519KeyPair x25519_key_pair(SecretBytes<32> scalar) {
  // Clamping clears the low three bits, making the scalar a multiple of 8, then clears bit 255 and
  // sets bit 254. A first byte of FF becomes F8, and a last byte of FF becomes 7F, or 40 if it was
  // 00.
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
  X25519KeyPair pair{std::move(scalar), {}};
  // The public key is taken from the pair's scalar because the parameter has been moved from.
  pair.public_key = x25519_public_key(pair.scalar);
  return pair;
}

std::array<std::uint8_t, 32> x25519_public_key(const SecretBytes<32>& scalar) {
  // Any 32 bytes are an X25519 scalar: only a lack of memory fails here.
  return raw_public_key(raw_private_key(EVP_PKEY_X25519, scalar).get());
}

Result<SecretBytes<32>> x25519_shared_secret(const SecretBytes<32>& scalar, std::span<const std::uint8_t> peer) {
  if (peer.size() != 32) return fail("X25519 public key is {} bytes, expected 32", peer.size());
  const EvpPkey own = raw_private_key(EVP_PKEY_X25519, scalar);
  const EvpPkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!other) return fail("X25519 public key rejected");
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  require_openssl(ctx != nullptr, "EVP_PKEY_CTX_new");
  SecretBytes<32> shared;
  std::size_t length = shared.size();
  // OpenSSL itself refuses an all-zero result in EVP_PKEY_derive; the check below keeps
  // that rule independent of the library's.
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != shared.size()) {
    // Emptying the queue keeps this failure from appearing in a later openssl_error text.
    ERR_clear_error();
    return fail("X25519 key agreement failed (low-order public key?)");
  }
  std::uint8_t any = 0;
  // The OR is zero only if all 32 bytes are, and the loop has no early exit, so its length does
  // not depend on the secret.
  for (std::size_t i = 0; i < shared.size(); ++i) any |= shared[i];
  if (any == 0) return fail("X25519 shared secret is all zero (low-order public key)");
  return shared;
}

}  // namespace corvane::airplay
