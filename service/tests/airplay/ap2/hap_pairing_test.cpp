// PIN pair-setup and pair-verify against a scripted accessory on loopback that plays the
// receiver's side with keys of its own (SRP with the shown PIN, Ed25519 long-term keys,
// X25519), and the controller identity.
#include "airplay/ap2/hap_pairing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "airplay/ap2/ap2_rtsp.hpp"
#include "airplay/ap2/fake_ap2_receiver.hpp"
#include "airplay/ap2/srp_server.hpp"
#include "airplay/ap2/tlv8.hpp"
#include "airplay/crypto.hpp"

namespace corvane::ap2 {
namespace {

using namespace std::chrono_literals;
using test::FakeAp2Receiver;
using test::FakePeer;
using test::FakeRequest;
using test::SrpServer;

// Passed to both ends: the SRP server and the controller each start from it, so a case makes a
// wrong PIN by giving the server another value.
constexpr std::string_view kPin = "4821";
// The case of the letter matters: one pair-verify case sends the same identifier with a lower-case
// c and expects it to be refused as a changed identity.
constexpr std::string_view kAccessoryId = "02:4C:41:42:00:16";


Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes to_bytes(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }
// Builds the byte strings that are signed. Nothing separates the parts, so signer and verifier
// must list the same parts in the same order or the signature fails.
Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// A 12-byte AEAD nonce: four zero bytes, then the label. "PS-Msg05" has eight characters and fills
// bytes 4 to 11 exactly; a label must not be longer, since the copy is bounded only by the label
// itself.
std::array<std::uint8_t, 12> nonce(std::string_view label) {
  std::array<std::uint8_t, 12> out{};
  std::copy(label.begin(), label.end(), out.begin() + 4);
  return out;
}
// One byte repeated 32 times, which gives the accessory the same key material on every run.
Key32 fixed_key(std::uint8_t value) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(value);
  return Key32(std::span<const std::uint8_t, 32>(bytes));
}

// Content-Length is taken from the body's real size. Head and body go to the peer in one call, so
// they are sealed together if keys are already set.
void answer(FakePeer& peer, std::span<const std::uint8_t> body) {
  peer.send(fmt::format("RTSP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
                        body.size()),
            body);
}
void answer_tlv(FakePeer& peer, const std::vector<TlvItem>& items) { answer(peer, tlv8_encode(items)); }

// The accessory's long-term identity.
struct Accessory {
  // Must stay declared before ltpk: members are initialised in order of declaration, and the
  // public key is computed from this seed.
  Key32 seed = fixed_key(0x41);
  std::array<std::uint8_t, 32> ltpk = ed25519_public_key(seed);
  std::string id{kAccessoryId};
};

// What the PIN fake may spoil in its M6.
struct M6Options {
  // How many leading bytes of the LTPK are put into M6. It can be at most 32, as they are cut from
  // a 32-byte array.
  std::size_t ltpk_bytes = 32;
};

// Plays PIN pair-setup M2 to M6; returns the requests it saw.
void play_pin_setup(FakePeer& peer, SrpServer& server, const Accessory& accessory, std::vector<FakeRequest>& seen,
                    M6Options options = {}) {
  // Each read gives none once the controller hangs up, for example when it rejects M4. The script
  // then returns, leaving in `seen` just the requests that arrived.
  auto m1 = peer.read_request();
  if (!m1) return;
  seen.push_back(*m1);
  answer(peer, server.m2());
  auto m3 = peer.read_request();
  if (!m3) return;
  seen.push_back(*m3);
  answer(peer, server.m4(m3->body, false));
  auto m5 = peer.read_request();
  if (!m5) return;
  seen.push_back(*m5);
  // Read only after m4() has processed M3. The encryption key and both signing values below come
  // from this one secret and differ by their salt and info strings.
  const auto& k = server.session_key();
  const auto key = hkdf_sha512_fixed<32>(k, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info");
  auto outer = tlv8_decode(m5->body);
  // If M5 does not open under the derived key, the script ends without an answer, and the
  // controller finds the connection closed where it expected M6.
  auto plain = aead_open(key, nonce("PS-Msg05"), {}, *outer->find(TlvType::EncryptedData));
  if (!plain) return;
  auto sub = tlv8_decode(*plain);
  const auto& controller_id = *sub->find(TlvType::Identifier);
  const auto& controller_ltpk = *sub->find(TlvType::PublicKey);
  const auto sign = hkdf_sha512_fixed<32>(k, "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info");
  // The controller's signature covers its derived signing value, its identifier and its long-term
  // public key, in that order. The key that verifies it is the one sent in the same message.
  if (!ed25519_verify(controller_ltpk, concat({sign.span(), controller_id, controller_ltpk}),
                      *sub->find(TlvType::Signature))) {
    return;
  }
  const auto accessory_sign = hkdf_sha512_fixed<32>(k, "Pair-Setup-Accessory-Sign-Salt", "Pair-Setup-Accessory-Sign-Info");
  // Cut before signing, so that the signature covers the same shortened key that is sent. With 31
  // bytes the message is consistent in itself and only the key's length is left to object to.
  const Bytes ltpk(accessory.ltpk.begin(), accessory.ltpk.begin() + static_cast<std::ptrdiff_t>(options.ltpk_bytes));
  const auto signature = ed25519_sign(accessory.seed, concat({accessory_sign.span(), to_bytes(accessory.id), ltpk}));
  // Items 1, 3 and 10 are the identifier, public key and signature, the same three that were
  // looked up in the controller's M5.
  const std::vector<TlvItem> m6_sub{{1, to_bytes(accessory.id)}, {3, ltpk}, {10, to_bytes(signature)}};
  // Same key as for M5 but another nonce label: one key must not seal two messages under one
  // nonce.
  const auto sealed = aead_seal(key, nonce("PS-Msg06"), {}, tlv8_encode(m6_sub));
  answer_tlv(peer, {{6, {6}}, {5, sealed}});
}

// The identifier has to be a lower-case UUID and the seed 64 lower-case hex digits, that is 32
// bytes. Two calls must differ in both, which a constant or a repeated random state would fail.
TEST(HapPairing, NewControllerIdentity) {
  const auto a = new_controller_identity();
  const auto b = new_controller_identity();
  EXPECT_TRUE(std::regex_match(a.controller_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << a.controller_id;
  EXPECT_TRUE(std::regex_match(a.controller_seed_hex, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(a.controller_id, b.controller_id);
  EXPECT_NE(a.controller_seed_hex, b.controller_seed_hex);
}

// Wiping the clone must leave the original's seed intact, so the two may not share storage. A
// wiped value equals a default-constructed one, which means that the identifiers are cleared along
// with the key material.
TEST(HapPairing, CredentialsCloneAndWipe) {
  PairingCredentials credentials{"c", std::string(64, 'a'), "acc", std::string(64, 'b')};
  auto copy = clone_credentials(credentials);
  EXPECT_EQ(copy, credentials);
  wipe_credentials(copy);
  EXPECT_EQ(copy, PairingCredentials{});
  EXPECT_EQ(credentials.controller_seed_hex, std::string(64, 'a'));
}

TEST(HapPinPairSetup, PairPinStartIsBareAndJudged) {
  std::vector<FakeRequest> seen;
  FakeAp2Receiver fake([&](FakePeer& peer) {
    // The comma keeps recording and answering under the one condition. Both requests arrive on the
    // same connection, the first answered with 200 and the second with 403.
    if (auto r = peer.read_request()) seen.push_back(*r), peer.send("RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    if (auto r = peer.read_request()) seen.push_back(*r), peer.send("RTSP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  });
  auto connection = connect_to(fake);
  EXPECT_TRUE(connection->pair_pin_start());
  auto refused = connection->pair_pin_start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "/pair-pin-start → 403 Forbidden");
  // Closing first and joining next ends the script thread before `seen` is read here. Without the
  // join, the test would read the vector while the other thread might still be writing it.
  connection.reset();
  fake.join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].line(), "POST /pair-pin-start RTSP/1.0");
  EXPECT_TRUE(seen[0].has_header("X-Apple-HKP"));
  EXPECT_NE(seen[0].head.find("X-Apple-HKP: 3\r\n"), std::string::npos);
  EXPECT_NE(seen[0].head.find("Content-Length: 0"), std::string::npos);
  EXPECT_FALSE(seen[0].has_header("Content-Type"));
}

TEST(HapPinPairSetup, CompletesWithTheShownPin) {
  SrpServer server(kPin, 32);  // a 32-byte salt is fine here, unlike transient pairing
  Accessory accessory;
  std::vector<FakeRequest> seen;
  FakeAp2Receiver fake([&](FakePeer& peer) { play_pin_setup(peer, server, accessory, seen); });
  auto connection = connect_to(fake);
  const auto identity = new_controller_identity();
  // The seed is handed over in upper case, yet the credentials must hold the lower-case form: hex
  // digits are accepted in either case and stored in one.
  std::string upper_seed = identity.controller_seed_hex;
  for (auto& c : upper_seed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto credentials = connection->pair_setup_pin(kPin, identity.controller_id, upper_seed);
  ASSERT_TRUE(credentials) << credentials.error().chain();
  EXPECT_EQ(credentials->controller_id, identity.controller_id);
  EXPECT_EQ(credentials->controller_seed_hex, identity.controller_seed_hex);
  EXPECT_EQ(credentials->accessory_id, kAccessoryId);
  EXPECT_EQ(credentials->accessory_ltpk_hex, hex_text(accessory.ltpk));
  // Pair-setup yields only credentials. The connection stays plain until a pair-verify agrees on
  // the control keys.
  EXPECT_FALSE(connection->encrypted());
  connection.reset();
  fake.join();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].line(), "POST /pair-setup RTSP/1.0");
  EXPECT_NE(seen[0].head.find("X-Apple-HKP: 3\r\n"), std::string::npos);
  EXPECT_NE(seen[0].head.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  // Two TLV items of type, length and value: 6, 1, 1 is the state item for step M1, and 0, 1, 0 is
  // a one-byte item of type 0 with value 0.
  EXPECT_EQ(seen[0].body, (Bytes{6, 1, 1, 0, 1, 0}));
}

TEST(HapPinPairSetup, Failures) {
  // `server_pin` is what the accessory's SRP server uses, while the controller always enters kPin.
  // `error` needs to match only the start of the error chain.
  struct Case {
    std::string what;
    std::string_view server_pin;
    std::function<void(FakePeer&, SrpServer&, const Accessory&)> script;
    std::string seed;
    std::string error;
  };
  const std::string good_seed(64, '7');
  // play_pin_setup needs somewhere to record requests, but no case looks at them. Sharing one
  // vector works because each fake is joined before the next iteration starts another thread.
  std::vector<FakeRequest> ignored;
  // The 63-digit seed has a script that reads nothing and returns at once; the expected text shows
  // that the seed's own error is reported, not the closed connection.
  const std::vector<Case> cases{
      {"seed of 63 digits", kPin, [](FakePeer&, SrpServer&, const Accessory&) {}, std::string(63, '7'),
       "controller identity seed: expected 64 hex chars, got 63 bytes"},
      {"404 to M1", kPin,
       [](FakePeer& peer, SrpServer&, const Accessory&) {
         if (peer.read_request()) peer.send("RTSP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
       },
       good_seed, "PIN pair-setup M1 → 404 Not Found"},
      {"470 to M1", kPin,
       [](FakePeer& peer, SrpServer&, const Accessory&) {
         // The refusal's body is quoted in the error as size and hex: the two bytes "ab" become
         // "body 2B: 6162".
         if (peer.read_request()) peer.send("RTSP/1.0 470 Connection Authorization Required\r\nContent-Length: 2\r\n\r\nab");
       },
       good_seed, "PIN pair-setup M1 → 470 Connection Authorization Required (body 2B: 6162)"},
      {"wrong PIN", "1111", [&](FakePeer& peer, SrpServer& server, const Accessory& a) { play_pin_setup(peer, server, a, ignored); },
       good_seed, "PIN pair-setup M4→M5 (wrong PIN?): pair-setup M4 proof failed — wrong PIN"},
      {"M4 with Error 2", kPin,
       [](FakePeer& peer, SrpServer& server, const Accessory&) {
         if (!peer.read_request()) return;
         answer(peer, server.m2());
         // M3 is read but never checked. The reply carries an error item (type 7) in place of the
         // server's proof, and has to be reported under the M4 step.
         if (peer.read_request()) answer_tlv(peer, {{6, {4}}, {7, {2}}});
       },
       good_seed, "PIN pair-setup M4→M5 (wrong PIN?): "},
      {"M2 without Salt", kPin,
       [](FakePeer& peer, SrpServer&, const Accessory&) {
         // A public key of 384 bytes is present, so the absent salt is the only item that can be
         // missed.
         if (peer.read_request()) answer_tlv(peer, {{6, {2}}, {3, Bytes(384, 1)}});
       },
       good_seed, "PIN pair-setup M2→M3: M2 missing Salt"},
      {"M6 with a 31-byte LTPK", kPin,
       [&](FakePeer& peer, SrpServer& server, const Accessory& a) { play_pin_setup(peer, server, a, ignored, {31}); },
       good_seed, "PIN pair-setup M6: verifying accessory M6 signature: LTPK is 31 bytes, want 32"},
  };
  for (const auto& c : cases) {
    // A new server for each case, so no SRP state carries over. It and the accessory are declared
    // before the fake because the script thread uses them by reference and they must outlive it.
    SrpServer server(c.server_pin);
    Accessory accessory;
    FakeAp2Receiver fake([&](FakePeer& peer) { c.script(peer, server, accessory); });
    // Declared after the fake and thus destroyed before it. The closed socket ends a script still
    // waiting in a read, so the fake's destructor need not wait for the 5 s receive time-out.
    auto connection = connect_to(fake);
    auto result = connection->pair_setup_pin(kPin, "ctrl", c.seed);
    ASSERT_FALSE(result) << c.what;
    EXPECT_TRUE(result.error().chain().starts_with(c.error)) << c.what << ": " << result.error().chain();
  }
}

TEST(HapPinPairSetup, M6BeforeM4IsRefused) {
  // Found by fuzzing: without a session key the keys of M6 cannot be derived.
  auto state = PinPairSetupState::create(kPin, "ctrl", std::string(64, '7'));
  ASSERT_TRUE(state);
  // Drives the state directly, with no connection. The 40 zero bytes only stand in for ciphertext:
  // the refusal has to come before any attempt to open them.
  auto result = pin_handle_m6(*state, tlv8_encode(std::vector<TlvItem>{{6, {6}}, {5, Bytes(40, 0)}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "PIN pair-setup M6: M6 before a verified M4");
}

// ---- pair-verify -------------------------------------------------------------------------

struct VerifyOptions {
  // Used both in the signed bytes and in the message, so a changed identifier still has a valid
  // signature and only the comparison with the stored one can fail.
  std::string sent_id{kAccessoryId};
  std::size_t public_key_bytes = 32;
  bool wrong_seal_key = false;
  int m1_status = 200;
  bool close_before_m1_answer = false;
};

struct VerifyOutcome {
  std::optional<Key32> shared;     // what the accessory agreed
  bool controller_signature_ok = false;
  std::optional<FakeRequest> sealed_request;
  // Starts at a value the test does not expect, so a script that stopped early cannot pass for one
  // that read a sealed frame.
  std::uint64_t sealed_counter = 99;
};

void play_pair_verify(FakePeer& peer, const Accessory& accessory, const std::array<std::uint8_t, 32>& controller_ltpk,
                      const VerifyOptions& options, VerifyOutcome& outcome) {
  auto m1 = peer.read_request();
  if (!m1) return;
  // Returning from the script closes the accepted socket, which is how the controller comes to see
  // a dropped connection instead of an answer.
  if (options.close_before_m1_answer) return;
  if (options.m1_status != 200) {
    // Sends a three-byte body, which the controller's error shows in hex: "xyz" becomes 78797a.
    peer.send(fmt::format("RTSP/1.0 {} Nope\r\nContent-Length: 3\r\n\r\nxyz", options.m1_status));
    return;
  }
  const auto controller_public = *tlv8_decode(m1->body)->find(TlvType::PublicKey);
  const Key32 own_secret = fixed_key(0x33);
  const auto own_public = airplay::x25519_public_key(own_secret);
  auto shared = airplay::x25519_shared_secret(own_secret, controller_public);
  const auto session_key = hkdf_sha512_fixed<32>(shared->span(), "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info");
  // The accessory signs its own public key, its identifier, then the controller's public key. The
  // controller's signature, checked further down, has the two public keys the other way round.
  const auto signature =
      ed25519_sign(accessory.seed, concat({own_public, to_bytes(options.sent_id), controller_public}));
  const std::vector<TlvItem> sub{{1, to_bytes(options.sent_id)}, {10, to_bytes(signature)}};
  const Key32 wrong_key = fixed_key(9);
  // With the wrong key the signature inside remains valid, so decryption is the step that fails.
  const auto sealed =
      aead_seal(options.wrong_seal_key ? wrong_key : session_key, nonce("PV-Msg02"), {}, tlv8_encode(sub));
  Bytes public_key(own_public.begin(), own_public.end());
  // Resized only after signing. 33 appends one zero byte to the real key, so the length check is
  // what must stop it.
  public_key.resize(options.public_key_bytes, 0);
  answer_tlv(peer, {{6, {2}}, {3, public_key}, {5, sealed}});
  auto m3 = peer.read_request();
  if (!m3) return;
  auto plain = aead_open(session_key, nonce("PV-Msg03"), {}, *tlv8_decode(m3->body)->find(TlvType::EncryptedData));
  if (!plain) return;
  auto m3_sub = tlv8_decode(*plain);
  outcome.controller_signature_ok = ed25519_verify(
      controller_ltpk, concat({controller_public, *m3_sub->find(TlvType::Identifier), own_public}),
      *m3_sub->find(TlvType::Signature));
  // M4 still goes out in plain, so the keys must be installed after it; set earlier, send() would
  // seal an answer that the controller reads as plain text.
  answer_tlv(peer, {{6, {4}}});
  const auto keys = derive_control_keys(shared->span());
  // The derived keys are named from the controller's side. The peer swaps them, opening requests
  // with the write key and sealing answers with the read key.
  peer.seal_with(keys.write_key, keys.read_key);
  // Moves the secret out, so this has to follow the key derivation above.
  outcome.shared.emplace(std::move(*shared));
  outcome.sealed_request = peer.read_request();
  // Opening one sealed frame advances the counter from 0 to 1, so this value tells how many frames
  // the request took.
  outcome.sealed_counter = peer.read_key()->counter;
  peer.send("RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
  (void)peer.read_request();  // TEARDOWN
}

// Stores kAccessoryId whatever identifier the script is told to send, which is what lets a case
// make the two disagree.
PairingCredentials credentials_for(const Accessory& accessory, const ControllerIdentity& identity) {
  return {identity.controller_id, identity.controller_seed_hex, std::string(kAccessoryId), hex_text(accessory.ltpk)};
}

std::array<std::uint8_t, 32> ltpk_of(const ControllerIdentity& identity) {
  const auto seed = decode_hex32(identity.controller_seed_hex);
  return ed25519_public_key(Key32(std::span<const std::uint8_t, 32>(*seed)));
}

TEST(HapPairVerify, SealsTheConnectionWithTheAgreedSecret) {
  Accessory accessory;
  const auto identity = new_controller_identity();
  VerifyOutcome outcome;
  FakeAp2Receiver fake([&](FakePeer& peer) { play_pair_verify(peer, accessory, ltpk_of(identity), {}, outcome); });
  auto connection = connect_to(fake);
  auto shared = connection->pair_verify(credentials_for(accessory, identity));
  ASSERT_TRUE(shared) << shared.error().error.chain();
  ASSERT_TRUE(connection->encrypted());
  // The four pairing messages were sent in plain and do not count: the first sealed request must
  // use counter 0, as the accessory's counter confirms below.
  EXPECT_EQ(connection->keys().write_key->counter, 0u);
  auto info = connection->request("GET", "/info", {}, std::nullopt, {});
  ASSERT_TRUE(info) << info.error().chain();
  // Lets the script finish its last read, then joins it, so that `outcome` is complete before the
  // checks below read it.
  connection.reset();
  fake.join();
  ASSERT_TRUE(outcome.shared);
  EXPECT_EQ(to_bytes(shared->span()), to_bytes(outcome.shared->span()));
  EXPECT_TRUE(outcome.controller_signature_ok);
  ASSERT_TRUE(outcome.sealed_request);
  EXPECT_EQ(outcome.sealed_request->line(), "GET /info RTSP/1.0");
  EXPECT_EQ(outcome.sealed_counter, 1u);  // the first sealed frame used counter 0
}

TEST(HapPairVerify, Failures) {
  // `alter` changes the controller's stored credentials, while `options` changes what the
  // accessory does. `rejected` is false only for the dropped connection; every case where an
  // answer was refused or did not verify expects true.
  struct Case {
    std::string what;
    VerifyOptions options;
    std::function<void(PairingCredentials&)> alter;
    bool rejected;
    std::string error;
  };
  const auto keep = [](PairingCredentials&) {};
  const std::vector<Case> cases{
      {"470 to M1", {.m1_status = 470}, keep, true, "pair-verify M1 → 470 Nope (body 3B: 78797a)"},
      {"closed before M1 answer", {.close_before_m1_answer = true}, keep, false, "AP2 RTSP: connection closed"},
      {"identifier differs in case", {.sent_id = "02:4c:41:42:00:16"}, keep, true,
       "pair-verify M2→M3: pair-verify: accessory identity changed — re-pair required"},
      {"33-byte PublicKey", {.public_key_bytes = 33}, keep, true,
       "pair-verify M2→M3: M2 accessory PublicKey is 33 bytes, want 32"},
      {"stored LTPK of 62 digits", {}, [](PairingCredentials& c) { c.accessory_ltpk_hex.resize(62); }, true,
       "pair-verify M2→M3: accessory LTPK: expected 64 hex chars, got 62 bytes"},
      {"sealed with the wrong key", {.wrong_seal_key = true}, keep, true,
       "pair-verify M2→M3: decrypting M2: HAP sub-TLV auth failed (wrong PIN / key mismatch)"},
      {"stored LTPK one bit off",
       {},
       [](PairingCredentials& c) {
         // Flipping one bit keeps the stored key at 64 hex digits, so it passes the length check
         // and fails only when the accessory's signature is verified.
         auto key = *decode_hex32(c.accessory_ltpk_hex);
         key[5] ^= 0x01;
         c.accessory_ltpk_hex = hex_text(key);
       },
       true, "pair-verify M2→M3: pair-verify: accessory signature invalid"},
  };
  for (const auto& c : cases) {
    Accessory accessory;
    const auto identity = new_controller_identity();
    VerifyOutcome outcome;
    FakeAp2Receiver fake([&](FakePeer& peer) { play_pair_verify(peer, accessory, ltpk_of(identity), c.options, outcome); });
    auto connection = connect_to(fake);
    auto credentials = credentials_for(accessory, identity);
    // Changes only the controller's copy. The script goes on signing with the accessory's true
    // seed.
    c.alter(credentials);
    auto result = connection->pair_verify(credentials);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().rejected, c.rejected) << c.what;
    EXPECT_EQ(result.error().error.chain(), c.error) << c.what;
    // No failure may leave keys installed, or later requests would be sealed for a peer that was
    // not verified.
    EXPECT_FALSE(connection->encrypted()) << c.what;
  }
}

TEST(HapPairVerify, StateSteps) {
  Accessory accessory;
  const auto identity = new_controller_identity();
  PairVerifyState state(credentials_for(accessory, identity), fixed_key(0xff));
  // Clamped as RFC 7748 prescribes.
  EXPECT_EQ((*state.ephemeral_secret())[0], 0xf8);
  // From an input byte of 0xff, clamping clears the top bit and keeps bit 6 set, giving 0x7f; in
  // the first byte it clears the low three bits, giving 0xf8.
  EXPECT_EQ((*state.ephemeral_secret())[31], 0x7f);
  // A well-formed M4 is not enough: without an M2 there is no agreed secret, so finishing has to
  // be refused. The same state is then given an M2 that carries an error item, which must fail
  // under the M2 step.
  auto early = pair_verify_handle_m4(state, tlv8_encode(std::vector<TlvItem>{{6, {4}}}));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().chain(), "pair-verify M4: pair-verify finished before M2");
  auto refused = pair_verify_handle_m2(state, tlv8_encode(std::vector<TlvItem>{{6, {2}}, {7, {2}}}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().chain().starts_with("pair-verify M2→M3: ")) << refused.error().chain();
}

}  // namespace
}  // namespace corvane::ap2
