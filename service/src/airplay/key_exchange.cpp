/*
 * Prepares the key material for an encrypted audio stream. cipher_for_et decides from the
 * receiver's announced types whether the stream stays plain or gets a random key and IV, and
 * rsa_wrap_key encrypts such a key under a public key given as base64 text. mfi_cipher is the
 * other route: it draws its own key and masks it with a block derived from a 32-byte secret. The
 * functions share no state, and nothing is cached between calls.
 */
#include "airplay/key_exchange.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "airplay/crypto.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"

namespace corvane::airplay {
namespace {

using BignumPtr = OpensslPtr<BIGNUM, &BN_free>;
using ParamBuildPtr = OpensslPtr<OSSL_PARAM_BLD, &OSSL_PARAM_BLD_free>;
using ParamsPtr = OpensslPtr<OSSL_PARAM, &OSSL_PARAM_free>;

// The receiver's RSA public key, rebuilt from its texts for every wrap.
Result<EvpPkey> rsa_public_key(std::string_view modulus_base64, std::string_view exponent_base64) {
  const auto modulus = base64_decode(modulus_base64);
  if (!modulus) return std::unexpected(Error("not valid padded base64").context("decoding Apple RSA modulus base64"));
  const auto exponent = base64_decode(exponent_base64);
  if (!exponent) return std::unexpected(Error("not valid padded base64").context("decoding Apple RSA exponent base64"));

  const auto failed = [](std::string why) { return fail("constructing Apple RSA public key: {}", why); };
  // The decoded bytes are read as big-endian numbers, so leading zero bytes do not change the
  // value or the bit count tested below.
  BignumPtr n(BN_bin2bn(modulus->data(), static_cast<int>(modulus->size()), nullptr));
  BignumPtr e(BN_bin2bn(exponent->data(), static_cast<int>(exponent->size()), nullptr));
  if (!n || !e) return failed(openssl_error());
  // Exactly 4096 bits still pass. The limit bounds the cost of the encryption, which grows with
  // the modulus.
  if (BN_num_bits(n.get()) > 4096) return failed("modulus longer than 4096 bits");
  if (BN_is_zero(n.get()) || BN_is_zero(e.get())) return failed("zero modulus or exponent");
  ParamBuildPtr build(OSSL_PARAM_BLD_new());
  if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return failed(openssl_error());
  }
  // The builder only refers to n and e until this call copies their values, so both must still be
  // alive here.
  ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  // The checks run left to right and stop at the first failure, so neither a null context nor null
  // parameters reach the calls that use them.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return failed(openssl_error());
  }
  // EvpPkey takes over the raw pointer and frees the key when it goes.
  return EvpPkey(key);
}

}  // namespace

std::string_view cipher_mode_name(CipherMode mode) {
  switch (mode) {
    case CipherMode::None: return "none";
    case CipherMode::AesRsa: return "aes-rsa";
    case CipherMode::AesMfi: return "aes-mfi";
  }
  return "none";
}

Result<Cipher> cipher_for_et(std::string_view receiver_name, std::span<const std::uint8_t> et) {
  const auto has = [&](std::uint8_t type) { return std::ranges::find(et, type) != et.end(); };
  // Type 0 wins over type 1: et {0, 1} streams without encryption, {1, 4} gets the RSA cipher, and
  // {4} alone fails with the list in the message.
  if (has(0)) return Cipher{};
  if (has(1)) return random_rsa_cipher();
  return fail("no compatible encryption mode for {} (advertised et=[{}])", receiver_name, fmt::join(et, ", "));
}

// Draws a new key and IV on each call, so two sessions do not share them. wrapped_key is not
// filled here; the key is encrypted separately by rsa_wrap_key.
Cipher random_rsa_cipher() {
  Cipher cipher;
  cipher.mode = CipherMode::AesRsa;
  fill_random(cipher.key.span());
  fill_random(cipher.iv);
  return cipher;
}

// The result is as long as the modulus: 256 bytes for a 2048-bit key. OAEP with SHA-1 adds at
// least 42 bytes to the 16 of the key, so a modulus under 58 bytes fails.
Result<std::vector<std::uint8_t>> rsa_wrap_key(std::span<const std::uint8_t, 16> key, std::string_view modulus_base64,
                                               std::string_view exponent_base64) {
  auto public_key = rsa_public_key(modulus_base64, exponent_base64);
  if (!public_key) return std::unexpected(std::move(public_key.error()));
  const auto failed = [] { return fail("RSA-OAEP encrypting session AES key: {}", openssl_error()); };
  // OpenSSL draws the OAEP seed from its DRBG, which the system's CSPRNG seeds.
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, public_key->get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1) {
    return failed();
  }
  std::size_t length = 0;
  // With a null output this call only reports the largest size needed; the second one encrypts and
  // sets the real length, to which the vector is then cut.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, key.data(), key.size()) != 1) return failed();
  std::vector<std::uint8_t> wrapped(length);
  if (EVP_PKEY_encrypt(ctx.get(), wrapped.data(), &length, key.data(), key.size()) != 1) return failed();
  wrapped.resize(length);
  return wrapped;
}

// Hashes the label followed directly by the secret and keeps the first 16 of the 20 digest bytes.
// Different labels thus yield unrelated values from one secret.
SecretBytes<16> derive_label_key(std::string_view label, std::span<const std::uint8_t, 32> secret) {
  SecretBytes<20> digest;
  digest_into(DigestKind::Sha1, {text_bytes(label), secret}, digest.span());
  return SecretBytes<16>(digest.span().first<16>());
}

Cipher mfi_cipher(const SecretBytes<32>& secret) {
  Cipher cipher;
  cipher.mode = CipherMode::AesMfi;
  fill_random(cipher.key.span());
  fill_random(cipher.iv);
  // k serves as the AES key and b as the single block to encrypt; b is not the stream's IV, which
  // is the random cipher.iv.
  const SecretBytes<16> k = derive_label_key("AES-KEY", secret.span());
  const SecretBytes<16> b = derive_label_key("AES-IV", secret.span());
  SecretBytes<16> e;
  int length = 0;
  // With padding off and exactly one block of input, the update call writes all 16 bytes and no
  // final call is needed.
  EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  // One AES block with a valid key cannot fail but for lack of memory.
  require_openssl(ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, k.data(), nullptr) == 1 &&
                      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                      EVP_EncryptUpdate(ctx.get(), e.data(), &length, b.data(), static_cast<int>(b.size())) == 1 &&
                      length == 16,
                  "AES-128-ECB of the MFi key");
  // XOR undoes itself: whoever derives the same e from the secret gets the key back as wrapped_key
  // ^ e. For one byte, 0x5A ^ 0x0F = 0x55, and 0x55 ^ 0x0F = 0x5A.
  for (std::size_t i = 0; i < 16; ++i) cipher.wrapped_key[i] = cipher.key[i] ^ e[i];
  return cipher;
}

}  // namespace corvane::airplay
