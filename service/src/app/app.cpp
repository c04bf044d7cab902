/*
 * Holds the running application's shared state: the one active session, the persisted settings,
 * the status line, the privacy gate and the audio adjustments. The session, the status, the target
 * speaker and the stop queue have separate mutexes, so slow work on one does not block the others.
 * Sessions given to stop_session_later pass through a queue to a single thread, which stops and
 * destroys them in order and then reapplies the privacy gate. Service threads hold a reference to
 * App and are counted, which lets shutdown wait until they have let go of it.
 */
#include "app/app.hpp"

#include <algorithm>
#include <thread>

#include "base/panic.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/text.hpp"
#include "app/local_address.hpp"
#include "app/release_fetch.hpp"

namespace corvane {
namespace {
const log::Target kLog{"corvane::app"};

// The hint of an AirPlay row whose receiver is also in the list as a UPnP renderer.
constexpr std::string_view kHigherDelayHint =
    "This speaker also has a non-AirPlay (UPnP) entry in the list, which has lower latency. AirPlay buffers about "
    "1–2 seconds of audio, so it will be more out of sync with video. Prefer the plain entry unless you "
    "specifically need AirPlay.";

// The status line shows a message for this many whole seconds.
constexpr std::chrono::seconds kStatusShown{8};
// The steps in which service threads look at the shutdown flag.
constexpr std::chrono::milliseconds kShutdownPoll{250};
constexpr std::uint64_t kSecondsPerDay = 86400;

// One visitor of the session kinds from a lambda per kind.
template <class... Kinds>
struct ForEachKind : Kinds... {
  using Kinds::operator()...;
};

// Stops a session of any kind; `send_stop` false lets a UPnP session only cancel its subscription.
void stop_any(ActiveSession& session, bool send_stop) {
  // Ap2SessionPtr is itself a pointer, so its lambda calls through it; the other two kinds are
  // held in the variant directly. A new session kind without a lambda here fails to compile.
  std::visit(ForEachKind{[&](UpnpSession& upnp) { upnp.stop(send_stop); },
                         [](airplay::AirplaySession& ap) { ap.stop(); }, [](Ap2SessionPtr& ap2) { ap2->stop(); }},
             session);
}

// The gate admits the advertised address only when it is one of this PC's own.
std::optional<IpAddress> own_address(const std::string& advertise_ip) {
  // Text that does not parse and an address that cannot be bound both give nullopt, so the gate
  // then gets no own address from the configuration.
  auto ip = parse_ip_text(advertise_ip);
  if (!ip || !can_bind_ip(*ip)) return std::nullopt;
  return *ip;
}
}  // namespace

// Shared by App and its service threads rather than owned by App: a thread that drops the last App
// reference still needs the mutex and the condition variable afterwards to count itself out.
struct App::ServiceThreads {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
};

// Members initialise in the order of their declaration, not of this list. http_port_ reads config_
// and target_speaker_ reads settings_, so those two must be declared earlier, while stream_gate
// must be declared before config_, because it reads advertise_ip from the parameter that config_
// moves from.
App::App(AppConfig config, std::shared_ptr<RendererList> renderers,
         std::shared_ptr<airplay::AirplayDiscovery> airplay, UserConfig settings, Clock& clock)
    : AudioControls(config.silence_packets_threshold, config.no_silence_injection),
      started_at(clock.now()),
      web_ui_enabled(std::make_shared<std::atomic<bool>>(config.web)),
      stream_gate(StreamGate::create(settings.privacy_mode, own_address(config.advertise_ip), clock)),
      config_(std::move(config)),
      clock_(clock),
      http_port_(config_.bind.port),
      renderers_(std::move(renderers)),
      airplay_(std::move(airplay)),
      settings_(std::move(settings)),
      target_speaker_(settings_.last_speaker_id),
      service_threads_(std::make_shared<ServiceThreads>()) {
  // Started in the body, when the members it uses exist, since it may lock the queue at once.
  // Without this thread queued sessions would never be stopped, so a failed start panics.
  auto stopper = spawn_thread("corvane-session-stop", [this] { run_session_stops(); });
  if (!stopper) panic("spawning session stopper");
  stop_thread_ = std::move(*stopper);
  volume_worker_ = std::make_shared<VolumeWorker>([this] { return active_volume_control(); }, nullptr, volume_sync);
}

App::~App() {
  // The worker calls back into this object for the active volume control, so it is stopped before
  // the rest is taken down.
  volume_worker_->stop();
  {
    std::lock_guard lock(stops_mutex_);
    // Set under the mutex: otherwise the stop thread could test its condition, miss the change and
    // then sleep through the notification, and the join below would hang.
    stops_closed_ = true;
  }
  stops_changed_.notify_all();
  // Each stop is bounded by the speaker requests' own time-outs.
  stop_thread_.join();
}

void App::run_session_stops() {
  std::unique_lock lock(stops_mutex_);
  for (;;) {
    stops_changed_.wait(lock, [&] { return stops_closed_ || !stops_.empty(); });
    // Closing ends the wait too, but the thread leaves only when the queue is empty, so sessions
    // queued before destruction are still stopped.
    if (stops_.empty()) return;
    // Held in an optional so that reset() below can destroy the session at a chosen moment, before
    // the gate is reapplied and before the next job.
    std::optional<StopJob> job(std::move(stops_.front()));
    stops_.pop_front();
    // Set under the same lock as the pop: wait_for_session_stops would otherwise see an empty
    // queue and report completion while this session is still being stopped.
    stopping_session_ = true;
    // Stopping can wait on the speaker, so the lock is released and stop_session_later can go on
    // queueing without blocking its caller.
    lock.unlock();
    stop_any(job->session, job->send_stop);
    // The session (its subscription, its gate registration) goes before the next one; a
    // stream client that only its registration admitted is cut now that it has gone.
    job.reset();
    apply_privacy_gate();
    lock.lock();
    stopping_session_ = false;
    stops_changed_.notify_all();
  }
}

// Takes the session over and returns without waiting for its stop; the session is destroyed on the
// stop thread, not here.
void App::stop_session_later(ActiveSession session, bool send_stop) {
  {
    std::lock_guard lock(stops_mutex_);
    stops_.push_back(StopJob{std::move(session), send_stop});
  }
  stops_changed_.notify_all();
}

// True once the queue is empty and no job is in hand, false on time-out. It speaks for that moment
// only, as another stop may be queued right after.
bool App::wait_for_session_stops(std::chrono::milliseconds timeout) {
  std::unique_lock lock(stops_mutex_);
  return stops_changed_.wait_for(lock, timeout, [&] { return stops_.empty() && !stopping_session_; });
}

// Hands out a shared pointer, so the caller can use the control after the lock is released, even
// if the session is taken away meanwhile. Null without a session.
std::shared_ptr<SessionVolume> App::active_volume_control() {
  std::lock_guard lock(session_mutex_);
  if (!session_) return nullptr;
  return std::visit(ForEachKind{[](const UpnpSession& upnp) { return upnp.volume_control(); },
                                [](const airplay::AirplaySession& ap) -> std::shared_ptr<SessionVolume> {
                                  return ap.volume_control();
                                },
                                [](const Ap2SessionPtr& ap2) { return ap2->volume_control(); }},
                    *session_);
}

void App::set_speaker_volume(std::uint32_t level) {
  level = std::min<std::uint32_t>(level, 100);
  // The speaker's later report of this level then matches the known level: nothing is
  // pushed back to the computer.
  volume_sync->set_speaker_level(level);
  volume_worker_->set_speaker_volume(level, VolumeWorker::LevelOrigin::Slider);
}

// The object must be owned by a shared_ptr from the start: spawn_service_thread and
// check_for_updates_now call shared_from_this, which throws on an object without such an owner.
std::shared_ptr<App> App::create(AppConfig config, std::shared_ptr<RendererList> renderers,
                                 std::shared_ptr<airplay::AirplayDiscovery> airplay, Clock& clock) {
  return std::shared_ptr<App>(
      new App(std::move(config), std::move(renderers), std::move(airplay), UserConfig::load(), clock));
}

void App::save_settings(const UserConfig& settings) {
  // Without a config path nothing is written, and the settings last only as long as this process.
  if (auto path = config_path()) settings.save(*path);
}

void App::set_flag(bool UserConfig::*flag, bool on) {
  // exchange returns the old value, so the lambda reports true only for a real change: false to
  // true gives true, true to true gives false.
  update_settings([&](UserConfig& s) { return std::exchange(s.*flag, on) != on; });
}

std::optional<std::string> App::remembered_speaker() const {
  return read_settings([](const UserConfig& s) { return s.last_speaker_id; });
}

bool App::auto_reconnect_on_launch() const {
  return read_settings([](const UserConfig& s) { return s.auto_reconnect_on_launch; });
}

void App::set_auto_reconnect_on_launch(bool on) { set_flag(&UserConfig::auto_reconnect_on_launch, on); }

std::optional<std::string> App::airplay_password(const std::string& speaker_id) const {
  return read_settings([&](const UserConfig& s) -> std::optional<std::string> {
    const auto it = s.airplay_passwords.find(speaker_id);
    if (it == s.airplay_passwords.end()) return std::nullopt;
    return it->second;
  });
}

void App::set_airplay_password(const std::string& speaker_id, std::string_view password) {
  update_settings([&](UserConfig& s) {
    // An empty password removes the entry, so airplay_password later gives nullopt for this
    // speaker instead of an empty text.
    if (password.empty()) {
      s.airplay_passwords.erase(speaker_id);
    } else {
      s.airplay_passwords[speaker_id] = std::string(password);
    }
    return true;
  });
}

bool App::onboarding_dismissed() const {
  return read_settings([](const UserConfig& s) { return s.onboarding_dismissed; });
}

void App::dismiss_onboarding() { set_flag(&UserConfig::onboarding_dismissed, true); }

void App::show_onboarding_again() { set_flag(&UserConfig::onboarding_dismissed, false); }

bool App::forward_now_playing() const {
  return read_settings([](const UserConfig& s) { return s.forward_now_playing; });
}

void App::set_forward_now_playing(bool on) { set_flag(&UserConfig::forward_now_playing, on); }

bool App::auto_reconnect_on_drop() const {
  return read_settings([](const UserConfig& s) { return s.auto_reconnect_on_drop; });
}

void App::set_auto_reconnect_on_drop(bool on) { set_flag(&UserConfig::auto_reconnect_on_drop, on); }

bool App::always_minimise_to_tray() const {
  return read_settings([](const UserConfig& s) { return s.always_minimise_to_tray; });
}

void App::set_always_minimise_to_tray(bool on) { set_flag(&UserConfig::always_minimise_to_tray, on); }

void App::snooze_donation_prompt(std::uint64_t days) {
  // Example: at 1,700,000,000 a snooze of 7 days adds 604,800 and hides the prompt until
  // 1,700,604,800. The check below divides instead of multiplying, so the test itself cannot
  // overflow.
  const std::uint64_t now = clock_.unix_seconds();
  // So many days that the sum would wrap: hidden for as long as the clock can count.
  const std::uint64_t span = days > (UINT64_MAX - now) / kSecondsPerDay ? UINT64_MAX - now : days * kSecondsPerDay;
  update_settings([&](UserConfig& s) {
    s.donation_prompt_hidden_until = now + span;
    return true;
  });
}

bool App::donation_prompt_due() const {
  const auto [remembered, hidden_until] = read_settings([](const UserConfig& s) {
    return std::pair{s.last_speaker_id.has_value(), s.donation_prompt_hidden_until};
  });
  // Without a remembered speaker the prompt is not due, whatever the snooze says. Otherwise it is
  // due when no snooze was set, and again from the very second the snooze ends.
  if (!remembered) return false;
  return !hidden_until || clock_.unix_seconds() >= *hidden_until;
}

void App::set_privacy_mode(bool on) {
  bool changed = false;
  update_settings([&](UserConfig& s) {
    changed = s.privacy_mode != on;
    s.privacy_mode = on;
    return changed;
  });
  if (!changed) return;
  // The gate switches before any listener is cut: apply_privacy_gate takes its snapshot from the
  // gate and would return at once if privacy were still off there. Switching off needs no such
  // pass, since it excludes nobody.
  stream_gate->set_privacy(on);
  kLog.info("privacy mode {}", on ? "enabled" : "disabled");
  if (on) apply_privacy_gate();
}

Result<IpAddress> App::local_ip_for(const IpAddress& speaker) const {
  auto advertised = [&]() -> Result<IpAddress> {
    auto ip = parse_ip_text(config_.advertise_ip);
    if (!ip) return fail("bad advertise_ip {}: {}", debug_quote(config_.advertise_ip), ip.error());
    return ip;
  };
  if (config_.advertise_ip_explicit) return advertised();
  if (!config_.bind.ip.is_unspecified()) return config_.bind.ip;
  if (auto routed = route_probe(speaker)) return *routed;
  return advertised();
}

std::int64_t App::adjust_latency(std::int32_t ms) {
  // Computed in 64 bits, so no input overflows the product: +250 ms gives 11,025 frames, and -15
  // ms gives -661, as division truncates toward zero.
  const std::int64_t frames = static_cast<std::int64_t>(ms) * 44100 / 1000;
  // fetch_add returns the total before the addition, so frames is added once more to get this
  // call's own result. A separate load could already include another thread's change.
  const std::int64_t pending = pending_adjust_frames.fetch_add(frames, std::memory_order_seq_cst) + frames;
  kLog.info("latency adjust: {:+} ms ({:+} frames) → pending {} frames ({} ms)", ms, frames, pending, pending / 44);
  return pending;
}

void App::set_audio_tunables(std::uint64_t pace_ms, std::int32_t ppm, std::uint32_t step_frames) {
  // Out-of-range values are pulled to the nearest limit, not refused: a pace of 0 becomes 1, and
  // 20,000 ppm becomes 10,000. The three stores are independent and relaxed, so a reader may
  // briefly see a mix of old and new values.
  silence_pace_ms.store(std::clamp<std::uint64_t>(pace_ms, 1, 1000), std::memory_order_relaxed);
  rate_fudge_ppm.store(std::clamp(ppm, -10000, 10000), std::memory_order_relaxed);
  latency_adjust_step_frames.store(std::clamp<std::uint32_t>(step_frames, 1, 4096), std::memory_order_relaxed);
}

void App::apply_privacy_gate() {
  // The mode and the peer rule come from one snapshot, so a change of the gate halfway through
  // cannot pair the old mode with the new rule.
  const GateSnapshot snapshot = stream_gate->snapshot();
  if (!snapshot.privacy) return;
  if (const std::size_t removed = broadcaster->retain_peers(snapshot.peer_rule()); removed > 0) {
    kLog.info("privacy mode: disconnected {} stream listener(s) no longer allowed", removed);
  }
}

// The result says whether the peer may listen. A refused peer gets false whether or not a status
// message is shown for it.
bool App::note_privacy_refusal(const IpAddress& peer) {
  if (stream_gate->is_allowed(peer)) return true;
  // The gate reports each refused client once a minute at most.
  if (!stream_gate->should_notify_refusal(peer)) return false;
  // known_speaker_name compares against canonical addresses without converting its argument, so
  // the peer must be in that form already or a known speaker could go unrecognised.
  const IpAddress canonical = canonical_ip(peer);
  const std::string address = canonical.to_string();
  const std::optional<std::string> name = known_speaker_name(canonical);
  set_status(fmt::format("Privacy mode refused a connection to the audio stream from {}. Turn privacy mode off "
                         "(Advanced) to let that device listen.",
                         name ? fmt::format("{} ({})", *name, address) : address));
  return false;
}

std::optional<std::string> App::known_speaker_name(const IpAddress& peer) const {
  // Renderers are searched before AirPlay devices, so a speaker in both lists is named by its
  // renderer entry. all_ips is compared, not just the main address, and either list may be absent.
  if (renderers_) {
    for (const auto& renderer : renderers_->snapshot()) {
      for (const auto& ip : renderer.all_ips()) {
        if (canonical_ip(ip) == peer) return sanitize_for_log(renderer.friendly_name, 120);
      }
    }
  }
  if (airplay_) {
    for (const auto& device : airplay_->list()) {
      if (canonical_ip(device.address) == peer) return sanitize_for_log(device.name, 120);
    }
  }
  return std::nullopt;
}

void App::set_status(std::string text) {
  // Messages often carry names and errors from the network.
  kLog.warn("{}", sanitize_for_log(text, text.size()));
  const Clock::Instant now = clock_.now();
  std::lock_guard lock(status_mutex_);
  // Replaces any earlier message and restarts the display time, even when the text is the same.
  status_.emplace(std::move(text), now);
}

std::optional<std::string> App::status_message() const {
  const Clock::Instant now = clock_.now();
  std::lock_guard lock(status_mutex_);
  if (!status_) return std::nullopt;
  // Another thread can set a message between the clock reading above and the lock, which would
  // make the difference negative; such a message counts as brand new.
  const Clock::Duration elapsed = std::max(now - status_->second, Clock::Duration::zero());
  // Whole seconds are compared: after 7.9 s the age floors to 7 and the message still shows, at
  // 8.0 s it is gone. The expired text stays stored until it is replaced or cleared.
  if (std::chrono::floor<std::chrono::seconds>(elapsed) >= kStatusShown) return std::nullopt;
  return status_->first;
}

void App::clear_status() {
  std::lock_guard lock(status_mutex_);
  status_.reset();
}

std::optional<std::string> App::target_speaker() const {
  std::lock_guard lock(target_speaker_mutex_);
  return target_speaker_;
}

void App::set_target_speaker(std::optional<std::string> speaker_id) {
  std::lock_guard lock(target_speaker_mutex_);
  target_speaker_ = std::move(speaker_id);
}

std::optional<std::string> App::connecting_to() const {
  std::lock_guard lock(connecting_mutex_);
  return connecting_;
}

void App::rename_endpoint(std::optional<std::string_view> speaker_display_name) {
  endpoint_renamer_.rename(speaker_display_name);
}

bool App::wait_for_endpoint_rename(std::chrono::milliseconds timeout) { return endpoint_renamer_.wait_idle(timeout); }

// A failed start is deliberately ignored: the application runs on without automatic checks, and
// check_for_updates_now does not depend on this thread.
void App::spawn_update_scheduler() {
  (void)spawn_service_thread("corvane-update-check", [](const std::shared_ptr<App>& self) {
    update::run_update_scheduler(
        self->shutdown, self->clock(), [&] { return self->update_check_due(); },
        [&] { self->run_update_check(false); });
  });
}

void App::spawn_now_playing(NowPlayingReader read) {
  (void)spawn_service_thread("corvane-now-playing", [read = std::move(read)](const std::shared_ptr<App>& self) {
    // The captured reference to App stays valid because spawn_service_thread holds self until this
    // body has returned, by which time the forwarder is destroyed.
    NowPlayingForwarder forwarder(read, [&app = *self] { return app.now_playing_target(); });
    run_now_playing(forwarder, self->shutdown, self->clock());
  });
}

bool App::update_check_due() const {
  // The clock reads a time before 1970 as 0; the rule tells no day from such a clock.
  const std::uint64_t unix = clock_.unix_seconds();
  const std::int64_t now = unix == 0 ? -1 : static_cast<std::int64_t>(unix);
  return read_settings([&](const UserConfig& s) { return update::update_check_due(s, now); });
}

// Blocks its caller for the whole check, the fetch included, so both callers in this file run it
// on a background thread. The callbacks give the update code access to settings and clock without
// it knowing App.
void App::run_update_check(bool manual) {
  update::run_update_check(
      manual, update_check,
      {.enabled = [this] { return check_for_updates(); },
       .record =
           [this](const std::function<void(UserConfig&)>& change) {
             update_settings([&](UserConfig& s) {
               change(s);
               return true;
             });
           },
       .fetch = [] { return update::fetch_latest_release(); },
       .now = [this] { return static_cast<std::int64_t>(clock_.unix_seconds()); }});
}

void App::check_for_updates_now() {
  // The check is claimed before the thread exists, so a second request during a running check ends
  // here instead of starting another. If the thread cannot start, the claim is given back below,
  // or it would block later checks.
  if (!update_check.try_begin()) return;
  // The captured reference keeps App alive during the check. This thread is not counted in
  // service_threads_, so wait_for_service_threads does not wait for it.
  auto started = spawn_detached("corvane-update-check-manual", [self = shared_from_this()] { self->run_update_check(true); });
  if (!started) update_check.cancel();
}

std::optional<update::LatestRelease> App::update_banner() const {
  const auto now = static_cast<std::int64_t>(clock_.unix_seconds());
  return read_settings([&](const UserConfig& s) {
    return update::update_banner(s, update::kOwnVersion, now, update::built_in_release_endpoint());
  });
}

void App::skip_update(std::string tag) {
  update_settings([&](UserConfig& s) {
    // The tag is moved out, so this lambda must run no more than once per call.
    s.update_skipped_tag = std::move(tag);
    return true;
  });
}

void App::snooze_update_banner(std::uint64_t days) {
  const std::uint64_t until = update::snooze_end(static_cast<std::int64_t>(clock_.unix_seconds()), days);
  update_settings([&](UserConfig& s) {
    s.update_banner_hidden_until = until;
    return true;
  });
}

bool App::check_for_updates() const {
  return read_settings([](const UserConfig& s) { return s.check_for_updates; });
}

void App::set_check_for_updates(bool on) { set_flag(&UserConfig::check_for_updates, on); }

std::optional<NowPlayingSend> App::now_playing_target() {
  // The setting is tested first, so nothing touches the session while forwarding is off. Beyond
  // that only an AirplaySession yields a sender; a UPnP session, an AirPlay 2 session and no
  // session all give nullopt.
  if (!forward_now_playing()) return std::nullopt;
  return with_session([](std::optional<ActiveSession>& session) -> std::optional<NowPlayingSend> {
    const auto* airplay1 = session ? std::get_if<airplay::AirplaySession>(&*session) : nullptr;
    if (!airplay1) return std::nullopt;
    return airplay1_now_playing_sender(airplay1->connection(), airplay1->rtptime());
  });
}

Result<void> App::spawn_service_thread(std::string name, std::function<void(const std::shared_ptr<App>&)> body) {
  const std::shared_ptr<ServiceThreads> threads = service_threads_;
  {
    std::lock_guard lock(threads->mutex);
    // Counted before the start: a wait that begins before the new thread first runs must not see
    // zero and let the caller go on.
    ++threads->running;
  }
  auto started = spawn_detached(std::move(name), [self = shared_from_this(), threads, body = std::move(body)]() mutable {
    body(self);
    // The reference goes before the count does: once the count says so, App may go.
    self.reset();
    std::lock_guard lock(threads->mutex);
    --threads->running;
    threads->ended.notify_all();
  });
  // The body never ran, so nobody else will lower the count; left as it is,
  // wait_for_service_threads would run into its time-out on every call.
  if (!started) {
    std::lock_guard lock(threads->mutex);
    --threads->running;
    threads->ended.notify_all();
  }
  return started;
}

bool App::sleep_unless_shutdown(Clock::Duration span) { return sleep_unless_stopped(clock_, span, kShutdownPoll, shutdown); }

// Waits for the count, not for the threads themselves: at zero each body has returned and dropped
// its App reference, though a thread may still be on its last instructions. False on time-out.
bool App::wait_for_service_threads(std::chrono::milliseconds timeout) {
  std::unique_lock lock(service_threads_->mutex);
  return service_threads_->ended.wait_for(lock, timeout, [&] { return service_threads_->running == 0; });
}

// Moves ownership out under the lock, so the caller can stop the session without holding
// session_mutex_. exchange also leaves the member empty, whereas a plain move would leave it
// engaged with a moved-from session, and has_session would still say true.
std::optional<ActiveSession> App::take_session() {
  std::lock_guard lock(session_mutex_);
  return std::exchange(session_, std::nullopt);
}

// This and the next three functions take no lock: the caller must keep the session from changing
// meanwhile, as App's methods do by holding session_mutex_.
std::string session_speaker_id(const ActiveSession& session) {
  return std::visit(ForEachKind{[](const UpnpSession& upnp) { return upnp.renderer().id(); },
                                [](const airplay::AirplaySession& ap) { return ap.device().speaker_id(); },
                                [](const Ap2SessionPtr& ap2) { return ap2->device().speaker_id(); }},
                    session);
}

std::string session_display_name(const ActiveSession& session) {
  return std::visit(ForEachKind{[](const UpnpSession& upnp) { return upnp.renderer().display_name(); },
                                [](const airplay::AirplaySession& ap) { return ap.device().name; },
                                [](const Ap2SessionPtr& ap2) { return ap2->device().name; }},
                    session);
}

IpAddress session_speaker_address(const ActiveSession& session) {
  return std::visit(ForEachKind{[](const UpnpSession& upnp) { return upnp.renderer().ip; },
                                [](const airplay::AirplaySession& ap) { return ap.device().address; },
                                [](const Ap2SessionPtr& ap2) { return ap2->device().address; }},
                    session);
}

bool session_is_dead_for(const ActiveSession& session, std::string_view speaker_id) {
  // A UPnP session counts as alive here whatever its state, so only the two AirPlay kinds can give
  // true, and then only when the id is that of the speaker asked about.
  const bool dead = std::visit(ForEachKind{[](const UpnpSession&) { return false; },
                                           [](const airplay::AirplaySession& ap) { return ap.dead(); },
                                           [](const Ap2SessionPtr& ap2) { return ap2->dead(); }},
                               session);
  return dead && session_speaker_id(session) == speaker_id;
}

// Stops on the calling thread and returns when that is done, unlike stop_session_later. The
// session is owned by the parameter and destroyed at the end of the call.
void App::stop_session(ActiveSession session) { stop_any(session, true); }

std::optional<std::pair<std::uint64_t, std::uint64_t>> App::resend_stats() const {
  std::lock_guard lock(session_mutex_);
  if (!session_) return std::nullopt;
  if (const auto* ap2 = std::get_if<Ap2SessionPtr>(&*session_)) {
    // Requests received come first, packets re-sent second. The two atomics are read one after the
    // other, so the pair may straddle an update.
    return std::pair{(*ap2)->resend_stats().requests.load(), (*ap2)->resend_stats().resent.load()};
  }
  const auto* ap = std::get_if<airplay::AirplaySession>(&*session_);
  // A UPnP session ends here, as does an AirPlay session that keeps no resend counters; callers
  // thus see no statistics rather than zeros.
  if (!ap || !ap->resend_stats()) return std::nullopt;
  return std::pair{ap->resend_stats()->requests.load(), ap->resend_stats()->resent.load()};
}

std::optional<std::string> App::active_speaker_id() const {
  std::lock_guard lock(session_mutex_);
  if (!session_) return std::nullopt;
  return session_speaker_id(*session_);
}

bool App::has_session() const {
  std::lock_guard lock(session_mutex_);
  return session_.has_value();
}

std::optional<SessionInfo> App::session_info() const {
  std::lock_guard lock(session_mutex_);
  if (!session_) return std::nullopt;
  // Name and address are copied under one lock, so they belong to the same session even if another
  // thread replaces it right after.
  return SessionInfo{session_display_name(*session_), session_speaker_address(*session_)};
}

std::vector<SpeakerEntry> speaker_rows(const std::vector<Renderer>& renderers,
                                       const std::vector<airplay::AirplayDevice>& airplay,
                                       const std::optional<std::string>& active) {
  // Built on every frame the window draws the list: one text per field, no formatting pass.
  std::vector<SpeakerEntry> rows;
  rows.reserve(renderers.size() + airplay.size());
  // Only the renderers' own addresses count, not their group members'. Two addresses are
  // equal exactly when their texts are.
  std::vector<IpAddress> upnp_ips;
  upnp_ips.reserve(renderers.size());
  for (const Renderer& renderer : renderers) {
    SpeakerEntry row;
    row.id = renderer.id();
    row.active = active && row.id == *active;
    row.ip = renderer.ip.to_string();
    upnp_ips.push_back(renderer.ip);
    if (!renderer.group_member_names.empty()) {
      // A group in zone "Kitchen" with the member "Bath" gives "Sonos group: Kitchen + Bath";
      // without a zone name the renderer's friendly name stands in.
      std::string hint = "Sonos group: " + renderer.zone_name.value_or(renderer.friendly_name);
      for (const auto& member : renderer.group_member_names) hint.append(" + ").append(member);
      row.hint = std::move(hint);
    }
    row.label = renderer.display_name();
    rows.push_back(std::move(row));
  }
  // The binary search below needs sorted input. The rows are already built, so reordering the
  // addresses does not affect them.
  std::ranges::sort(upnp_ips);
  for (const airplay::AirplayDevice& device : airplay) {
    SpeakerEntry row;
    row.id = device.speaker_id();
    row.active = active && row.id == *active;
    row.ip = device.address.to_string();
    const bool also_upnp = std::ranges::binary_search(upnp_ips, device.address);
    row.label = sanitize_for_log(device.name, 120);
    const auto protocol = device.protocol();
    if (!protocol) {
      // A device with no usable protocol stays in the list, so the user sees why it cannot be
      // chosen; a password is given as the reason when the device has that flag.
      row.label.append(device.pw ? " (AirPlay, password-protected)" : " (AirPlay, unsupported)");
    } else {
      // The suffix is built piece by piece: an AirPlay 2 device "Den" that is also a renderer and
      // has a password reads "Den (AirPlay 2, higher delay, password)".
      row.label.append(*protocol == airplay::AirplayProtocol::AirPlay2 ? " (AirPlay 2" : " (AirPlay");
      if (also_upnp) row.label.append(", higher delay");
      if (device.pw) row.label.append(", password");
      row.label.push_back(')');
      if (also_upnp) row.hint = std::string(kHigherDelayHint);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::pair<std::vector<SpeakerEntry>, std::optional<std::string>> App::speaker_list() const {
  // Read once, before the lists are fetched: session_mutex_ is free again while the rows are
  // built, and the id returned is the very one the active row was marked with.
  const std::optional<std::string> active = active_speaker_id();
  std::vector<SpeakerEntry> rows = speaker_rows(renderers_ ? renderers_->snapshot() : std::vector<Renderer>{},
                                                airplay_ ? airplay_->list() : std::vector<airplay::AirplayDevice>{},
                                                active);
  // Bytewise, so upper case sorts first and no locale is involved; equal labels keep
  // their discovery order (renderers before AirPlay devices).
  std::ranges::stable_sort(rows, {}, &SpeakerEntry::label);
  return {std::move(rows), active};
}

sonos::FindRenderer find_known_renderer(std::shared_ptr<RendererList> renderers) {
  // The returned function shares ownership of the list, so it can be kept and called after this
  // call's arguments are gone. With a null list it finds nothing.
  return [renderers = std::move(renderers)](std::string_view key) -> std::optional<Renderer> {
    if (!renderers) return std::nullopt;
    return renderers->find(key);
  };
}

}  // namespace corvane
