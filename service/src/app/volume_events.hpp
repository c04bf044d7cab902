// Volume and stream events between the computer and the speaker, in both directions:
// the driver-event consumer passes Windows volume, mute and stream start/stop on to the
// controller and the active session; speaker reports (GENA notifications, through the HTTP
// server's callback) go back into the driver through the volume pusher. Both go through
// the controller's VolumeSync, which drops echoes, and the volume worker, which makes the
// requests so that neither the consumer nor the HTTP request loop waits for a speaker or
// the driver.
//
// Notifications are applied only when they carry the SID of a subscription one of our
// sessions holds: any other host on the network, and a previous speaker whose unsubscribe
// failed, can send NOTIFYs too.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "app/app.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "upnp/gena.hpp"
#include "driver_link/ioctl_source.hpp"
#include "driver_link/volume_bridge.hpp"
#include "volume/volume_sync.hpp"
#include "app/volume_worker.hpp"

namespace corvane {

// Body of the thread `corvane-driver-events`: opens its own driver connection with
// events and handles them until the channel closes or the first event after shutdown.
// An open failure is logged once and ends it.
void driver_event_consumer(std::shared_ptr<App> app);

// One event as the consumer handles it.
void handle_driver_event(App& app, const DriverEvent& event);

// The push that carries a speaker's mute state into the driver. A push always sets the
// level as well, so it carries the last known level (VolumeSync::speaker_level, which is
// also the last level pushed and the last Windows level passed on); while none is known
// there is none, since any made-up level would move the endpoint (0 mB would turn it up to
// full).
struct DriverPush {
  std::int32_t level_millibels = 0;
  bool muted = false;
  friend bool operator==(const DriverPush&, const DriverPush&) = default;
};
std::optional<DriverPush> speaker_mute_push(const VolumeSync& sync, bool muted);

// What the GENA callback holds for the life of the HTTP server's configuration.
struct GenaCallbackState {
  std::shared_ptr<VolumeSync> volume_sync;
  // Carries the pushes into the driver (it has no driver connection when the driver could
  // not be opened again).
  std::shared_ptr<VolumeWorker> worker;
  std::shared_ptr<gena::ActiveSubscriptions> subscriptions;
};

// One NOTIFY as the HTTP server received it; the server answers 200 once this returns,
// which is at once: the push into the driver is posted to the volume worker.
void on_gena_notify(const GenaCallbackState& state, std::string_view path, std::string_view body,
                    std::optional<std::string_view> sid, std::optional<IpAddress> peer);

}  // namespace corvane
