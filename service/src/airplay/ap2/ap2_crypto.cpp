/*
 * Seals and opens ChaCha20-Poly1305 messages, derives keys with HKDF-SHA-512, and signs and
 * verifies with Ed25519, all through OpenSSL. Control blocks and audio packets share counter_nonce
 * and aead_seal, but a control key carries its own counter, which moves with each block, while
 * audio takes its counter from the caller. Both ends of a control channel must therefore handle
 * blocks in the same order. A failed authentication comes back as an empty or error result,
 * whereas OpenSSL setup failures go to require_openssl.
 */
#include "airplay/ap2/ap2_crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <string>

#include "airplay/crypto.hpp"

namespace corvane::ap2 {
namespace {

using airplay::EvpCipherCtx;
using airplay::EvpMdCtx;
using airplay::EvpPkey;
using airplay::raw_private_key;
using airplay::raw_public_key;
using airplay::require_openssl;

// OpenSSL's update calls take int lengths, so a single input must stay below 2 GiB.
int as_int(std::size_t size) { return static_cast<int>(size); }

EvpCipherCtx chacha_ctx(const Key32& key, std::span<const std::uint8_t, 12> nonce, bool encrypt) {
  EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  require_openssl(ctx != nullptr, "EVP_CIPHER_CTX_new");
  // The cipher is chosen first without a key, so that the nonce length can be set before the key
  // and nonce are loaded.
  require_openssl(EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1,
          "EVP_CipherInit_ex");
  require_openssl(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1, "EVP_CTRL_AEAD_SET_IVLEN");
  require_openssl(EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) == 1,
          "EVP_CipherInit_ex(key)");
  return ctx;
}

}  // namespace

// Four zero bytes, then the counter in little-endian order: 258 (0x0102) gives 00 00 00 00 02 01
// and six more zeros. A counter must not repeat under one key, or ChaCha20 would reuse its
// keystream.
std::array<std::uint8_t, 12> counter_nonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

Bytes aead_seal(const Key32& key, std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                std::span<const std::uint8_t> plaintext) {
  auto ctx = chacha_ctx(key, nonce, true);
  Bytes out(plaintext.size() + kAeadTagBytes);
  int length = 0;
  // A null output pointer marks the data as authenticated only; it has to go in before the
  // plaintext.
  if (!aad.empty()) require_openssl(EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), as_int(aad.size())) == 1, "aad");
  if (!plaintext.empty()) {
    require_openssl(EVP_EncryptUpdate(ctx.get(), out.data(), &length, plaintext.data(), as_int(plaintext.size())) == 1,
            "EVP_EncryptUpdate");
  }
  // Adds no ciphertext, but completes the tag, so it must run before the tag is fetched.
  require_openssl(EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &length) == 1, "EVP_EncryptFinal_ex");
  require_openssl(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagBytes, out.data() + plaintext.size()) == 1,
          "EVP_CTRL_AEAD_GET_TAG");
  return out;
}

// Expects the ciphertext with its tag at the end, as aead_seal lays it out. A sealed empty message
// opens to an empty but present value, so callers must test the optional and not the size.
std::optional<Bytes> aead_open(const Key32& key, std::span<const std::uint8_t, 12> nonce,
                               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kAeadTagBytes) return std::nullopt;
  const std::size_t n = sealed.size() - kAeadTagBytes;
  auto ctx = chacha_ctx(key, nonce, false);
  Bytes out(n);
  int length = 0;
  if (!aad.empty()) require_openssl(EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(), as_int(aad.size())) == 1, "aad");
  if (n > 0) {
    require_openssl(EVP_DecryptUpdate(ctx.get(), out.data(), &length, sealed.data(), as_int(n)) == 1, "EVP_DecryptUpdate");
  }
  // The tag is only read by OpenSSL; the cast is its API's.
  require_openssl(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagBytes,
                              const_cast<std::uint8_t*>(sealed.data() + n)) == 1,
          "EVP_CTRL_AEAD_SET_TAG");
  // Until this call accepts the tag, the bytes in out are unauthenticated; on a mismatch they are
  // dropped.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &length) != 1) return std::nullopt;
  return out;
}

Secret hkdf_sha512(std::span<const std::uint8_t> ikm, std::string_view salt, std::string_view info,
                   std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  require_openssl(kdf != nullptr, "EVP_KDF_fetch(HKDF)");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can be released already.
  EVP_KDF_free(kdf);
  require_openssl(ctx != nullptr, "EVP_KDF_CTX_new");
  // The parameter constructor takes a non-const pointer, hence the local array; the size 0 passed
  // with it makes OpenSSL measure the string.
  char digest[] = "SHA512";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  Secret out(length);
  // The result is kept so that the context is freed before the check.
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  require_openssl(ok == 1, "EVP_KDF_derive");
  return out;
}

