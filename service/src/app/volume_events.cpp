/*
 * Driver events are dispatched by type to the volume worker or the app's stream hooks, and a
 * speaker notification is reduced to at most one driver push. The driver side uses millibels and
 * VolumeSync percent, so levels are converted on the way in and out. The consumer loop owns its
 * driver connection, handles events in order of arrival and replaces the connection when its
 * channel ends.
 */
#include "app/volume_events.hpp"

#include <thread>

#include "audio/audio_loop.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace corvane {
namespace {

const log::Target kLog{"corvane"};

// std::visit needs an overload for every event type, so a new alternative in DriverEvent must get
// one here.
struct Handler {
  App& app;

  void operator()(const VolumeChanged& e) const {
    const VolumeSync::Decision decision = app.volume_sync->on_windows_volume(millibels_to_percent(e.level_millibels));
    if (!decision.apply) return;
    kLog.info("windows -> speaker: volume {} (mb={})", decision.level, e.level_millibels);
    app.volume_worker()->set_speaker_volume(decision.level);
  }
  void operator()(const MuteChanged& e) const {
    kLog.info("driver -> speaker: mute={}", e.muted);
    app.volume_worker()->set_speaker_mute(e.muted);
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

// How often a consumer waiting to reopen the driver looks at the shutdown flag.
constexpr std::chrono::milliseconds kShutdownPoll{100};

std::string shown_peer(const std::optional<IpAddress>& peer) { return peer ? peer->to_string() : "unknown peer"; }

}  // namespace

void handle_driver_event(App& app, const DriverEvent& event) { std::visit(Handler{app}, event); }

void driver_event_consumer(std::shared_ptr<App> app) {
  auto source = IoctlSource::open(true);
  if (!source) {
    kLog.warn("driver-event consumer: open failed: {}", source.error());
    return;
  }
  for (;;) {
    // Taken afresh on each pass, because a reopen replaces the source this reference came from.
    Receiver<DriverEvent>& events = (*source)->events();
    while (auto event = events.recv()) {
      if (app->shutdown.load()) return;
      handle_driver_event(*app, *event);
    }
    if (app->shutdown.load()) return;
    // The control-event thread ended: the driver host went away (it restarts, for
    // example). Without events the stream's start and stop would no longer be followed,
    // so the driver is opened again with the audio loop's back-off.
    kLog.warn("driver-event consumer: driver connection lost — reopening");
    // Drops the old connection before a new one is opened; `events` must not be used from here
    // until the outer loop takes it again.
    source = std::unexpected(Error("closed"));
    std::chrono::milliseconds wait = audio_loop::kFirstReopenWait;
    for (;;) {
      // Waiting in slices keeps shutdown prompt. The total rounds up to a whole slice: a 250 ms
      // wait would sleep three times, 300 ms.
      for (auto waited = std::chrono::milliseconds(0); waited < wait; waited += kShutdownPoll) {
        if (app->shutdown.load()) return;
        std::this_thread::sleep_for(kShutdownPoll);
      }
      source = IoctlSource::open(true);
      if (source) break;
      // Only a failed open doubles the wait, up to the cap; the next loss starts again from the
      // first wait.
      wait = std::min<std::chrono::milliseconds>(wait * 2, audio_loop::kLongestReopenWait);
    }
    kLog.info("driver-event consumer: driver connection restored");
  }
  // Releasing the source stops its control-event thread after its current request.
}

std::optional<DriverPush> speaker_mute_push(const VolumeSync& sync, bool muted) {
  const std::optional<std::uint32_t> level = sync.speaker_level();
  if (!level) {
    kLog.debug("no volume level known yet; mute={} not pushed to the driver", muted);
    return std::nullopt;
  }
  return DriverPush{percent_to_millibels(*level), muted};
}

void on_gena_notify(const GenaCallbackState& state, std::string_view path, std::string_view body,
                    std::optional<std::string_view> sid, std::optional<IpAddress> peer) {
  kLog.debug("GENA NOTIFY on {}: {} bytes", sanitize_for_log(path), body.size());
  if (!sid || !state.subscriptions || !state.subscriptions->holds(*sid)) {
    kLog.debug("GENA NOTIFY from {} ignored: SID {} is not one of our subscriptions", shown_peer(peer),
               sid ? debug_quote(sanitize_for_log(*sid, 128)) : std::string("missing"));
    return;
  }
  const auto update = gena::parse_notify(body);
  if (!update || !state.volume_sync) return;

  // One push per notification: a mute that comes with a volume carries that volume.
  std::optional<DriverPush> push;
  if (update->volume) {
    // Runs before the mute below, which reads its level from the same VolumeSync. A decision not
    // to apply leaves the push empty.
    const auto decision = state.volume_sync->on_speaker_volume(*update->volume);
    if (decision.apply) {
      const std::int32_t millibels = percent_to_millibels(decision.level);
      kLog.info("speaker -> windows: volume {} (mb={})", decision.level, millibels);
      push = DriverPush{millibels, false};
    }
  }
  bool mute_report = false;
  if (update->mute) {
    kLog.info("speaker -> driver: mute={}", *update->mute);
    // Replaces a volume push rather than adding to it: a volume with mute=true ends as one push
    // with muted and mute_report both true. With no known level, a volume push made above stays.
    if (auto with_level = speaker_mute_push(*state.volume_sync, *update->mute)) {
      push = with_level;
      mute_report = true;
    }
  }
  if (push && state.worker) state.worker->push_to_driver(push->level_millibels, push->muted, mute_report);
}

}  // namespace corvane
