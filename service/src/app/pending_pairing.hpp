// The one PIN pairing that waits for the user: the receiver to pair and how far the flow
// has come. Once the receiver shows its PIN, the pairing thread installs the sending end of
// a one-message channel here; the window hands the typed PIN (or none, for a cancelled
// prompt) through it. Dropping the record closes the channel, which a pairing thread that
// still waits reads as a cancel.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "base/secret.hpp"

namespace corvane {

struct PendingPairing {
  // The PIN the user typed, or none when the user cancelled the prompt.
  using PinMessage = std::optional<Secret>;
  struct NotInstalled {};
  struct Used {};

  std::variant<NotInstalled, Sender<PinMessage>, Used> pin_sender;
  std::string speaker_id;  // "airplay:{device id}"
  std::string name;        // the receiver's display name
};

}  // namespace corvane
