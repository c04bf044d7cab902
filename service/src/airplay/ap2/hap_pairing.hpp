// The messages of the three pairing exchanges, built and checked on bytes: transient
// pair-setup (M1 to M4, an SRP exchange with a fixed PIN that no user types), PIN pair-setup
// (M1 to M6, the PIN the receiver shows, then both long-term Ed25519 keys exchanged sealed)
// and pair-verify (M1 to M4 over a fresh X25519 agreement, proving both long-term keys).
// Also this sender's long-term controller identity. The exchanges themselves are
// Ap2RtspConnection::pair_setup_transient, pair_setup_pin and pair_verify.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "airplay/ap2/ap2_crypto.hpp"
#include "airplay/ap2/srp.hpp"
#include "base/error.hpp"
#include "settings/user_config.hpp"

namespace corvane::ap2 {

// The PIN of transient pair-setup. Receivers fix it at "3939" (observed on every receiver
// tried, the lab's among them); any other value fails at M4.
inline constexpr std::string_view kTransientPin = "3939";

// Flags item value that asks for transient pairing (protocol fact).
inline constexpr std::uint8_t kTransientFlag = 0x10;

struct TransientNeedsPin {};
struct TransientPaired {
  Key32 shared_key;  // the first 32 bytes of the SRP session key: the audio key
};
using TransientPairResult = std::variant<TransientNeedsPin, TransientPaired>;

// State 1, Method 0, Flags 0x10.
std::vector<std::uint8_t> transient_m1();
// Checks M2 (State 2, no Error, Salt of 16 bytes, PublicKey), runs the SRP challenge and
// builds M3 (State 3, PublicKey A, Proof CP).
Result<std::vector<std::uint8_t>> transient_handle_m2(SrpClient& srp, std::span<const std::uint8_t> body);
// Checks M4 (State 4, no Error, the server proof) and derives the control keys from the
// SRP session key. Owns the client and wipes it on every way out.
Result<DerivedControlKeys> transient_handle_m4(SrpClient srp, std::span<const std::uint8_t> body);

// ---- controller identity ---------------------------------------------------------------

// This sender's long-term pairing identity, kept in the settings and reused for every
// pairing. The seed is the secret of the Ed25519 long-term key.
struct ControllerIdentity {
  std::string controller_id;        // 8-4-4-4-12 lower-case hex
  std::string controller_seed_hex;  // 64 lower-case hex digits
};

// 16 random bytes as lower-case hex in the UUID layout (no version or variant bits set).
std::string random_uuid_text();
// A fresh seed (32 random bytes) and a fresh id. Never fails.
ControllerIdentity new_controller_identity();

// The stored pairing (PairingCredentials, the settings' record) is copied only on purpose
// and wiped when it goes.
PairingCredentials clone_credentials(const PairingCredentials& credentials);
void wipe_credentials(PairingCredentials& credentials);

// ---- PIN pair-setup ----------------------------------------------------------------------

// One PIN pair-setup: the SRP client over the PIN as typed, the controller id and the
// long-term key's seed. The seed and the SRP values are wiped when the state goes.
class PinPairSetupState {
 public:
  // Fails with the context "controller identity seed" when the seed is not 64 hex digits.
  static Result<PinPairSetupState> create(std::string_view pin, std::string_view controller_id,
                                          std::string_view controller_seed_hex);
  // With a given SRP client (tests that fix the private value).
  PinPairSetupState(SrpClient srp, std::string controller_id, Key32 seed);

  PinPairSetupState(PinPairSetupState&&) = default;
  PinPairSetupState& operator=(PinPairSetupState&&) = delete;
  PinPairSetupState(const PinPairSetupState&) = delete;
  PinPairSetupState& operator=(const PinPairSetupState&) = delete;

  SrpClient& srp() { return srp_; }
  const std::string& controller_id() const { return controller_id_; }
  const Key32& seed() const { return seed_; }
  const std::array<std::uint8_t, 32>& ltpk() const { return ltpk_; }

 private:
  SrpClient srp_;
  std::string controller_id_;
  Key32 seed_;
  std::array<std::uint8_t, 32> ltpk_{};
};

// State 1, Method 0 (no Flags).
std::vector<std::uint8_t> pin_m1();
// M2 (Salt, B) to M3 (A, CP); failures under "PIN pair-setup M2→M3".
Result<std::vector<std::uint8_t>> pin_handle_m2(PinPairSetupState& state, std::span<const std::uint8_t> body);
// M4 (the receiver's proof) to M5 (the sealed, signed controller info); failures under
// "PIN pair-setup M4→M5 (wrong PIN?)".
Result<std::vector<std::uint8_t>> pin_handle_m4(PinPairSetupState& state, std::span<const std::uint8_t> body);
// M6: opens and verifies the accessory's long-term key; failures under "PIN pair-setup M6".
Result<PairingCredentials> pin_handle_m6(PinPairSetupState& state, std::span<const std::uint8_t> body);

// ---- pair-verify -------------------------------------------------------------------------

// A pair-verify failure; `rejected` is true when the receiver answered and the exchange
// failed at protocol level, false when a request itself failed.
struct PairVerifyError {
  Error error;
  bool rejected = false;
};

// One pair-verify: a copy of the stored pairing, the ephemeral X25519 key pair (the secret
// until M2 takes it) and the agreed secret (from M2 until M4 hands it back).
class PairVerifyState {
 public:
  // A fresh ephemeral key.
  static PairVerifyState create(const PairingCredentials& credentials);
  // With a given ephemeral secret, clamped here (known-answer tests).
  PairVerifyState(const PairingCredentials& credentials, Key32 ephemeral_secret);

  PairVerifyState(PairVerifyState&&) = default;
  PairVerifyState& operator=(PairVerifyState&&) = delete;
  PairVerifyState(const PairVerifyState&) = delete;
  PairVerifyState& operator=(const PairVerifyState&) = delete;
  ~PairVerifyState();

  const PairingCredentials& credentials() const { return credentials_; }
  const std::array<std::uint8_t, 32>& ephemeral_public() const { return ephemeral_public_; }
  std::optional<Key32>& ephemeral_secret() { return ephemeral_secret_; }
  std::optional<Key32>& shared() { return shared_; }

 private:
  PairingCredentials credentials_;
  std::array<std::uint8_t, 32> ephemeral_public_{};
  std::optional<Key32> ephemeral_secret_;
  std::optional<Key32> shared_;
};

// State 1, PublicKey = the ephemeral public key.
std::vector<std::uint8_t> pair_verify_m1(const PairVerifyState& state);
// M2 to M3; failures under "pair-verify M2→M3". The accessory's signature is verified
// before its identifier is compared or used.
Result<std::vector<std::uint8_t>> pair_verify_handle_m2(PairVerifyState& state, std::span<const std::uint8_t> body);
// M4: hands back the agreed secret; failures under "pair-verify M4".
Result<Key32> pair_verify_handle_m4(PairVerifyState& state, std::span<const std::uint8_t> body);
void wipe_shared_secret(PairVerifyState& state);

}  // namespace corvane::ap2
