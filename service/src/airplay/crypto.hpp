// The OpenSSL pieces that both AirPlay generations build on: owning pointers that free
// OpenSSL objects with their own free functions, the one reaction to a call that cannot
// fail in use, the library's error text, digests, and X25519 (RFC 7748), the key agreement
// of AirPlay 1's /auth-setup and of AirPlay 2's pair-verify.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include <openssl/evp.h>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace corvane::airplay {

template <auto Free>
struct OpensslFree {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};
template <typename T, auto Free>
using OpensslPtr = std::unique_ptr<T, OpensslFree<Free>>;
using EvpPkey = OpensslPtr<EVP_PKEY, &EVP_PKEY_free>;
using EvpPkeyCtx = OpensslPtr<EVP_PKEY_CTX, &EVP_PKEY_CTX_free>;
using EvpMdCtx = OpensslPtr<EVP_MD_CTX, &EVP_MD_CTX_free>;
using EvpCipherCtx = OpensslPtr<EVP_CIPHER_CTX, &EVP_CIPHER_CTX_free>;

// OpenSSL fails these calls only when it runs out of memory or is built without the
// algorithm; no caller could handle that, and going on would send unsealed or wrongly
// sealed bytes, so the program ends (with "corvane: OpenSSL failed in {what}").
void require_openssl(bool ok, const char* what);

// The most recent OpenSSL error of this thread as text; the queue is emptied.
std::string openssl_error();

enum class DigestKind { Md5, Sha1, Sha512 };
// 16, 20 or 64.
std::size_t digest_size(DigestKind kind);
// The digest of the parts, one after another, into the first digest_size bytes of `out`
// (which must hold that many).
void digest_into(DigestKind kind, std::initializer_list<std::span<const std::uint8_t>> parts,
                 std::span<std::uint8_t> out);

// A private key of `type` (EVP_PKEY_X25519, EVP_PKEY_ED25519) from its 32 raw bytes, and
// the 32 raw bytes of a key's public half.
EvpPkey raw_private_key(int type, const SecretBytes<32>& key);
std::array<std::uint8_t, 32> raw_public_key(const EVP_PKEY* key);

// One X25519 key pair: the scalar, clamped as RFC 7748 says (a fresh random one unless
// given), and its public key.
struct X25519KeyPair {
  SecretBytes<32> scalar;
  std::array<std::uint8_t, 32> public_key{};
};
X25519KeyPair x25519_key_pair(SecretBytes<32> scalar = SecretBytes<32>::random());
// The public key of a scalar as it is (X25519 clamps it in the computation).
std::array<std::uint8_t, 32> x25519_public_key(const SecretBytes<32>& scalar);
// X25519 of a scalar and a peer's 32-byte public key. A key of another length fails, and so
// does one that gives the all-zero secret (a point of small order).
Result<SecretBytes<32>> x25519_shared_secret(const SecretBytes<32>& scalar, std::span<const std::uint8_t> peer);

}  // namespace corvane::airplay