std::array<std::uint8_t, 32> ed25519_public_key(const Key32& seed) {
  return raw_public_key(raw_private_key(EVP_PKEY_ED25519, seed).get());
}

std::array<std::uint8_t, 64> ed25519_sign(const Key32& seed, std::span<const std::uint8_t> message) {
  auto pkey = raw_private_key(EVP_PKEY_ED25519, seed);
  EvpMdCtx ctx(EVP_MD_CTX_new());
  require_openssl(ctx != nullptr, "EVP_MD_CTX_new");
  // Ed25519 does its own hashing, so no digest is named and the whole message goes into one
  // EVP_DigestSign call.
  require_openssl(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1, "EVP_DigestSignInit");
  std::array<std::uint8_t, 64> signature{};
  std::size_t length = signature.size();
  require_openssl(EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) == 1 && length == 64,
          "EVP_DigestSign");
  return signature;
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  // Wrong sizes count as a failed verification, as does a key that OpenSSL rejects below.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  EvpPkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!pkey) return false;
  EvpMdCtx ctx(EVP_MD_CTX_new());
  require_openssl(ctx != nullptr, "EVP_MD_CTX_new");
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // EVP_DigestVerify returns 1 for a valid signature, 0 for an invalid one and a negative
  // value for other failures: only 1 may count.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// shared_key takes at most the first 32 bytes, while both HKDF calls read the whole secret: of 64
// bytes it keeps the first half. The two directions differ only in the info string, which is
// enough to give them unrelated keys.
DerivedControlKeys derive_control_keys(std::span<const std::uint8_t> secret) {
  DerivedControlKeys keys;
  std::copy_n(secret.begin(), std::min<std::size_t>(secret.size(), 32), keys.shared_key.data());
  keys.write_key = hkdf_sha512_fixed<32>(secret, "Control-Salt", "Control-Write-Encryption-Key");
  keys.read_key = hkdf_sha512_fixed<32>(secret, "Control-Salt", "Control-Read-Encryption-Key");
  return keys;
}

// Both counters restart at 0, so the keys must be fresh: installing one that has already sealed
// data would repeat its nonces.
void install_control_keys(ControlChannelKeys& keys, Key32 write_key, Key32 read_key) {
  keys.write_key.reset();  // the key's destructor wipes it
  keys.write_key.emplace(CountedKey{std::move(write_key), 0});
  keys.read_key.reset();
  keys.read_key.emplace(CountedKey{std::move(read_key), 0});
}

// Writes each block as a two-byte little-endian length, the ciphertext and the tag; a 300-byte
// block starts with 2C 01. An empty message gives no bytes and leaves the counter alone.
Bytes seal_control(CountedKey& write_key, std::span<const std::uint8_t> message) {
  Bytes out;
  // Room for one block more than the full ones, which covers a shorter last block.
  out.reserve(message.size() + (message.size() / kControlBlockBytes + 1) * (2 + kAeadTagBytes));
  while (!message.empty()) {
    const std::size_t n = std::min(message.size(), kControlBlockBytes);
    const std::array<std::uint8_t, 2> length{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
    const auto nonce = counter_nonce(write_key.counter++);
    // The length travels in the clear but is authenticated, so changing it makes the block fail to
    // open.
    const Bytes sealed = aead_seal(write_key.key, nonce, length, message.first(n));
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), sealed.begin(), sealed.end());
    message = message.subspan(n);
  }
  return out;
}

// Here n is the block's length prefix, already read by the caller, and frame holds only the
// ciphertext and tag.
Result<Bytes> open_control_block(CountedKey& read_key, std::uint16_t n, std::span<const std::uint8_t> frame) {
  if (frame.size() != std::size_t{n} + kAeadTagBytes) {
    return fail("control block size mismatch: got {}, want {}", frame.size(), std::size_t{n} + kAeadTagBytes);
  }
  // Moves on even if authentication then fails, but not after the size mismatch above.
  const std::uint64_t counter = read_key.counter++;
  const std::array<std::uint8_t, 2> length{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
  auto plain = aead_open(read_key.key, counter_nonce(counter), length, frame);
  if (!plain) return fail("control block auth failed (counter {})", counter);
  return std::move(*plain);
}

Bytes seal_audio(const Key32& key, std::span<const std::uint8_t, 12> header, std::uint64_t packet_counter,
                 std::span<const std::uint8_t> payload) {
  const auto nonce = counter_nonce(packet_counter);
  // Only header bytes 4 to 11 are authenticated; the first four are not covered by the tag.
  Bytes out = aead_seal(key, nonce, header.subspan<4, 8>(), payload);
  // Appends the eight counter bytes of the nonce, from which a receiver can rebuild it by putting
  // four zero bytes in front.
  out.insert(out.end(), nonce.begin() + 4, nonce.end());
  return out;
}

}  // namespace corvane::ap2
