// The PIN pairing flow's exchanges with the receiver, apart from the controller's state: ask
// the receiver to show its PIN, and pair with the PIN the user typed. The controller's
// pairing thread (`corvane-ap2-pair`, in App) runs them around the wait for the PIN; a test
// can run each against a receiver on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "airplay/ap2/hap_pairing.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/secret.hpp"
#include "settings/user_config.hpp"

namespace corvane {

// The receiver a pairing runs with, as the selection that found it needs a PIN saw it.
struct PairingTarget {
  std::string speaker_id;  // "airplay:{device id}": the pairing is stored under it
  std::string name;        // the receiver's display name
  std::optional<std::uint16_t> ap2_port;  // 7000 when the receiver announces none
  IpAddress address;
  IpAddress local;  // this machine's address towards it
};

// Each connection to the receiver gives up after this long (and so does each request on it).
inline constexpr std::chrono::seconds kPairingConnectTimeout{5};
// How long the receiver shows its PIN before the prompt gives up on the user, and how often
// the wait looks at the time and at `shutdown`.
inline constexpr std::chrono::seconds kPinWait{120};
inline constexpr std::chrono::milliseconds kPinPoll{100};
// After pairing: how long the new selection waits for another connect in flight to end.
inline constexpr int kConnectWaitSteps = 300;
inline constexpr std::chrono::milliseconds kConnectWaitStep{100};

// Connects, asks GET /info (a failure is only logged) and POST /pair-pin-start, then closes
// the connection: the receiver now shows its PIN.
Result<void> ask_to_show_pin(const PairingTarget& target);

// Connects, asks GET /info (a failure is only logged) and runs the PIN pair-setup with this
// identity, then closes the connection. The PIN goes to the exchange without its leading
// and trailing white space; every copy of it is wiped once the exchange is over.
Result<PairingCredentials> pair_with_pin(const PairingTarget& target, Secret pin,
                                         const ap2::ControllerIdentity& identity);

}  // namespace corvane
