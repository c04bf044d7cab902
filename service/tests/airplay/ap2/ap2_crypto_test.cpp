// Known answers of the primitives (RFC 8439, RFC 8032, an HKDF-SHA-512
// cross-check computed independently), and the control framing and audio sealing.
#include "airplay/ap2/ap2_crypto.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/hex_bytes.hpp"

namespace corvane::ap2 {
namespace {

using test::hex_bytes;

// The text must decode to at least 32 bytes: the span takes 32 from the start of the buffer
// without looking at its length.
Key32 key_of(std::string_view text) {
  const Bytes bytes = hex_bytes(text);
  return Key32(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}
Key32 key_filled(std::uint8_t value) {
  Bytes bytes(32, value);
  return Key32(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The sealed form is the ciphertext with the 16-byte tag appended: the last hex line is the tag,
// after 114 bytes of ciphertext. One flipped bit in it must make aead_open return nothing.
TEST(Ap2Crypto, ChaCha20Poly1305MatchesRfc8439) {
  // RFC 8439 section 2.8.2.
  const Key32 key = key_of("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = hex_bytes("070000004041424344454647");
  const Bytes aad = hex_bytes("50515253c0c1c2c3c4c5c6c7");
  const Bytes plain = bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.");
  const Bytes expected = hex_bytes(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
      "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d2"
      "6586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  const std::span<const std::uint8_t, 12> n(nonce.data(), 12);
  EXPECT_EQ(aead_seal(key, n, aad, plain), expected);
  EXPECT_EQ(aead_open(key, n, aad, expected), plain);
  Bytes forged = expected;
  forged.back() ^= 1;
  EXPECT_FALSE(aead_open(key, n, aad, forged));
}

// Ed25519 signing uses no random input, so the signature bytes can be compared with the published
// ones and not just verified.
TEST(Ap2Crypto, Ed25519MatchesRfc8032) {
  // RFC 8032 section 7.1, test 1 (empty message) and test 2 (one byte).
  const Key32 seed = key_of("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto pub = ed25519_public_key(seed);
  EXPECT_EQ(Bytes(pub.begin(), pub.end()), hex_bytes("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  const auto sig = ed25519_sign(seed, {});
  const Bytes expected = hex_bytes(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595"
      "bbe24655141438e7a100b");
  EXPECT_EQ(Bytes(sig.begin(), sig.end()), expected);
  EXPECT_TRUE(ed25519_verify(pub, {}, sig));

  const Key32 seed2 = key_of("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  const Bytes message{0x72};
  const auto sig2 = ed25519_sign(seed2, message);
  EXPECT_EQ(Bytes(sig2.begin(), sig2.end()),
            hex_bytes("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
                      "387b2eaeb4302aeeb00d291612bb0c00"));
  EXPECT_TRUE(ed25519_verify(ed25519_public_key(seed2), message, sig2));

  // Verification must fail for a changed bit, for another message, and for a key or signature one
  // byte short; a wrong length is answered with false like a bad signature.
  auto bad = sig;
  bad[10] ^= 0x40;
  EXPECT_FALSE(ed25519_verify(pub, {}, bad));
  EXPECT_FALSE(ed25519_verify(pub, message, sig));
  EXPECT_FALSE(ed25519_verify(std::span(pub).first(31), {}, sig));
  EXPECT_FALSE(ed25519_verify(pub, {}, std::span(sig).first(63)));
}

// The shared key is the first 32 bytes of the secret as they stand, while the write and read keys
// are derived and differ by direction, so swapping the two would fail here.
TEST(Ap2Crypto, ControlKeysMatchAnIndependentHkdf) {
  // Expected values from Python's hmac (RFC 5869 by hand): secret = bytes 0..63.
  Bytes secret(64);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  const auto keys = derive_control_keys(secret);
  EXPECT_EQ(Bytes(keys.shared_key.data(), keys.shared_key.data() + 32), Bytes(secret.begin(), secret.begin() + 32));
  EXPECT_EQ(Bytes(keys.write_key.data(), keys.write_key.data() + 32),
            hex_bytes("5a6cb19bcbe7d4df2dd8279f39562f7fae2dbf73eb5a4f98849c245c82b2fe96"));
  EXPECT_EQ(Bytes(keys.read_key.data(), keys.read_key.data() + 32),
            hex_bytes("c2f56f1912e2fc1f6604fd5bccab619272f687345aa4bce1c3c857421bd3b821"));

  // A shorter secret's shared key is zero-filled; derivation is repeatable.
  const Bytes short_secret{1, 2, 3};
  const auto a = derive_control_keys(short_secret);
  const auto b = derive_control_keys(short_secret);
  Bytes expected_shared(32, 0);
  std::copy(short_secret.begin(), short_secret.end(), expected_shared.begin());
  EXPECT_EQ(Bytes(a.shared_key.data(), a.shared_key.data() + 32), expected_shared);
  EXPECT_EQ(Bytes(a.write_key.data(), a.write_key.data() + 32), Bytes(b.write_key.data(), b.write_key.data() + 32));
}

// Each block is a 2-byte little-endian length, the ciphertext and a 16-byte tag, so 3000 bytes
// become three blocks and 3054 bytes in all. Each block uses up one counter value: 5 goes to 8
// there, while an empty message gives no output and leaves the counter at 5.
TEST(Ap2Crypto, SealControlSplitsIntoBlocksOfAtMost1024Bytes) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> blocks;
  };
  for (const Case& c : {Case{0, {}}, Case{1, {1}}, Case{1024, {1024}}, Case{1025, {1024, 1}}, Case{3000, {1024, 1024, 952}}}) {
    // Both ends must start at the same key and counter, since a block does not carry its counter.
    CountedKey write{key_filled(7), 5};
    CountedKey read{key_filled(7), 5};
    Bytes message(c.size);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 31);
    const Bytes sealed = seal_control(write, message);
    EXPECT_EQ(write.counter, 5 + c.blocks.size()) << c.size;
    std::size_t offset = 0;
    Bytes opened;
    for (const std::size_t n : c.blocks) {
      ASSERT_LE(offset + 2, sealed.size());
      const std::uint16_t length = static_cast<std::uint16_t>(sealed[offset] | sealed[offset + 1] << 8);
      ASSERT_EQ(length, n);
      auto plain = open_control_block(read, length, std::span(sealed).subspan(offset + 2, n + 16));
      ASSERT_TRUE(plain) << plain.error().chain();
      opened.insert(opened.end(), plain->begin(), plain->end());
      offset += 2 + n + 16;
    }
    EXPECT_EQ(offset, sealed.size());
    EXPECT_EQ(opened, message);
    EXPECT_EQ(read.counter, write.counter);
  }
}

// Rebuilds the block with aead_seal directly. A round trip would miss a mistake made alike in
// sealing and opening, such as leaving out the length as additional data; this comparison does
// not. The message has 22 bytes, so the length's high byte is 0.
TEST(Ap2Crypto, FirstFrameUsesCounterZeroWithTheLengthAsAad) {
  CountedKey write{key_filled(9), 0};
  const Bytes message = bytes_of("GET /info RTSP/1.0\r\n\r\n");
  const Bytes sealed = seal_control(write, message);
  const std::array<std::uint8_t, 2> aad{static_cast<std::uint8_t>(message.size()), 0};
  const auto nonce = counter_nonce(0);
  EXPECT_EQ(nonce, (std::array<std::uint8_t, 12>{}));
  EXPECT_EQ(Bytes(sealed.begin() + 2, sealed.end()), aead_seal(key_filled(9), nonce, aad, message));
}

TEST(Ap2Crypto, OpenControlBlockFailures) {
  CountedKey write{key_filled(3), 0};
  CountedKey read{key_filled(3), 0};
  // The sealed message has 23 bytes: 2 of length, 5 of ciphertext and 16 of tag. Taking 20 after
  // the length leaves the block one byte short of the 21 it needs.
  const Bytes sealed = seal_control(write, bytes_of("hello"));
  // Wrong size: the counter stays.
  auto wrong = open_control_block(read, 5, std::span(sealed).subspan(2, 20));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().chain(), "control block size mismatch: got 20, want 21");
  EXPECT_EQ(read.counter, 0u);
  // A forged tag consumes the counter; the real frame then no longer opens.
  Bytes forged(sealed.begin() + 2, sealed.end());
  forged.back() ^= 1;
  auto bad = open_control_block(read, 5, forged);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "control block auth failed (counter 0)");
  EXPECT_EQ(read.counter, 1u);
  // This block was sealed under counter 0 but the reader now stands at 1, so the nonces no longer
  // match: a failed block cannot be retried with the same reader.
  auto late = open_control_block(read, 5, std::span(sealed).subspan(2));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().chain(), "control block auth failed (counter 1)");
}

TEST(Ap2Crypto, InstallReplacesBothKeysWithCountersAtZero) {
  ControlChannelKeys keys;
  install_control_keys(keys, key_filled(1), key_filled(2));
  // Moved off zero so that the check below proves a reset. Restarting at zero suits new keys only,
  // as a counter reused under the same key repeats a nonce.
  keys.write_key->counter = 9;
  install_control_keys(keys, key_filled(3), key_filled(4));
  ASSERT_TRUE(keys.write_key && keys.read_key);
  EXPECT_EQ(keys.write_key->counter, 0u);
  EXPECT_EQ(keys.read_key->counter, 0u);
  // Each key is filled with one value, so a single byte tells which argument became the write key
  // and which the read key.
  EXPECT_EQ(keys.write_key->key[0], 3);
  EXPECT_EQ(keys.read_key->key[31], 4);
}

TEST(Ap2Crypto, SealAudioUsesA64BitPacketCounter) {
  const Key32 key = key_filled(0x42);
  const std::array<std::uint8_t, 12> header{0x80, 0x60, 0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes payload(1416, 0x5a);
  // Packet 0x1_1234 of a stream: the header's sequence number is its low 16 bits.
  const std::uint64_t counter = 0x11234;
  // The output is the ciphertext, the 16-byte tag and the 8-byte counter, lowest byte first; hence
  // the 24 added bytes, and 0x11234 ending as 34 12 01 and zeros.
  const Bytes sealed = seal_audio(key, header, counter, payload);
  ASSERT_EQ(sealed.size(), payload.size() + 24);
  EXPECT_EQ(Bytes(sealed.end() - 8, sealed.end()), (Bytes{0x34, 0x12, 0x01, 0, 0, 0, 0, 0}));
  const auto nonce = counter_nonce(counter);
  // The additional data is bytes 4 to 11 of the header. The trailing counter must be cut off
  // before opening, since the tag has to be the last 16 bytes.
  const auto opened = aead_open(key, nonce, std::span(header).subspan(4, 8), std::span(sealed).first(payload.size() + 16));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, payload);
  // After 65536 packets the nonce differs although the 16-bit sequence number is the same.
  EXPECT_NE(seal_audio(key, header, counter + 65536, payload), sealed);
  // A 16-bit sequence number alone gives the trailing bytes seq LE then six zero bytes.
  const Bytes small = seal_audio(key, header, 0x1234, {});
  EXPECT_EQ(Bytes(small.end() - 8, small.end()), (Bytes{0x34, 0x12, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace corvane::ap2
