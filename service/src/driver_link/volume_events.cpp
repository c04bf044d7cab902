/*
 * Carries volume and mute both ways between the driver and the active speaker session. Driver
 * events arrive through driver_event_consumer, which hands them to Handler, and that calls the
 * session; speaker reports arrive through on_gena_notify, which reaches the driver through a
 * VolumePusher. Volume in either direction is first put to VolumeSync, whose decision says whether
 * to pass it on and at which level, while mute skips that decision. Failed sets and pushes are
 * logged and not retried here.
 */
#include "driver_link/volume_events.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace corvane {
namespace {

const log::Target kLog{"corvane"};

// The active session's volume and mute operations, by its kind. The kinds join as their
// sessions do; an empty slot does nothing.
struct SessionVolume {
  std::uint32_t level;
  Result<void> operator()(const UpnpSession& session) const { return session.set_volume(level); }
  Result<void> operator()(const airplay::AirplaySession& session) const { return session.set_volume(level); }
};
struct SessionMute {
  bool muted;
  Result<void> operator()(const UpnpSession& session) const { return session.set_mute(muted); }
  Result<void> operator()(const airplay::AirplaySession& session) const { return session.set_mute(muted); }
};

// The operation runs inside with_session's callback, and having no session counts as success, so
// callers log no failure. std::visit compiles only if the operation has an overload for each kind
// in ActiveSession.
template <class Operation>
Result<void> on_active_session(App& app, const Operation& operation) {
  return app.with_session([&](std::optional<ActiveSession>& session) -> Result<void> {
    if (!session) return {};
    return std::visit(operation, *session);
  });
}

struct Handler {
  App& app;

  void operator()(const VolumeChanged& e) const {
    const VolumeSync::Decision decision = app.volume_sync->on_windows_volume(millibels_to_percent(e.level_millibels));
    if (!decision.apply) return;
    kLog.info("windows -> speaker: volume {} (mb={})", decision.level, e.level_millibels);
    if (auto done = on_active_session(app, SessionVolume{decision.level}); !done) {
      kLog.warn("set_volume failed: {}", done.error());
    }
  }
  void operator()(const MuteChanged& e) const {
    kLog.info("driver -> speaker: mute={}", e.muted);
    if (auto done = on_active_session(app, SessionMute{e.muted}); !done) kLog.warn("set_mute failed: {}", done.error());
  }
  void operator()(const StreamStart&) const {
    kLog.info("driver: stream start");
    app.on_audio_stream_start();
  }
  void operator()(const StreamStop&) const {
    kLog.info("driver: stream stop");
    app.on_audio_stream_stop();
  }
  void operator()(const FormatChange& e) const {
    kLog.info("driver: format change to {}/{}-bit/{}ch", e.sample_rate, e.bits_per_sample, e.channels);
  }
};

std::string shown_peer(const std::optional<IpAddress>& peer) { return peer ? peer->to_string() : "unknown peer"; }

}  // namespace

void handle_driver_event(App& app, const DriverEvent& event) { std::visit(Handler{app}, event); }

void driver_event_consumer(std::shared_ptr<App> app) {
  auto source = IoctlSource::open(true);
  if (!source) {
    kLog.warn("driver-event consumer: open failed: {}", source.error());
    return;
  }
  Receiver<DriverEvent>& events = (*source)->events();
  while (auto event = events.recv()) {
    // Shutdown is checked after each receive, so the event just taken is dropped rather than sent
    // to a session.
    if (app->shutdown.load()) break;
    handle_driver_event(*app, *event);
  }
  // Releasing the source stops its control-event thread after its current request.
}

// A push carries level and mute together, so a mute change needs a level from `sync`: at 50 it
// pushes -4800 mB with the flag. False means no level was known and nothing was pushed.
Result<bool> push_speaker_mute(VolumeSync& sync, VolumePusher& pusher, bool muted) {
  const std::optional<std::uint32_t> level = sync.speaker_level();
  if (!level) {
    kLog.debug("no volume level known yet; mute={} not pushed to the driver", muted);
    return false;
  }
  if (auto pushed = pusher.push_volume(percent_to_millibels(*level), muted); !pushed) {
    return std::unexpected(std::move(pushed.error()));
  }
  return true;
}

void on_gena_notify(const GenaCallbackState& state, std::string_view path, std::string_view body,
                    std::optional<std::string_view> sid, std::optional<IpAddress> peer) {
  kLog.debug("GENA NOTIFY on {}: {} bytes", sanitize_for_log(path), body.size());
  // Only a notify whose SID is among the held subscriptions gets as far as the parser; without a
  // subscription list, each one is ignored.
  if (!sid || !state.subscriptions || !state.subscriptions->holds(*sid)) {
    kLog.debug("GENA NOTIFY from {} ignored: SID {} is not one of our subscriptions", shown_peer(peer),
               sid ? debug_quote(sanitize_for_log(*sid, 128)) : std::string("missing"));
    return;
  }
  const auto update = gena::parse_notify(body);
  if (!update) return;

  if (update->volume && state.volume_sync) {
    const auto decision = state.volume_sync->on_speaker_volume(*update->volume);
    if (decision.apply) {
      const std::int32_t millibels = percent_to_millibels(decision.level);
      kLog.info("speaker -> windows: volume {} (mb={})", decision.level, millibels);
      if (state.pusher) {
        // This push carries muted=false, so the mute part below has to run after it: the notify's
        // own mute state is then the later push.
        if (auto pushed = state.pusher->push_volume(millibels, false); !pushed) {
          kLog.warn("failed to push volume to driver: {}", pushed.error());
        }
      }
    }
  }
  if (update->mute) {
    kLog.info("speaker -> driver: mute={}", *update->mute);
    if (state.pusher && state.volume_sync) {
      // Only an error is logged here: a returned false, for no known level, is still a successful
      // Result.
      if (auto pushed = push_speaker_mute(*state.volume_sync, *state.pusher, *update->mute); !pushed) {
        kLog.warn("failed to push mute to driver: {}", pushed.error());
      }
    }
  }
}

}  // namespace corvane
