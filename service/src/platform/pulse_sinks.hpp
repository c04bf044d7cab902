// The audio server's sinks as named render endpoints, in place of the registry of
// multimedia devices and the audio policy interface's friendly name (it works the same on
// any PulseAudio server that offers its command interface):
//   render endpoints                  -> the server's sinks, in index order
//   friendly name, device description -> the sink's `device.description`, its name
//   product name                      -> the sink's `device.product.name`
//   setting the friendly name         -> `update-sink-proplist` on the server's command
//                                        interface (module-cli-protocol-unix, loaded for
//                                        the change on a socket in a private 0700 folder
//                                        and unloaded again, as `pacmd` would use it)
// A server without that module (PipeWire's PulseAudio server, a system-wide server that
// refuses module loading) cannot rename: that is an error like any other.
//
// Every exchange of one session is bounded by the deadline it was opened with.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvane::pulse {

struct SinkNames {
  std::uint32_t index = 0;
  std::string name;                         // the server's identifier
  std::optional<std::string> description;   // device.description, the name users see
  std::optional<std::string> product_name;  // device.product.name
};

// A description as the command interface reads it: in double quotes, with `\` and `"`
// escaped. Fails for a text that would not stay one value of one command line: a control
// character (a line break ends the command) or invalid UTF-8 (the server refuses it).
Result<std::string> quoted_property_value(std::string_view text);

class SinkNaming {
 public:
  // Connects to the user's audio server (PULSE_SERVER, or the server of the session)
  // without starting one; everything this session does must end within `budget`.
  static Result<std::unique_ptr<SinkNaming>> open(std::chrono::milliseconds budget);
  ~SinkNaming();
  SinkNaming(const SinkNaming&) = delete;
  SinkNaming& operator=(const SinkNaming&) = delete;

  Result<std::vector<SinkNames>> sinks();
  // Sets the sink's device.description; fails with the server's own answer when it
  // refuses the change.
  Result<void> set_description(std::uint32_t sink_index, std::string_view description);

  struct State;

 private:
  explicit SinkNaming(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane::pulse
