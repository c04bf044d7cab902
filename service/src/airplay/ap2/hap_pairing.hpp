// The messages of transient pair-setup (M1 to M4: an SRP exchange with a fixed PIN that no
// user types), built and checked on bytes. The exchange itself is
// Ap2RtspConnection::pair_setup_transient.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "airplay/ap2/ap2_crypto.hpp"
#include "airplay/ap2/srp.hpp"
#include "base/error.hpp"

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
void discard_srp_client(SrpClient& srp);

}  // namespace corvane::ap2
