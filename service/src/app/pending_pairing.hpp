// The one PIN pairing that waits for the user: the receiver to pair and how far the flow
// has come. Once the receiver shows its PIN, the pairing thread installs the sending end of
// a one-message channel here; the window hands the typed PIN (or none, for a cancelled
// prompt) through it. Dropping the record closes the channel, which a pairing thread that
// still waits reads as the end of the wait.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "base/secret.hpp"

namespace corvane {

struct PendingPairing {
  // The PIN the user typed (a secret, so that the typed text is wiped wherever it goes),
  // or the user's cancel of the prompt.
  struct PinMessage {
    bool cancelled = false;
    Secret pin;
  };
  struct NotInstalled {};
  struct Used {};

  std::variant<NotInstalled, Sender<PinMessage>, Used> pin_sender;
  std::string speaker_id;  // "airplay:{device id}"
  std::string name;        // the receiver's display name
};

// What the window's PIN prompt shows: the pairing that waits for its PIN.
struct PairingPrompt {
  std::string speaker_id;
  std::string name;
  friend bool operator==(const PairingPrompt&, const PairingPrompt&) = default;
};

}  // namespace corvane
