// SRP-6a, client side, on OpenSSL BIGNUM. The core is generic over the group (N, g) and
// the hash, so that published vectors (RFC 5054: 1024-bit group, SHA-1) check the same
// code that pairs with receivers on the 3072-bit group with SHA-512.
//
// Formulas (H over concatenations, PAD = big-endian at the byte length of N, BYTES = minimal
// big-endian): k = H(BYTES(N) | PAD(g)), x = H(s | H(I ":" P)), u = H(PAD(A) | PAD(B)),
// S = (B - k·g^x)^(a + u·x) mod N, K = H(BYTES(S)),
// CP = H((H(BYTES(N)) xor H(BYTES(g))) | H(I) | s | PAD(A) | PAD(B) | K), SP = H(PAD(A) | CP | K).
// Secret exponents are used in constant time; every secret is wiped when it goes.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"

namespace corvane::ap2 {

enum class SrpHash { Sha1, Sha512 };

struct SrpGroup {
  Bytes n;  // the modulus, minimal big-endian
  std::uint32_t g = 0;
  SrpHash hash = SrpHash::Sha512;
  std::size_t n_len() const { return n.size(); }
};

// The RFC 5054 3072-bit group (the RFC 3526 MODP prime), g = 5, SHA-512: the group of the
// pairing standard's SRP.
const SrpGroup& hap_srp_group();
// A group from the published hex form of N (blanks and other non-hex characters ignored).
SrpGroup srp_group_from_hex(std::string_view n_hex, std::uint32_t g, SrpHash hash);

// SHA-512 of the concatenation of the parts.
std::array<std::uint8_t, 64> sha512_parts(std::initializer_list<std::span<const std::uint8_t>> parts);
// The group's hash of the concatenation.
Bytes srp_hash(const SrpGroup& group, std::initializer_list<std::span<const std::uint8_t>> parts);

// Big-endian bytes of the number in `big_endian` (leading zeros dropped; 0 gives one zero
// byte), left-filled with zeros to `length`; a longer number is returned whole.
Bytes pad_be(std::span<const std::uint8_t> big_endian, std::size_t length);

// The core's steps, on big-endian byte strings.
Bytes srp_k(const SrpGroup& group);
Secret srp_x(const SrpGroup& group, std::span<const std::uint8_t> salt, std::string_view username,
             std::string_view password);
Bytes srp_u(const SrpGroup& group, std::span<const std::uint8_t> a_public, std::span<const std::uint8_t> b_public);
// A = g^a mod N, padded to the length of N.
Bytes srp_public_a(const SrpGroup& group, const Secret& a);
// The premaster secret S, minimal big-endian. Fails when B ≡ 0 mod N or u is 0.
Result<Secret> srp_premaster(const SrpGroup& group, std::span<const std::uint8_t> b_public, const Secret& a,
                             const Secret& x, std::span<const std::uint8_t> u);

class SrpClient {
 public:
  static constexpr std::string_view kUsername = "Pair-Setup";

  // On the pairing group, with a private value of 32 random bytes.
  explicit SrpClient(std::string_view password);
  // Any group and a given private value (known-answer tests).
  SrpClient(const SrpGroup& group, std::string_view username, std::string_view password, Secret a);

  SrpClient(const SrpClient&) = delete;
  SrpClient& operator=(const SrpClient&) = delete;
  SrpClient(SrpClient&&) = default;
  SrpClient& operator=(SrpClient&&) = delete;

  // Fills the session key and the client proof from the receiver's salt and public value.
  // On failure both stay empty.
  Result<void> process_challenge(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> server_public);
  // The receiver's proof against SP, compared in constant time; false before a challenge.
  bool verify_server_proof(std::span<const std::uint8_t> proof) const;

  const Bytes& public_a() const { return public_a_; }
  const Secret& session_key() const { return session_key_; }
  const Secret& client_proof() const { return client_proof_; }

  // Wipes the session key and the client proof.
  void discard();

 private:
  SrpGroup group_;
  std::string username_;
  Secret password_;
  Secret a_;
  Bytes public_a_;
  Secret session_key_;
  Secret client_proof_;
};

}  // namespace corvane::ap2
