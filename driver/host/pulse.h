// The PulseAudio bridge: a sink named "Corvane" (a null sink, loaded when absent) is the
// Linux face of the driver's endpoint. What applications play into it is captured from
// its monitor and rendered into the driver; its volume and mute become endpoint volume
// and mute sets, as the Windows slider would make them; applications playing into it or
// not becomes stream run or stop; a volume the program pushes sets the sink's volume.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "host.h"

namespace corvane::host {

// Sink volume and endpoint millibels on the program's linear scale: 96 mB per percent of
// the sink's nominal volume, 0 % = -9600 mB, 100 % and above = 0 mB.
int millibels_from_sink_volume(std::uint32_t volume);
std::uint32_t sink_volume_from_millibels(int millibels);

class PulseBridge {
 public:
  static Result<std::unique_ptr<PulseBridge>> start(DriverHost& host);
  ~PulseBridge();
  struct State;

 private:
  explicit PulseBridge(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane::host
