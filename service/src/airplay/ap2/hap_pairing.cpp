/*
 * Builds and checks the pairing messages as pure byte handling: a handler takes the receiver's
 * last reply and returns the next request or the exchange's result. A reply goes through
 * decode_checked first, then its required items are looked up, then the cryptography runs, and
 * failures leave under one context naming the step. State passes between steps in the SrpClient,
 * PinPairSetupState or PairVerifyState, so the handlers must be called in message order on the
 * same object. PIN pair-setup ends in PairingCredentials, which pair-verify later uses to prove
 * both long-term keys over fresh ephemeral ones.
 */
#include "airplay/ap2/hap_pairing.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "airplay/ap2/tlv8.hpp"
#include "airplay/crypto.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"

namespace corvane::ap2 {
namespace {

// The message decoded, with its State and Error checked.
Result<TlvMap> decode_checked(std::span<const std::uint8_t> body, std::uint8_t state, std::string_view decoding,
                              ResponseWording wording = ResponseWording::Transient) {
  // Only a decoding failure gets the `decoding` context here; an unexpected State or an Error item
  // is worded by check_pairing_response according to `wording`.
  auto map = with_context(tlv8_decode(body), decoding);
  if (!map) return map;
  if (auto checked = check_pairing_response(*map, state, wording); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return map;
}

// Both overloads copy the bytes, so an item stays valid after the key, signature or text it came
// from is gone.
TlvItem item(TlvType type, std::span<const std::uint8_t> value) {
  return {static_cast<std::uint8_t>(type), std::vector<std::uint8_t>(value.begin(), value.end())};
}
TlvItem item(TlvType type, std::string_view text) {
  return {static_cast<std::uint8_t>(type), std::vector<std::uint8_t>(text.begin(), text.end())};
}
TlvItem state_item(std::uint8_t state) { return {static_cast<std::uint8_t>(TlvType::State), {state}}; }

// The label fills the last 8 of the 12 bytes behind four zero bytes: "PS-Msg05" lands in bytes 4
// to 11. A label may have at most 8 characters, since a longer one would be copied past the end of
// the array.
std::array<std::uint8_t, 12> message_nonce(std::string_view label) {
  std::array<std::uint8_t, 12> nonce{};
  std::copy(label.begin(), label.end(), nonce.begin() + 4);
  return nonce;
}

// Joins the parts in the order given, with no separator or length between them. Signatures are
// made and checked over this result, so both sides must use the same parts in the same order.
std::vector<std::uint8_t> concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A view into `bytes`, not a copy; it must not outlive them.
std::string_view bytes_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A seed given as hex, decoded into secret storage (the decoded array is wiped).
Result<Key32> decode_seed(std::string_view hex) {
  auto decoded = decode_hex32(hex);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  Key32 seed{std::span<const std::uint8_t, 32>(*decoded)};
  // The key has to be built from the array before this call zeroes it. A plain memset could be
  // dropped by the optimizer, because the array is not read again; OPENSSL_cleanse is not.
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return seed;
}

constexpr std::string_view kSubTlvAuthFailed = "HAP sub-TLV auth failed (wrong PIN / key mismatch)";

// The sub-TLV sealed in message `message` ("M2", "M6"), opened and decoded.
Result<TlvMap> open_sub_tlv(const Key32& key, std::string_view nonce_label, std::span<const std::uint8_t> sealed,
                            std::string_view message) {
  // No associated data is used, so the nonce label is what ties the sealed bytes to their place in
  // the exchange: a sub-TLV sealed for another message does not open here.
  auto plain = aead_open(key, message_nonce(nonce_label), {}, sealed);
  if (!plain) {
    // The cause reported by aead_open is replaced by one text, because a failed tag cannot tell a
    // wrong key from altered bytes.
    return std::unexpected(Error(std::string(kSubTlvAuthFailed)).context(fmt::format("decrypting {}", message)));
  }
  return with_context(tlv8_decode(*plain), fmt::format("decoding {} sub-TLV", message));
}

}  // namespace
std::vector<std::uint8_t> transient_m1() {
  // The braces around 0 make a value of one zero byte, not an empty value.
  const std::vector<TlvItem> items{state_item(1), {static_cast<std::uint8_t>(TlvType::Method), {0}},
                                   {static_cast<std::uint8_t>(TlvType::Flags), {kTransientFlag}}};
  return tlv8_encode(items);
}

// The client is taken by reference because it must survive this step: the same client, now holding
// the agreed session, is what transient_handle_m4 needs to check the receiver's proof.
Result<std::vector<std::uint8_t>> transient_handle_m2(SrpClient& srp, std::span<const std::uint8_t> body) {
  auto run = [&]() -> Result<std::vector<std::uint8_t>> {
    auto map = decode_checked(body, 2, "decoding pair-setup M2");
    if (!map) return std::unexpected(std::move(map.error()));
    const auto* salt = map->find(TlvType::Salt);
    if (salt == nullptr) return fail("pair-setup M2 missing Salt");
    const auto* public_key = map->find(TlvType::PublicKey);
    if (public_key == nullptr) return fail("pair-setup M2 missing PublicKey");
    if (salt->size() != 16) return fail("pair-setup M2 Salt is {} bytes, expected 16", salt->size());
    // The challenge has to be processed before the proof is read below, since the proof depends on
    // the receiver's salt and public key.
    if (auto processed = with_context(srp.process_challenge(*salt, *public_key), "SRP processing server M2");
        !processed) {
      return std::unexpected(std::move(processed.error()));
    }
    const std::vector<TlvItem> items{state_item(3), item(TlvType::PublicKey, srp.public_a()),
                                     item(TlvType::Proof, srp.client_proof().span())};
    return tlv8_encode(items);
  };
  // The work sits in a lambda so that each early return passes through this single place and gains
  // the same context; the other handlers follow this pattern.
  return with_context(run(), "pair-setup M2→M3");
}

Result<DerivedControlKeys> transient_handle_m4(SrpClient srp, std::span<const std::uint8_t> body) {
  auto run = [&]() -> Result<DerivedControlKeys> {
    auto map = decode_checked(body, 4, "decoding pair-setup M4");
    if (!map) return std::unexpected(std::move(map.error()));
    const auto* proof = map->find(TlvType::Proof);
    if (proof == nullptr) return fail("pair-setup M4 missing Proof");
    // The keys are derived only after the receiver has proved that it reached the same session
    // key. Without this check a PIN mismatch would surface later, as control traffic that cannot
    // be decrypted.
    if (!srp.verify_server_proof(*proof)) {
      return fail(
          "pair-setup M4 server proof failed — the receiver rejected PIN-less transient pairing (it may require an "
          "AirPlay password, or one-time PIN device verification)");
    }
    return derive_control_keys(srp.session_key().span());
  };
  return with_context(run(), "pair-setup M4");
}

// ---- controller identity ---------------------------------------------------------------

std::string random_uuid_text() {
  // The 16 bytes become 32 hex digits and 4 hyphens, 36 characters in all. The text is lower-cased
  // because the id is signed and sent byte for byte, so its case matters.
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes);
  return ascii_lower(format_uuid(bytes));
}

// The seed's 32 bytes are stored as 64 hex digits, the form decode_seed reads back. The public key
// is not stored, since it can be derived from the seed whenever it is needed.
ControllerIdentity new_controller_identity() {
  const auto seed = Key32::random();
  ControllerIdentity identity;
  identity.controller_seed_hex = hex_text(seed.span());
  identity.controller_id = random_uuid_text();
  return identity;
}

// Copies field by field, so a field added to PairingCredentials has to be added here and in
// wipe_credentials, or the copy silently lacks it.
PairingCredentials clone_credentials(const PairingCredentials& credentials) {
  PairingCredentials copy;
  copy.controller_id = credentials.controller_id;
  copy.controller_seed_hex = credentials.controller_seed_hex;
  copy.accessory_id = credentials.accessory_id;
  copy.accessory_ltpk_hex = credentials.accessory_ltpk_hex;
  return copy;
}

void wipe_credentials(PairingCredentials& credentials) {
  // Only the seed is secret, so only it is overwritten before being cleared; clear() by itself
  // sets the length to zero and may leave the old characters in the buffer.
  wipe(credentials.controller_seed_hex);
  credentials.controller_seed_hex.clear();
  credentials.controller_id.clear();
  credentials.accessory_id.clear();
  credentials.accessory_ltpk_hex.clear();
}

// ---- PIN pair-setup ----------------------------------------------------------------------

PinPairSetupState::PinPairSetupState(SrpClient srp, std::string controller_id, Key32 seed)
    : srp_(std::move(srp)), controller_id_(std::move(controller_id)), seed_(std::move(seed)),
      ltpk_(ed25519_public_key(seed_)) {}

Result<PinPairSetupState> PinPairSetupState::create(std::string_view pin, std::string_view controller_id,
                                                    std::string_view controller_seed_hex) {
  // The seed is decoded first, so a malformed one fails before an SRP client is set up for the
  // PIN.
  auto seed = with_context(decode_seed(controller_seed_hex), "controller identity seed");
  if (!seed) return std::unexpected(std::move(seed.error()));
  // The constructor derives ltpk_ from the member seed_, as its parameter has been moved from by
  // then. This relies on seed_ being declared before ltpk_ in the class.
  return PinPairSetupState(SrpClient(pin), std::string(controller_id), std::move(*seed));
}

std::vector<std::uint8_t> pin_m1() {
  const std::vector<TlvItem> items{state_item(1), {static_cast<std::uint8_t>(TlvType::Method), {0}}};
  return tlv8_encode(items);
}

Result<std::vector<std::uint8_t>> pin_handle_m2(PinPairSetupState& state, std::span<const std::uint8_t> body) {
  auto run = [&]() -> Result<std::vector<std::uint8_t>> {
    auto map = decode_checked(body, 2, "decoding pair-setup M2", ResponseWording::HomeKit);
    if (!map) return std::unexpected(std::move(map.error()));
    const auto* salt = map->find(TlvType::Salt);
    if (salt == nullptr) return fail("M2 missing Salt");
    const auto* public_key = map->find(TlvType::PublicKey);
    if (public_key == nullptr) return fail("M2 missing PublicKey");
    auto& srp = state.srp();
    // Nothing here can show that the PIN is wrong: the client computes a proof from whatever was
    // typed, and the mismatch appears only in the receiver's M4.
    if (auto processed = with_context(srp.process_challenge(*salt, *public_key), "SRP M2"); !processed) {
      return std::unexpected(std::move(processed.error()));
    }
    const std::vector<TlvItem> items{state_item(3), item(TlvType::PublicKey, srp.public_a()),
                                     item(TlvType::Proof, srp.client_proof().span())};
    return tlv8_encode(items);
  };
  return with_context(run(), "PIN pair-setup M2→M3");
}

Result<std::vector<std::uint8_t>> pin_handle_m4(PinPairSetupState& state, std::span<const std::uint8_t> body) {
  auto run = [&]() -> Result<std::vector<std::uint8_t>> {
    auto map = decode_checked(body, 4, "decoding pair-setup M4", ResponseWording::HomeKit);
    if (!map) return std::unexpected(std::move(map.error()));
    const auto* proof = map->find(TlvType::Proof);
    if (proof == nullptr) return fail("M4 missing Proof");
    auto& srp = state.srp();
    if (!srp.verify_server_proof(*proof)) return fail("pair-setup M4 proof failed — wrong PIN");
    // This key seals M5 and also opens M6, where pin_handle_m6 derives it again from the same
    // session key and strings. The two directions stay apart through their nonces, "PS-Msg05" and
    // "PS-Msg06", so no nonce repeats under the key.
    const auto key = hkdf_sha512_fixed<32>(srp.session_key().span(), "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info");
    const auto sign_value = hkdf_sha512_fixed<32>(srp.session_key().span(), "Pair-Setup-Controller-Sign-Salt",
                                                  "Pair-Setup-Controller-Sign-Info");
    // The signed bytes are the derived value, the controller id and the public key: 32 + 36 + 32 =
    // 100 bytes for an id in the UUID layout. The derived value binds the signature to this SRP
    // session, so it does not verify in another one.
    const auto info = concat({sign_value.span(), text_bytes(state.controller_id()), state.ltpk()});
    const auto signature = ed25519_sign(state.seed(), info);
    const std::vector<TlvItem> sub{item(TlvType::Identifier, state.controller_id()),
                                   item(TlvType::PublicKey, state.ltpk()), item(TlvType::Signature, signature)};
    // The id, long-term public key and signature travel inside the sealed sub-TLV; outside it M5
    // shows only its State.
    const auto sealed = aead_seal(key, message_nonce("PS-Msg05"), {}, tlv8_encode(sub));
    const std::vector<TlvItem> items{state_item(5), item(TlvType::EncryptedData, sealed)};
    return tlv8_encode(items);
  };
  return with_context(run(), "PIN pair-setup M4→M5 (wrong PIN?)");
}

Result<PairingCredentials> pin_handle_m6(PinPairSetupState& state, std::span<const std::uint8_t> body) {
  auto run = [&]() -> Result<PairingCredentials> {
    auto map = decode_checked(body, 6, "decoding pair-setup M6", ResponseWording::HomeKit);
    if (!map) return std::unexpected(std::move(map.error()));
    const auto* sealed = map->find(TlvType::EncryptedData);
    if (sealed == nullptr) return fail("M6 missing EncryptedData");
    const auto& session_key = state.srp().session_key();
    // Only an exchange that passed M4 has a session key to open M6 with.
    if (session_key.empty()) return fail("M6 before a verified M4");
    // The salt and info strings must equal those in pin_handle_m4, or M6 would not open.
    const auto key = hkdf_sha512_fixed<32>(session_key.span(), "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info");
    auto sub = open_sub_tlv(key, "PS-Msg06", *sealed, "M6");
    if (!sub) return std::unexpected(std::move(sub.error()));
    const auto* identifier = sub->find(TlvType::Identifier);
    if (identifier == nullptr) return fail("M6 missing accessory Identifier");
    const auto* ltpk = sub->find(TlvType::PublicKey);
    if (ltpk == nullptr) return fail("M6 missing accessory LTPK");
    const auto* signature = sub->find(TlvType::Signature);
    if (signature == nullptr) return fail("M6 missing accessory Signature");
    // The accessory's identifier is used for nothing until its signature has verified.
    const auto verify = [&]() -> Result<void> {
      // The lengths are checked first so that a malformed item is reported by its size and not as
      // a failed signature.
      if (ltpk->size() != 32) return fail("LTPK is {} bytes, want 32", ltpk->size());
      if (signature->size() != 64) return fail("signature is {} bytes, want 64", signature->size());
      // The accessory signs under its own salt and info strings, distinct from the controller's,
      // so one side's signature cannot pass for the other's.
      const auto sign_value = hkdf_sha512_fixed<32>(session_key.span(), "Pair-Setup-Accessory-Sign-Salt",
                                                    "Pair-Setup-Accessory-Sign-Info");
      const auto info = concat({sign_value.span(), *identifier, *ltpk});
      // The key checked against comes from this same message, so the signature shows that the
      // sender holds the matching secret. The link to the PIN comes from the sealing under the SRP
      // session key.
      if (!ed25519_verify(*ltpk, info, *signature)) return fail("signature verification failed");
      return {};
    };
    if (auto verified = with_context(verify(), "verifying accessory M6 signature"); !verified) {
      return std::unexpected(std::move(verified.error()));
    }
    PairingCredentials credentials;
    credentials.controller_id = state.controller_id();
    credentials.controller_seed_hex = hex_text(state.seed().span());
    // The stored id is the text form, while the signature above covers the raw bytes.
    // pair_verify_handle_m2 applies the same conversion before comparing, so an id with invalid
    // UTF-8 still matches itself.
    credentials.accessory_id = utf8_lossy(bytes_text(*identifier));
    credentials.accessory_ltpk_hex = hex_text(*ltpk);
    return credentials;
  };
  return with_context(run(), "PIN pair-setup M6");
}

// ---- pair-verify -------------------------------------------------------------------------

PairVerifyState::PairVerifyState(const PairingCredentials& credentials, Key32 ephemeral_secret)
    : credentials_(clone_credentials(credentials)) {
  // The public half is kept for the whole exchange, since M1 sends it and both signatures cover
  // it; the scalar goes into an optional so that M2 can take it once.
  airplay::X25519KeyPair pair = airplay::x25519_key_pair(std::move(ephemeral_secret));
  ephemeral_public_ = pair.public_key;
  ephemeral_secret_.emplace(std::move(pair.scalar));
}

PairVerifyState PairVerifyState::create(const PairingCredentials& credentials) {
  return PairVerifyState(credentials, Key32::random());
}

PairVerifyState::~PairVerifyState() {
  ephemeral_secret_.reset();
  wipe_shared_secret(*this);
  wipe_credentials(credentials_);
}

void wipe_shared_secret(PairVerifyState& state) { state.shared().reset(); }

std::vector<std::uint8_t> pair_verify_m1(const PairVerifyState& state) {
  const std::vector<TlvItem> items{state_item(1), item(TlvType::PublicKey, state.ephemeral_public())};
  return tlv8_encode(items);
}

Result<std::vector<std::uint8_t>> pair_verify_handle_m2(PairVerifyState& state, std::span<const std::uint8_t> body) {
  auto run = [&]() -> Result<std::vector<std::uint8_t>> {
    auto map = decode_checked(body, 2, "decoding pair-verify M2", ResponseWording::HomeKit);
    if (!map) return std::unexpected(std::move(map.error()));
    const auto* peer_public = map->find(TlvType::PublicKey);
    if (peer_public == nullptr) return fail("M2 missing accessory PublicKey");
    const auto* sealed = map->find(TlvType::EncryptedData);
    if (sealed == nullptr) return fail("M2 missing EncryptedData");
    // Checked before the ephemeral secret is taken, so a reply rejected up to here leaves the
    // state unchanged.
    if (peer_public->size() != 32) return fail("M2 accessory PublicKey is {} bytes, want 32", peer_public->size());
    if (!state.ephemeral_secret()) return fail("pair-verify M2 called twice");
    const Key32 secret = std::move(*state.ephemeral_secret());
    // Moving out of an optional leaves it engaged, so the reset is what marks the secret as used.
    // From here on a failure is final for this state: another M2 reports "called twice", and a new
    // attempt needs a new PairVerifyState.
    state.ephemeral_secret().reset();
    auto shared = airplay::x25519_shared_secret(secret, *peer_public);
    if (!shared) return std::unexpected(std::move(shared.error()));
    const auto session_key =
        hkdf_sha512_fixed<32>(shared->span(), "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info");
    auto sub = open_sub_tlv(session_key, "PV-Msg02", *sealed, "M2");
    if (!sub) return std::unexpected(std::move(sub.error()));
    const auto* identifier = sub->find(TlvType::Identifier);
    if (identifier == nullptr) return fail("M2 missing accessory Identifier");
    const auto* signature = sub->find(TlvType::Signature);
    if (signature == nullptr) return fail("M2 missing accessory Signature");
    const auto& credentials = state.credentials();
    // The signature is checked first: until it verifies, the identifier is unauthenticated
    // and is compared with nothing.
    auto ltpk = with_context(decode_hex32(credentials.accessory_ltpk_hex), "accessory LTPK");
    // The key comes from the stored pairing, not from the message; that is what shows the receiver
    // to be the one paired earlier.
    if (!ltpk) return std::unexpected(std::move(ltpk.error()));
    if (signature->size() != 64) return fail("signature is {} bytes, want 64", signature->size());
    // Covers both ephemeral keys, so a signature recorded in an earlier exchange does not verify
    // against this one's fresh key.
    const auto accessory_info = concat({*peer_public, *identifier, state.ephemeral_public()});
    if (!ed25519_verify(*ltpk, accessory_info, *signature)) return fail("pair-verify: accessory signature invalid");
    if (utf8_lossy(bytes_text(*identifier)) != credentials.accessory_id) {
      return fail("pair-verify: accessory identity changed — re-pair required");
    }
    // The same layout with the roles swapped, own ephemeral key first, so the two signatures cover
    // different bytes.
    const auto controller_info =
        concat({state.ephemeral_public(), text_bytes(credentials.controller_id), *peer_public});
    auto seed = with_context(decode_seed(credentials.controller_seed_hex), "controller seed");
    if (!seed) return std::unexpected(std::move(seed.error()));
    const auto own_signature = ed25519_sign(*seed, controller_info);
    const std::vector<TlvItem> sub_items{item(TlvType::Identifier, credentials.controller_id),
                                         item(TlvType::Signature, own_signature)};
    const auto sealed_m3 = aead_seal(session_key, message_nonce("PV-Msg03"), {}, tlv8_encode(sub_items));
    // Stored only once everything that can fail has passed; after a failed M2 it stays empty, and
    // pair_verify_handle_m4 refuses to finish.
    state.shared().emplace(std::move(*shared));
    const std::vector<TlvItem> items{state_item(3), item(TlvType::EncryptedData, sealed_m3)};
    return tlv8_encode(items);
  };
  return with_context(run(), "pair-verify M2→M3");
}

Result<Key32> pair_verify_handle_m4(PairVerifyState& state, std::span<const std::uint8_t> body) {
  auto run = [&]() -> Result<Key32> {
    auto map = decode_checked(body, 4, "decoding pair-verify M4", ResponseWording::HomeKit);
    if (!map) return std::unexpected(std::move(map.error()));
    if (!state.shared()) return fail("pair-verify finished before M2");
    // Hands the secret over once: the state is emptied right after, so a second M4 fails like one
    // that came before M2.
    Key32 shared = std::move(*state.shared());
    wipe_shared_secret(state);
    return shared;
  };
  return with_context(run(), "pair-verify M4");
}

}  // namespace corvane::ap2
