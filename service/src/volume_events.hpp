// Volume and stream events between the computer and the speaker, in both directions:
// the driver-event consumer passes Windows volume, mute and stream start/stop on to the
// controller and the active session; speaker reports go back into the driver through the
// volume pusher. Both go through the controller's VolumeSync, which drops echoes.
#pragma once

#include <memory>

#include "app.hpp"
#include "base/error.hpp"
#include "ioctl_source.hpp"
#include "volume_bridge.hpp"
#include "volume_sync.hpp"

namespace corvane {

// Body of the thread `corvane-driver-events`: opens its own driver connection with
// events and handles them until the channel closes or the first event after shutdown.
// An open failure is logged once and ends it.
void driver_event_consumer(std::shared_ptr<App> app);

// One event as the consumer handles it.
void handle_driver_event(App& app, const DriverEvent& event);

// Pushes a speaker's mute state into the driver. A push always sets the level as well, so
// it carries the last known level (VolumeSync::speaker_level, which is also the last level
// pushed and the last Windows level passed on); while none is known nothing is pushed,
// since any made-up level would move the endpoint (0 mB would turn it up to full).
// Returns whether it pushed.
Result<bool> push_speaker_mute(VolumeSync& sync, VolumePusher& pusher, bool muted);

}  // namespace corvane
