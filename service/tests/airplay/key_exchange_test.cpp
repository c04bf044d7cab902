#include "airplay/key_exchange.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "support/hex_bytes.hpp"

namespace corvane::airplay {
namespace {

using test::hex_bytes;

template <std::size_t N>
SecretBytes<N> secret_from_hex(std::string_view hex) {
  const auto bytes = hex_bytes(hex);
  return SecretBytes<N>(std::span<const std::uint8_t, N>(bytes.data(), N));
}

TEST(KeyExchange, CipherForEt) {
  const auto none = cipher_for_et("Kitchen", std::vector<std::uint8_t>{0, 1});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->mode, CipherMode::None);
  const auto rsa = cipher_for_et("Kitchen", std::vector<std::uint8_t>{1});
  ASSERT_TRUE(rsa);
  EXPECT_EQ(rsa->mode, CipherMode::AesRsa);
  EXPECT_EQ(cipher_for_et("Kitchen", std::vector<std::uint8_t>{3, 4}).error().chain(),
            "no compatible encryption mode for Kitchen (advertised et=[3, 4])");
  EXPECT_EQ(cipher_for_et("Kitchen", {}).error().chain(), "no compatible encryption mode for Kitchen (advertised et=[])");
  EXPECT_EQ(cipher_mode_name(CipherMode::None), "none");
  EXPECT_EQ(cipher_mode_name(CipherMode::AesRsa), "aes-rsa");
  EXPECT_EQ(cipher_mode_name(CipherMode::AesMfi), "aes-mfi");
}

TEST(KeyExchange, RandomCiphersDiffer) {
  const Cipher a = random_rsa_cipher();
  const Cipher b = random_rsa_cipher();
  EXPECT_FALSE(std::ranges::equal(a.key.span(), b.key.span()));
  EXPECT_NE(a.iv, b.iv);
  EXPECT_FALSE(std::ranges::equal(a.key.span(), a.iv));
}

// The receiver's private key as the installed receiver carries it (a PEM block inside the
// binary). It is read at run time and never kept.
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
PkeyPtr receiver_private_key() {
  PkeyPtr none(nullptr, EVP_PKEY_free);
  std::ifstream file("/usr/bin/shairport-sync", std::ios::binary);
  if (!file) return none;
  const std::string data{std::istreambuf_iterator<char>(file), {}};
  const std::string begin = "-----BEGIN RSA PRIVATE KEY-----";
  const std::string end = "-----END RSA PRIVATE KEY-----";
  const std::size_t from = data.find(begin);
  const std::size_t to = data.find(end, from);
  if (from == std::string::npos || to == std::string::npos) return none;
  std::string pem = data.substr(from, to + end.size() - from) + "\n";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  OPENSSL_cleanse(pem.data(), pem.size());
  return key;
}

TEST(KeyExchange, RsaWrapIsOpenedByTheReceiversOwnKey) {
  const SecretBytes<16> key = SecretBytes<16>::random();
  auto first = rsa_wrap_key(key.span());
  auto second = rsa_wrap_key(key.span());
  ASSERT_TRUE(first) << first.error().chain();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->size(), 256u);
  EXPECT_NE(*first, *second);  // random OAEP padding
  EXPECT_EQ(base64_encode(*first, Base64Padding::Omit).size(), 342u);

  const PkeyPtr receiver = receiver_private_key();
  if (!receiver) GTEST_SKIP() << "no shairport-sync binary with its RSA key at /usr/bin/shairport-sync";
  for (const auto& wrapped : {*first, *second}) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(receiver.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()), 1);
    std::array<std::uint8_t, 256> plain{};
    std::size_t length = plain.size();
    ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), plain.data(), &length, wrapped.data(), wrapped.size()), 1);
    ASSERT_EQ(length, 16u);
    EXPECT_TRUE(std::ranges::equal(std::span(plain).first(16), key.span()));
  }
}

TEST(KeyExchange, DamagedKeyTextsFailBeforeAnythingIsSent) {
  const SecretBytes<16> key;
  EXPECT_EQ(rsa_wrap_key(key.span(), "not base64!").error().texts().front(), "decoding Apple RSA modulus base64");
  EXPECT_EQ(rsa_wrap_key(key.span(), kReceiverRsaModulus, "AQA").error().texts().front(),
            "decoding Apple RSA exponent base64");
  const std::vector<std::uint8_t> huge(513, 0xff);  // 4104 bits
  EXPECT_EQ(rsa_wrap_key(key.span(), base64_encode(huge)).error().chain(),
            "constructing Apple RSA public key: modulus longer than 4096 bits");
}

// SHA-1 and AES-128 straight from OpenSSL, to check the derivations against.
std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 20> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha1(), nullptr);
  return digest;
}

std::array<std::uint8_t, 16> aes128_block(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> block) {
  std::array<std::uint8_t, 32> out{};
  int length = 0;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_EncryptUpdate(ctx.get(), out.data(), &length, block.data(), 16);
  std::array<std::uint8_t, 16> result{};
  std::copy_n(out.begin(), 16, result.begin());
  return result;
}

TEST(KeyExchange, LabelKeyIsTheStartOfSha1OverLabelAndSecret) {
  const SecretBytes<32> zeros;
  std::vector<std::uint8_t> input{'A', 'E', 'S', '-', 'K', 'E', 'Y'};
  input.resize(7 + 32, 0);
  const auto digest = sha1(input);
  EXPECT_TRUE(std::ranges::equal(derive_label_key("AES-KEY", zeros.span()).span(), std::span(digest).first(16)));
}

TEST(KeyExchange, MfiWrappedKeyXorTheMaskGivesTheKey) {
  const SecretBytes<32> secret = SecretBytes<32>::random();
  const Cipher cipher = mfi_cipher(secret);
  EXPECT_EQ(cipher.mode, CipherMode::AesMfi);
  const SecretBytes<16> k = derive_label_key("AES-KEY", secret.span());
  const SecretBytes<16> b = derive_label_key("AES-IV", secret.span());
  const auto e = aes128_block(k.span(), b.span());
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(cipher.wrapped_key[i] ^ e[i], cipher.key[i]) << i;
  EXPECT_FALSE(std::ranges::equal(cipher.wrapped_key, cipher.key.span()));
}

}  // namespace
}  // namespace corvane::airplay
