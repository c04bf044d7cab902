// SRP-6a against published and independently computed answers: RFC 5054's vectors through
// the generic core (1024-bit group, SHA-1), the pairing group's k, and a whole client
// exchange on the pairing group whose premaster S has a leading zero byte, which pins
// K = H(minimal S). Expected values of the pairing group come from Python's big integers
// and hashlib.
#include "airplay/ap2/srp.hpp"

#include <openssl/bn.h>

#include <gtest/gtest.h>

#include <string>

#include "support/hex_bytes.hpp"

namespace corvane::ap2 {
namespace {

using test::hex_bytes;

// Private values enter the core as Secret rather than Bytes, so the hex constants below that stand
// for them are converted here.
Secret secret_hex(std::string_view text) {
  const Bytes bytes = hex_bytes(text);
  return Secret(std::span<const std::uint8_t>(bytes));
}
// Copies a Secret out into Bytes, so that EXPECT_EQ can compare it with what hex_bytes returns.
Bytes of(const Secret& secret) { return Bytes(secret.data(), secret.data() + secret.size()); }

// RFC 5054 appendix A (1024-bit group) and appendix B (vectors).
const SrpGroup& rfc5054_group() {
  // Built on the first call and kept for the whole run, so the references the tests hold stay
  // valid. The pieces are joined into one text with spaces in it, which the parser has to skip.
  // With SHA-1 the hashes k, x and u are 20 bytes long here, against 64 for the hashes of the
  // pairing group.
  static const SrpGroup group = srp_group_from_hex(
      "EEAF0AB9 ADB38DD6 9C33F80A FA8FC5E8 60726187 75FF3C0B 9EA2314C 9C256576 D674DF74 96EA81D3 383B4813 D692C6E0 "
      "E0D5D8E2 50B98BE4 8E495C1D 6089DAD1 5DC7D7B4 6154D6B6 CE8EF4AD 69B15D49 82559B29 7BCF1885 C529F566 660E57EC "
      "68EDBC3C 05726CC0 2FD4CBF4 976EAA9A FD5138FE 8376435B 9FC61D2F C0EB06E3",
      2, SrpHash::Sha1);
  return group;
}
constexpr std::string_view kRfcSalt = "BEB25379 D1A8581E B5A72767 3A2441EE";
// Serves twice: as the answer expected of srp_public_a and as an input to srp_u. It is 128 bytes
// long, the full width of the 1024-bit group.
constexpr std::string_view kRfcA =
    "61D5E490 F6F1B795 47B0704C 436F523D D0E560F0 C64115BB 72557EC4 4352E890 3211C046 92272D8B 2D1A5358 A2CF1B6E "
    "0BFCF99F 921530EC 8E393561 79EAE45E 42BA92AE ACED8251 71E1E8B9 AF6D9C03 E1327F44 BE087EF0 6530E69F 66615261 "
    "EEF54073 CA11CF58 58F0EDFD FE15EFEA B349EF5D 76988A36 72FAC47B 0769447B";
// Only ever an input, since these tests do not compute the server's side. It is written without
// spaces, unlike the constants around it, so hex_bytes has to take both layouts.
constexpr std::string_view kRfcB =
    "bd0c61512c692c0cb6d041fa01bb152d4916a1e77af46ae105393011baf38964dc46a0670dd125b95a981652236f99d9b681cbf87837ec99"
    "6c6da04453728610d0c6ddb58b318885d7d82c7f8deb75ce7bd4fbaa37089e6f9c6059f388838e7a00030b331eb76840910440b1b27aaeae"
    "eb4012b7d7665238a8e3fb004b117b58";
constexpr std::string_view kRfcPrivateA = "60975527 035CF2AD 1989806F 0407210B C81EDC04 E2762A56 AFD529DD DA2D4393";

// Follows the order of a real exchange: k, x, A, u and then S. Each intermediate value is compared
// on its own, so the first failing line shows which step went wrong.
TEST(Srp, CoreMatchesRfc5054Vectors) {
  const auto& group = rfc5054_group();
  EXPECT_EQ(srp_k(group), hex_bytes("7556AA04 5AEF2CDD 07ABAF0F 665C3E81 8913186F"));
  const Secret x = srp_x(group, hex_bytes(kRfcSalt), "alice", "password123");
  EXPECT_EQ(of(x), hex_bytes("94B7555A ABE9127C C58CCF49 93DB6CF8 4D16C124"));
  const Secret a = secret_hex(kRfcPrivateA);
  EXPECT_EQ(srp_public_a(group, a), hex_bytes(kRfcA));
  // Takes the published A rather than the one computed above, so a mistake in srp_public_a does
  // not show up as a wrong u as well.
  const Bytes u = srp_u(group, hex_bytes(kRfcA), hex_bytes(kRfcB));
  EXPECT_EQ(u, hex_bytes("CE38B959 3487DA98 554ED47D 70A7AE5F 462EF019"));
  // S is (B - k*g^x)^(a + u*x) mod N. The x and u passed in are the computed ones, so an error in
  // either also changes this result. The check that follows is an ASSERT because the value is
  // dereferenced next.
  auto s = srp_premaster(group, hex_bytes(kRfcB), a, x, u);
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_EQ(of(*s), hex_bytes("B0DC82BA BCF30674 AE450C02 87745E79 90A3381F 63B387AA F271A10D 233861E3 59B48220 "
                              "F7C4693C 9AE12B0A 6F67809F 0876E2D0 13800D6C 41BB59B6 D5979B5C 00A172B4 A2A5903A "
                              "0BDCAF8A 709585EB 2AFAFA8F 3499B200 210DCC1F 10EB3394 3CD67FC8 8A2F39A4 BE5BEC4E "
                              "C0A3212D C346D7E4 74B29EDE 8A469FFE CA686E5A"));
}

// The client and the receiver have to use the same prime, generator and k, or their keys differ.
// The prime is therefore compared with OpenSSL's own copy rather than with another long constant.
TEST(Srp, PairingGroupIsTheRfc3526PrimeAndItsKIsKnown) {
  const auto& group = hap_srp_group();
  ASSERT_EQ(group.n_len(), 384u);
  // Given a null pointer, OpenSSL allocates the number and the caller owns it. It is freed as soon
  // as its bytes are copied, before any expectation runs.
  BIGNUM* prime = BN_get_rfc3526_prime_3072(nullptr);
  Bytes expected(384);
  // BN_bn2bin writes no leading zeros. The top bit of this prime is set, so it fills exactly 3072
  // / 8 = 384 bytes and needs no padding.
  BN_bn2bin(prime, expected.data());
  BN_free(prime);
  EXPECT_EQ(group.n, expected);
  EXPECT_EQ(group.g, 5u);
  EXPECT_EQ(srp_k(group),
            hex_bytes("a9c2e2559bf0ebb53f0cbbf62282906bede7f2182f00678211fbd5bde5b285033a4993503b87397f9be5ec02080fedbc"
                      "0835587ad039060879b8621e8c3659e0"));
}

// The value is taken as a big-endian number: leading zeros carry no meaning, and the length is a
// minimum rather than a limit.
TEST(Srp, PadBe) {
  EXPECT_EQ(pad_be(Bytes{}, 384), Bytes(384, 0));
  EXPECT_EQ(pad_be(Bytes{0}, 384), Bytes(384, 0));
  // Zero still takes one byte when no length is asked for, so the result is not empty.
  EXPECT_EQ(pad_be(Bytes{0}, 0), Bytes{0});
  // Surplus leading zeros are dropped before padding: 00 00 01 02 shrinks to 01 02 and is then
  // filled up to three bytes as 00 01 02.
  EXPECT_EQ(pad_be(Bytes{0, 0, 1, 2}, 3), (Bytes{0, 1, 2}));
  // A number too wide for the requested length comes back whole. Cutting it would change its
  // value.
  Bytes long_value(385, 0xab);
  EXPECT_EQ(pad_be(long_value, 384), long_value);
}

// A client exchange on the pairing group: PIN 3939, salt 00..0f, and a private value
// chosen so that S is 383 bytes long. K is H(minimal S); H(PAD(S)) would be
// da44f392... instead.
constexpr std::string_view kHapPrivateA = "9913a6e53c7e1d48645c7adb6f9a488afb6689866b4f26bbdae30e4065ee8679";
// The public value that belongs to kHapPrivateA; the two have to be replaced together.
constexpr std::string_view kHapA =
      "1440cc9812005f734275382df4dc84ab650241adeb4f7d0a8976dbbea73ae196c4bd9c084f4d3b485d68d4ad5bf71cac9c6a864f8bc1b4c3"
      "ffaa96f9341cc731221ecbd791bf9bfe685e453545aca6bdc9a01880a49448b3eceb953a39d1391d79ee76bd9d2708a45a45fe3a68a0ec1d"
      "2f9ee742d662392ff54ccf774d38eb179ce2b4293cbdb89180cb2f259e2ed41d1c85f94c25d6801af411ba2f15cd50e09e08856d3e3101bc"
      "71c55f35392161b8249595d65f9f9ee48e176debf68b735af73d1e00719d58d9ee5898e20924b712876032e31698de1614584a41e033d131"
      "95b599a09724c8edf89efbc961f9682df163ac33d137381ecce38d91048cbc02e0e5d4e3bc25b32ebb46e1bc675d1a0a2756e5a2a2d57d3f"
      "5b31c160e637299ae7c03099860bedeaf7899cab2586b00aeed035440bc643630489ba94d11a516b78ce5b9800bdf62972fadb51d13c0c9b"
      "a0acd1fa9a67f139df0e161ff3dde19863ce75a976a74e947907d172d6e1699a6a382469f2a07e5fe0f6d7c6983d09a4";
// S depends on B as well as on the private value, PIN and salt, so changing any of them can lose
// the leading zero byte this case exists for.
constexpr std::string_view kHapB =
      "1ed712b878376a90a39ab29ddd413b9914d1c0ace936acc667a2508ca75b1e51473b4932e8ff8b71c85090bb7bed957983486ea977cda2c3"
      "2279c296d20704cc3714ccaed5c4e7c76d5922bac08d4936ab34c671d035a83ee7ac1bbe79950f9006749303ad7de17967532f8c569c4f98"
      "219a6097b7992f61d2b00d71ae4793b6fe33330f4c1fd245de2848ea67de982cc70a41fe6687450df6a5e665187d75649dc5fc3a5f5593e5"
      "b3c54c81ce3c493a50b573093017cad6927d377efe156aa1855729674d3d6848690e356362bad619e1b958b5919b89dce7810fddd697b36b"
      "40bb29b1e61bbb823aa3ca1705444c19f9e56c27a7440a5630c1f21467ad173d65c14c0cce3f28def2fef3e1ee0a0faca47b8173f1508ab4"
      "c07a68e4b8375a059f39ceda78e0fc6550d8a83ca9d2fef66b9d0de522dd368a0af916fd56a45deb5c74cd6a61ebe4f89974201bce2f2e47"
      "d2b7132100d59e8ccd5ab73a2921df3ee645e65dfa3a1eafa2db53afd6d19df55b2904ca7676d69ca3c4ee4c5ae04466";
// The three values from here on are 64-byte hashes that follow from the inputs above, so a change
// to any input means computing all three again.
constexpr std::string_view kHapK =
    "870c14304df01a48e1147f7104427e9c2b735a0ea35351072c97aee3f8252188f5499ea7debfa7fdaa843e317bae6861f960b7eb35326b198e7a4796e8f1e774";
constexpr std::string_view kHapCP =
    "fe45a213f9923e7d96cffcd20de8823e8b19e6e798aa9a1db14b0e91499d3bf6b84dd20756a88464f986f8a12d13d5d3532a3c6fa1c4ebba225a6006209771cd";
// The receiver's proof hashes A, the client's proof and K, as SrpServer::m4 does, so it can only
// match once the client has derived K.
constexpr std::string_view kHapSP =
    "f0e2eef4469912f8cad07cc5e28b2f6d160efdf223fe7bc5d4de4ac9c742783a107fe6aad1752d148217ef1d088ee619e3497ec0a817358923a057fc7962476e";

// The bytes 00, 01 up to 0f. The kHap answers depend on this salt through x; the tests of a
// refused B only need some salt.
Bytes salt16() {
  Bytes salt(16);
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  return salt;
}

TEST(Srp, ClientOnThePairingGroupHashesTheMinimalPremaster) {
  // This constructor takes the private value from the caller, which makes the whole exchange
  // repeatable. The one that takes just a PIN draws its own.
  SrpClient client(hap_srp_group(), SrpClient::kUsername, "3939", secret_hex(kHapPrivateA));
  EXPECT_EQ(client.public_a(), hex_bytes(kHapA));
  EXPECT_FALSE(client.verify_server_proof(hex_bytes(kHapSP)));  // no challenge yet
  // Derives the session key and the client's proof in one step, so everything below depends on its
  // success.
  ASSERT_TRUE(client.process_challenge(salt16(), hex_bytes(kHapB)));
  EXPECT_EQ(of(client.session_key()), hex_bytes(kHapK));
  EXPECT_EQ(of(client.client_proof()), hex_bytes(kHapCP));
  EXPECT_TRUE(client.verify_server_proof(hex_bytes(kHapSP)));
  Bytes wrong = hex_bytes(kHapSP);
  // One flipped bit in the middle of the 64 bytes is enough for a refusal.
  wrong[40] ^= 1;
  EXPECT_FALSE(client.verify_server_proof(wrong));
  const Bytes short_proof(wrong.begin(), wrong.begin() + 63);
  EXPECT_FALSE(client.verify_server_proof(short_proof));
  // Discarding clears the key and the proof, and the client is back to refusing even the proof it
  // accepted a moment ago.
  client.discard();
  EXPECT_TRUE(client.session_key().empty());
  EXPECT_TRUE(client.client_proof().empty());
  EXPECT_FALSE(client.verify_server_proof(hex_bytes(kHapSP)));
}

TEST(Srp, RefusesAServerPublicValueOfZeroModN) {
  const auto& n = hap_srp_group().n;
  Bytes n_plus_one = n;
  n_plus_one.back() += 1;  // N is odd, so no carry
  // Three spellings of zero mod N: a single byte, the full 384-byte width, and N itself. The last
  // one has nonzero bytes, so looking for zero bytes is not enough; B has to be reduced first.
  for (const Bytes& b : {Bytes{0}, Bytes(384, 0), n}) {
    // A new client for each value, so the empty key checked below cannot depend on an earlier
    // round.
    SrpClient client("3939");
    auto result = client.process_challenge(salt16(), b);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "SRP: server public B ≡ 0 mod N (invalid)");
    EXPECT_TRUE(client.session_key().empty());
  }
  SrpClient client("3939");
  EXPECT_TRUE(client.process_challenge(salt16(), n_plus_one));
  // The key is a hash, so its size stays 64 bytes however long S is, while A has the full width of
  // the group.
  EXPECT_EQ(client.session_key().size(), 64u);
  EXPECT_EQ(client.public_a().size(), 384u);
}

TEST(Srp, RefusesUOfZero) {
  const auto& group = rfc5054_group();
  const Secret a = secret_hex(kRfcPrivateA);
  const Secret x = srp_x(group, hex_bytes(kRfcSalt), "alice", "password123");
  // A hash practically never comes out as zero, so u is handed to the core directly, as 20 zero
  // bytes, the length of a SHA-1 digest. B is the valid published one, which leaves u as the only
  // reason to refuse. With u = 0 the term u*x would vanish from the exponent.
  auto s = srp_premaster(group, hex_bytes(kRfcB), a, x, Bytes(20, 0));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().chain(), "SRP: scrambling parameter u is 0 (invalid server public B)");
}

// A is computed from the private value and not from the PIN, so two clients with the same PIN
// differ only if each drew its own value. A chance match is negligible.
TEST(Srp, FreshClientsDrawFreshPrivateValues) {
  SrpClient one("3939");
  SrpClient two("3939");
  EXPECT_NE(one.public_a(), two.public_a());
}

}  // namespace
}  // namespace corvane::ap2
