// The OpenSSL pieces both AirPlay generations share: digests over parts and X25519 (RFC
// 7748 section 6.1), the key agreement of /auth-setup and of pair-verify.
#include "airplay/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/hex_bytes.hpp"

namespace corvane::airplay {
namespace {

using test::hex_bytes;

SecretBytes<32> key_of(std::string_view text) {
  const auto bytes = hex_bytes(text);
  return SecretBytes<32>(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// "abc" given in two parts digests as the whole text does (the published answers).
TEST(Digest, PartsDigestAsOneText) {
  const struct {
    DigestKind kind;
    std::string answer;
  } cases[] = {
      {DigestKind::Md5, "900150983cd24fb0d6963f7d28e17f72"},
      {DigestKind::Sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestKind::Sha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80"
       "e"
       "2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out(digest_size(c.kind));
    digest_into(c.kind, {text_bytes("a"), text_bytes("bc")}, out);
    EXPECT_EQ(hex_text(out), c.answer);
  }
}

TEST(X25519, KeyPairMatchesTheRfc7748VectorAndKeepsItsScalarClamped) {
  const X25519KeyPair alice =
      x25519_key_pair(key_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  EXPECT_EQ(std::vector<std::uint8_t>(alice.public_key.begin(), alice.public_key.end()),
            hex_bytes("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  // The scalar is kept clamped.
  EXPECT_EQ(alice.scalar[0] & 7, 0);
  EXPECT_EQ(alice.scalar[31] & 0xc0, 0x40);
  const auto bob = hex_bytes("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto shared = x25519_shared_secret(alice.scalar, std::span<const std::uint8_t, 32>(bob.data(), 32));
  ASSERT_TRUE(shared) << shared.error().chain();
  EXPECT_EQ(std::vector<std::uint8_t>(shared->span().begin(), shared->span().end()),
            hex_bytes("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));

  // A peer key of small order (here the point 0) gives no secret.
  const std::array<std::uint8_t, 32> zero{};
  EXPECT_FALSE(x25519_shared_secret(alice.scalar, zero));
}

TEST(X25519, AgreesBothWaysAndRefusesAnAllZeroSecretOrAShortKey) {
  // RFC 7748 section 6.1.
  const SecretBytes<32> alice = key_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const SecretBytes<32> bob = key_of("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto alice_pub = x25519_public_key(alice);
  const auto bob_pub = x25519_public_key(bob);
  EXPECT_EQ(std::vector<std::uint8_t>(alice_pub.begin(), alice_pub.end()),
            hex_bytes("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(std::vector<std::uint8_t>(bob_pub.begin(), bob_pub.end()),
            hex_bytes("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  const std::vector<std::uint8_t> shared = hex_bytes("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  auto ab = x25519_shared_secret(alice, bob_pub);
  auto ba = x25519_shared_secret(bob, alice_pub);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(std::vector<std::uint8_t>(ab->data(), ab->data() + 32), shared);
  EXPECT_EQ(std::vector<std::uint8_t>(ba->data(), ba->data() + 32), shared);

  // A low-order point (here the point 0) makes every shared secret zero.
  const std::vector<std::uint8_t> zero(32, 0);
  EXPECT_FALSE(x25519_shared_secret(alice, zero));
  EXPECT_FALSE(x25519_shared_secret(alice, std::span(zero).first(31)));
}

}  // namespace
}  // namespace corvane::airplay
