// The app/ folder: the controller core (this file), the command line (cli), start-up
// diagnostics and the panic handler (diagnostics), the local address choice (local_address),
// the ways to reach an AirPlay receiver (airplay_attempts), the volume worker (volume_worker),
// the driver-event consumer with the GENA callback (volume_events), the release check
// (semver, update_check, release_fetch) and now-playing forwarding (now_playing). The
// program's entry and start-up order is beside this folder, in src/main.cpp.
//
// The application controller: the one shared object that the program's entry, the HTTP
// callbacks, the audio loop (as its AudioControls), the driver-event consumer and the front
// ends all hold.
//
// Values read on hot paths are public atomics read without locks; everything else that
// several threads touch sits behind its own mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "airplay/ap2/ap2_session.hpp"
#include "airplay/discovery.hpp"
#include "airplay/session.hpp"
#include "audio/audio_controls.hpp"
#include "upnp/gena.hpp"
#include "upnp/renderer.hpp"
#include "upnp/sonos.hpp"
#include "http/http_server.hpp"
#include "http/stream_gate.hpp"
#include "upnp/upnp_session.hpp"
#include "settings/user_config.hpp"
#include "volume/session_volume.hpp"
#include "volume/volume_sync.hpp"
#include "app/endpoint_name.hpp"
#include "app/now_playing.hpp"
#include "app/pending_pairing.hpp"
#include "app/pin_pairing.hpp"
#include "app/update_check.hpp"
#include "app/volume_worker.hpp"

namespace corvane {

// The start-up values that main hands to App::create.
struct AppConfig {
  std::string advertise_ip;
  SocketAddress bind;
  std::uint32_t initial_buffer_ms = 50;
  std::uint32_t silence_packets_threshold = 50;
  bool advertise_ip_explicit = false;
  bool no_silence_injection = false;
  bool no_discovery = false;
  bool web = false;
  std::optional<Ipv4Address> discovery_ip;
};

// The session with the active speaker. Its kinds: a UPnP renderer, an AirPlay 1 receiver,
// an AirPlay 2 receiver (never null in the slot).
using Ap2SessionPtr = std::unique_ptr<ap2::Ap2Session>;
using ActiveSession = std::variant<UpnpSession, airplay::AirplaySession, Ap2SessionPtr>;

// The speaker id of a session: the renderer's id, or "airplay:" and the receiver's id.
std::string session_speaker_id(const ActiveSession& session);
// The name a session's speaker is shown by: the renderer's display name, or the receiver's
// name as it announces itself.
std::string session_display_name(const ActiveSession& session);
// The address of a session's speaker: the renderer's, or the receiver's.
IpAddress session_speaker_address(const ActiveSession& session);
// An AirPlay session that has failed on its own (its dead flag) with this speaker id: what
// the reconnect watchdog looks for. UPnP sessions are never dead.
bool session_is_dead_for(const ActiveSession& session, std::string_view speaker_id);

// What the window and the tray show of the active speaker.
struct SessionInfo {
  std::string display_name;
  IpAddress address;
};

// What a user-triggered operation gives a front end: nothing, or a message to show.
using OperationResult = std::expected<void, std::string>;

// The rows of the merged speaker list, before sorting: a row per renderer (in the list's
// order), then a row per AirPlay device (in discovery order) whose label tells how it will
// be reached; `active` marks the row of that id. AirPlay names are escaped and capped.
std::vector<SpeakerEntry> speaker_rows(const std::vector<Renderer>& renderers,
                                       const std::vector<airplay::AirplayDevice>& airplay,
                                       const std::optional<std::string>& active);

// The find operation that the Sonos coordinator check gets: a copy of the renderer of the
// shared list whose UDN or address text equals the key.
sonos::FindRenderer find_known_renderer(std::shared_ptr<RendererList> renderers);

class App : public AudioControls, public std::enable_shared_from_this<App> {
 public:
  // Loads the settings (UserConfig::load) and builds the controller; never fails.
  // `renderers` is the list that SSDP discovery fills, `airplay` the receivers that mDNS
  // finds; each is none with its discovery off. `clock` gives every time the controller
  // measures or stores (status line, snoozes, service threads) and must outlive it.
  static std::shared_ptr<App> create(AppConfig config, std::shared_ptr<RendererList> renderers = nullptr,
                                     std::shared_ptr<airplay::AirplayDiscovery> airplay = nullptr,
                                     Clock& clock = Clock::system());

  const AppConfig& config() const { return config_; }
  const std::shared_ptr<RendererList>& renderers() const { return renderers_; }
  const std::shared_ptr<airplay::AirplayDiscovery>& airplay() const { return airplay_; }

  Clock& clock() const { return clock_; }

  // Reads the settings under their lock: `read(const UserConfig&)`. Never waits for a save
  // in progress (the file is written from a copy, outside this lock).
  template <class Read>
  auto read_settings(Read&& read) const {
    std::lock_guard lock(settings_mutex_);
    return read(static_cast<const UserConfig&>(settings_));
  }
  // Changes the settings under their lock and, when `change(UserConfig&)` returns true,
  // saves them to config.json (when the environment names a folder for it). Saves go one
  // at a time, each with the record as it was right after its own change.
  template <class Change>
  void update_settings(Change&& change) {
    std::lock_guard saving(save_mutex_);
    std::optional<UserConfig> changed;
    {
      std::lock_guard lock(settings_mutex_);
      if (!change(settings_)) return;
      changed.emplace(settings_);
    }
    save_settings(*changed);
  }

  // Preferences. Each reads or changes one settings key; a boolean is saved only when it
  // changes, a password and a snooze every time.
  // The saved last speaker, if any.
  std::optional<std::string> remembered_speaker() const;
  // Whether start-up reconnects to the saved speaker.
  bool auto_reconnect_on_launch() const;
  void set_auto_reconnect_on_launch(bool on);
  // The AirPlay password stored under exactly this speaker id.
  std::optional<std::string> airplay_password(const std::string& speaker_id) const;
  // Stores (or, empty, removes) the password of this speaker id.
  void set_airplay_password(const std::string& speaker_id, std::string_view password);
  // The getting-started guide: hidden by the user, or shown again.
  bool onboarding_dismissed() const;
  void dismiss_onboarding();
  void show_onboarding_again();
  // Forward the computer's now-playing title to AirPlay 1 speakers.
  bool forward_now_playing() const;
  void set_forward_now_playing(bool on);
  // The reconnect watchdog may reconnect a dropped AirPlay session.
  bool auto_reconnect_on_drop() const;
  void set_auto_reconnect_on_drop(bool on);
  // Closing the window hides it to the notification area without asking.
  bool always_minimise_to_tray() const;
  void set_always_minimise_to_tray(bool on);
  // Hides the donation prompt for `days` days from now.
  void snooze_donation_prompt(std::uint64_t days);
  // Due once a speaker has been remembered, unless snoozed until a time still to come.
  bool donation_prompt_due() const;

  // Stores and saves the privacy setting, sets the gate's flag and, when turning it on,
  // cuts the stream clients it no longer admits. Nothing happens for the stored value.
  void set_privacy_mode(bool on);

  // The local address to put into a speaker's stream and callback URLs: the advertised
  // address when given on the command line, else a specific bind address, else the local
  // address of the route towards the speaker, else the advertised address.
  Result<IpAddress> local_ip_for(const IpAddress& speaker) const;

  // Prunes stream clients that the gate no longer admits (only while privacy mode is on).
  void apply_privacy_gate();

  // The stream-access check of the HTTP server: true when the gate admits the peer; a
  // refusal is shown as a status notice (at most once a minute per peer) that names the
  // speaker at that address, "{name} ({address})", or the bare address.
  bool note_privacy_refusal(const IpAddress& peer);

  // The status line every front end shows. `set_status` logs the message at warn (target
  // corvane::app, control characters escaped) and stores it with the time it was set;
  // `status_message` returns it while fewer than 8 whole seconds have passed (a time set
  // after now counts as just set) and keeps an expired one stored, hidden, until it is
  // replaced or cleared.
  void set_status(std::string text);
  std::optional<std::string> status_message() const;
  void clear_status();
  // The same as status_message, for callers written before it.
  std::optional<std::string> status() const { return status_message(); }

  // Runs `use(std::optional<ActiveSession>&)` with the session slot locked, so that a
  // session's volume and mute operations never overlap a session change.
  template <class Use>
  auto with_session(Use&& use) {
    std::lock_guard lock(session_mutex_);
    return use(session_);
  }

  // Starts streaming to the speaker with this id in place of the active session, on the
  // caller's thread; refused while a PIN pairing for it waits. The active session of the
  // same speaker is stopped first (a receiver may take one session at a time, and a
  // renderer's old Stop must not end the new stream). For a UPnP renderer: redirects a
  // Sonos group member to its coordinator, admits the speaker at the stream gate, starts
  // the session and reads the new speaker's volume on a thread of its own. For an AirPlay
  // receiver ("airplay:" ids): tries the ways to reach it in the order of
  // `airplay_attempts` until one starts: AirPlay 1 with the stored password, AirPlay 2 with
  // the stored pairing (pair-verify) or transient pairing. A stored pairing the receiver
  // rejects is removed from the settings. Once the new session runs, the old one (another
  // speaker's) stops in the background, and the speaker becomes the target, streaming is
  // on, the speaker is saved as the last one and the endpoint named after it. The error is
  // a message to show; a receiver that wants PIN pairing gets the text that tells the user
  // how, and a `user_initiated` selection (the window's, where the PIN can be entered)
  // starts the PIN pairing.
  OperationResult select(const std::string& speaker_id, bool user_initiated);
  // The same on the thread `corvane-connect`, returning at once: refused while a connect
  // (or a pairing) is in flight ("Still connecting to {} — give it a moment." on the status
  // line for a user's request, a debug line otherwise); a failure shows "Couldn't connect to
  // speaker: {}". `connecting_to` names the speaker meanwhile.
  void select_async(const std::string& speaker_id, bool user_initiated);
  // The start-up selection of the saved speaker in window mode: as `select_async`, but a
  // failure is the start-up warning "starting initial session failed: {}".
  void select_saved_at_start(const std::string& speaker_id);

  // The streaming switch. On: selects the target speaker again (on the caller's thread),
  // and its error is the result; off: stops the active session in the background. Nothing
  // happens when the switch already has that value.
  OperationResult set_streaming(bool enabled);
  // Stops the active session in the background, switches streaming off, forgets the
  // remembered speaker (the getting-started guide shows again) and gives the endpoint
  // back its plain name.
  void forget();
  // Whether a session is in the slot (also a dead one the watchdog has not replaced).
  bool has_session() const;
  // The active speaker's display name and address.
  std::optional<SessionInfo> session_info() const;

  // PIN pairing. The window polls `pending_pairing`, which names the receiver once it
  // shows its PIN, and hands the PIN over with `submit_pairing_pin` (none: the user
  // cancelled the prompt); true when the pairing thread got it. A PIN submitted before
  // the prompt is up, or a second time, is dropped (false).
  std::optional<PairingPrompt> pending_pairing() const;
  bool submit_pairing_pin(std::optional<std::string_view> pin);
  // Ends the pending pairing, if any; a pairing thread still waiting for the PIN sees the
  // wait end.
  void clear_pending_pairing();
  // Stores (and saves) a pairing under this speaker id, replacing one stored before.
  void store_pairing(const std::string& speaker_id, PairingCredentials credentials);
  // This installation's pairing identity, made once and kept in the settings.
  ap2::ControllerIdentity controller_identity();

  // One SSDP search now, on the thread `corvane-rescan` (one at a time): the renderer list,
  // `last_scan_found` and `last_scan_unix` follow it; failures go to the status line.
  void trigger_rescan();

  // The active AirPlay session's retransmission counters (requests received, packets
  // resent); none for a UPnP session or an empty slot.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> resend_stats() const;

  // Restarts the active speaker's playback: for UPnP Stop, 100 ms, Play; for AirPlay a new
  // session in place of the old one. Errors "no active speaker" and "play failed: {chain}".
  OperationResult resync();

  // Takes the active session out of the slot (the slot is then empty).
  std::optional<ActiveSession> take_session();
  // Stops a session taken out of the slot: for UPnP, unsubscribe and Stop; for AirPlay,
  // join its workers and send TEARDOWN. Waits for the speaker, which may take many seconds
  // when it does not answer.
  void stop_session(ActiveSession session);
  // Stops it on the thread `corvane-session-stop` and returns at once; with `send_stop`
  // false a UPnP session only cancels its subscription (its renderer plays the new one).
  void stop_session_later(ActiveSession session, bool send_stop = true);
  // Waits until every session handed to stop_session_later has stopped; false when
  // `timeout` passed first.
  bool wait_for_session_stops(std::chrono::milliseconds timeout);

  // The active session's volume control, none without a session.
  std::shared_ptr<SessionVolume> active_volume_control();
  // The window's volume slider: the level (at most 100) becomes the speaker's known level
  // and goes to the active session's speaker on the volume worker, whose latest-value slot
  // sends the newest level once the request in flight is done. A failure is logged "set
  // speaker volume to {level} failed: {chain}"; without a session nothing is sent.
  void set_speaker_volume(std::uint32_t level);
  // The one worker that carries volume and mute between the computer and the speaker.
  const std::shared_ptr<VolumeWorker>& volume_worker() const { return volume_worker_; }

  // The speaker id of the active session, if any.
  std::optional<std::string> active_speaker_id() const;

  // Every speaker the program can stream to, sorted by label, and the active speaker's id.
  std::pair<std::vector<SpeakerEntry>, std::optional<std::string>> speaker_list() const;

  // The port speakers fetch the stream from and send notifications to: the bind port, or
  // the one the HTTP server was given when that was 0.
  void set_http_port(std::uint16_t port) { http_port_.store(port); }
  std::uint16_t http_port() const { return http_port_.load(); }

  // Latency trim from a front end: ms × 44100 ÷ 1000 frames (truncated toward zero) are
  // added to the pending counter; returns the new pending count.
  std::int64_t adjust_latency(std::int32_t ms);

  // Stores the audio-loop tunables, clamped: pace 1..1000 ms, ppm −10000..10000,
  // step 1..4096 frames.
  void set_audio_tunables(std::uint64_t silence_pace_ms, std::int32_t rate_fudge_ppm,
                          std::uint32_t latency_adjust_step_frames);

  // Names the driver's endpoint after this speaker ("Corvane → {name}"), or gives it back
  // its plain name without one, on the rename worker; returns at once. The install step
  // of a selection calls it with the new speaker's display name, forgetting the speaker
  // without one.
  void rename_endpoint(std::optional<std::string_view> speaker_display_name);
  // Waits until the renames asked for are done; false when `timeout` passed first.
  bool wait_for_endpoint_rename(std::chrono::milliseconds timeout);

  // The controller's service threads for the whole run, which start-up starts once each
  // after the HTTP server: the reconnect watchdog, the daily release check and the
  // now-playing reader. A thread that cannot start is left out.
  // The watchdog (`corvane-reconnect-watchdog`) looks every second for a dead AirPlay
  // session and, while `auto_reconnect_on_drop` and streaming are on, reconnects it after
  // 5 s; a receiver still away is tried again as soon as its record is back in discovery,
  // else every 10 s, for 10 minutes.
  void spawn_reconnect_watchdog();
  // `corvane-update-check`: the first turn 20 s after start, then one an hour; a turn
  // checks when update_check_due says so.
  void spawn_update_scheduler();
  // `corvane-now-playing`: every 2 s, what `read` says plays goes to the speaker of
  // now_playing_target, once for each change. `read` is called on that thread only (it
  // comes from the desktop layer, whose D-Bus connection is the thread's own).
  void spawn_now_playing(NowPlayingReader read);
  // Starts the thread `name` running `body` with a reference to App of its own, which it
  // gives back as the body returns. The body must return once `shutdown` is set
  // (sleep_unless_shutdown paces it), so that App can go. Fails only when the system has no
  // thread to give.
  Result<void> spawn_service_thread(std::string name, std::function<void(const std::shared_ptr<App>&)> body);
  // Sleeps `span` on App's clock in steps of at most 250 ms; false as soon as `shutdown`
  // is seen (then at once), true when the span has passed.
  bool sleep_unless_shutdown(Clock::Duration span);
  // Once `shutdown` is set: waits until every service thread has given back its reference;
  // false when `timeout` passed first.
  bool wait_for_service_threads(std::chrono::milliseconds timeout);

  // The release check (log target corvane::app; the HTTPS request runs with no lock held).
  // The last result with its finish time, and whether a check runs.
  update::UpdateCheckSlot::Snapshot update_status() const { return update_check.snapshot(); }
  // Whether the scheduler's turn checks: `check_for_updates` on, and a day since the last
  // check (or none yet), on App's clock.
  bool update_check_due() const;
  // One check on this thread: asks the release service (the environment's test endpoint
  // when it names one), stores the outcome and what was seen. An automatic one (`manual`
  // false) does nothing once `check_for_updates` is off.
  void run_update_check(bool manual);
  // The user's check: on `corvane-update-check-manual`, unless a check runs already.
  void check_for_updates_now();
  // What the update banner shows, from the settings: a newer release, not skipped, not
  // snoozed.
  std::optional<update::LatestRelease> update_banner() const;
  // Hides the banner for this release (its whole tag); saved every time.
  void skip_update(std::string tag);
  // Hides the banner for `days` days from now; saved every time.
  void snooze_update_banner(std::uint64_t days);
  // The daily check's preference (saved only when it changes). Turning it on starts no
  // check: the scheduler sees it at its next turn.
  bool check_for_updates() const;
  void set_check_for_updates(bool on);

  // Now playing: this cycle's speaker, the active AirPlay 1 session's sender while
  // `forward_now_playing` is on; none for an empty slot, a UPnP or an AirPlay 2 session.
  // The sender holds the session's connection, so the send runs with no lock of App held.
  std::optional<NowPlayingSend> now_playing_target();

  // The speaker a reconnect goes to (`set_streaming` on, the watchdog): the saved speaker
  // at first, then the one each selection installs. Taken alone.
  std::optional<std::string> target_speaker() const;
  void set_target_speaker(std::optional<std::string> speaker_id);
  // The display name of the speaker a connect (or a pairing) is in flight for. The slot may
  // be held while the renderer list, the AirPlay receivers or the status line are locked,
  // never the other way round: `use(std::optional<std::string>&)`.
  std::optional<std::string> connecting_to() const;
  template <class Use>
  auto with_connecting(Use&& use) {
    std::lock_guard lock(connecting_mutex_);
    return use(connecting_);
  }
  // The one PIN pairing waiting for the user, taken alone: `use(std::optional<PendingPairing>&)`.
  template <class Use>
  auto with_pending_pairing(Use&& use) {
    std::lock_guard lock(pending_pairing_mutex_);
    return use(pending_pairing_);
  }

  // When App was created, on its clock (the window's uptime).
  const Clock::Instant started_at;
  // Streaming on (a selection sets it; streaming off and forgetting the speaker clear it).
  std::atomic<bool> streaming_enabled{true};
  // A manual rescan runs; when the last successful one ended (Unix seconds) and how many
  // renderers it found.
  std::atomic<bool> scanning{false};
  std::atomic<std::uint64_t> last_scan_unix{0};
  std::atomic<std::uint64_t> last_scan_found{0};
  // The release check's last result with its finish time, and whether one runs (its own
  // mutex, taken alone).
  update::UpdateCheckSlot update_check;

  // Shared with the HTTP server, which reads it for every request.
  std::shared_ptr<std::atomic<bool>> web_ui_enabled;

  // The privacy gate of the stream.
  const std::shared_ptr<StreamGate> stream_gate;
  // The one echo-suppression state of the two-way volume (the GENA callback holds it too).
  const std::shared_ptr<VolumeSync> volume_sync = std::make_shared<VolumeSync>();
  // The SIDs of the subscriptions our sessions hold; the GENA callback applies only
  // notifications that carry one of them.
  const std::shared_ptr<gena::ActiveSubscriptions> gena_subscriptions =
      std::make_shared<gena::ActiveSubscriptions>();

 private:
  App(AppConfig config, std::shared_ptr<RendererList> renderers, std::shared_ptr<airplay::AirplayDiscovery> airplay,
      UserConfig settings, Clock& clock);
  // Writes the record to config.json; nothing without a folder for it.
  static void save_settings(const UserConfig& settings);
  // Stores a boolean preference and saves it when it changed.
  void set_flag(bool UserConfig::*flag, bool on);
  // The name of the speaker at this address, when one is known (the first renderer with the
  // address among its own, else the first AirPlay receiver at it).
  std::optional<std::string> known_speaker_name(const IpAddress& peer) const;
  Result<UpnpSession> start_upnp_session(Renderer renderer);
  // The display name of a pending pairing of this speaker.
  std::optional<std::string> pairing_pending_for(const std::string& speaker_id);
  // Takes the session of this speaker out of the slot and stops it.
  void stop_same_speaker(const std::string& speaker_id);
  OperationResult select_upnp(const std::string& speaker_id);
  OperationResult select_airplay(const std::string& speaker_id, bool user_initiated);
  // How a background selection's failure is told: on the status line, or in the log alone
  // (the watchdog's later tries; the start-up selection).
  enum class ConnectReport { Status, Log, StartUp };
  // select_async's work; false when it started nothing.
  bool start_connect(const std::string& speaker_id, bool user_initiated, ConnectReport report);
  // Records the pending pairing and starts `corvane-ap2-pair`, unless one is pending.
  void start_pin_pairing(const std::string& speaker_id, const std::string& name);
  void run_pin_pairing(const PairingTarget& target);
  // Waits for the PIN on the pairing's channel; none when the wait ended without one (the
  // reason is handled here).
  std::optional<Secret> wait_for_pin(Receiver<PendingPairing::PinMessage>& pins, const std::string& name);
  void run_reconnect_watchdog();
  // After a reconnect that did not bring the speaker back: the later tries. False when
  // `shutdown` ended the wait.
  bool retry_reconnect(const std::string& speaker_id, const std::string& name);
  // Whether the user still wants this dropped speaker back (streaming and reconnects on,
  // still the target, nothing else in the slot).
  bool reconnect_wanted(const std::string& speaker_id) const;
  // Waits until no connect is in flight; false when `shutdown` ended the wait.
  bool wait_for_connect(Clock::Duration step);
  void run_rescan();
  Result<airplay::AirplaySession> start_airplay1_session(const airplay::AirplayDevice& device, const IpAddress& local);
  std::expected<Ap2SessionPtr, ap2::Ap2StartError> start_airplay2_session(const airplay::AirplayDevice& device,
                                                                         const IpAddress& local);
  // Removes the stored pairing of this speaker id; saves when there was one.
  void forget_pairing(const std::string& speaker_id);
  // Stores the new session and stops the one it replaces in the background; the speaker
  // becomes the target, the last speaker saved and the endpoint's name.
  void install_session(ActiveSession session);

  AppConfig config_;
  Clock& clock_;
  std::atomic<std::uint16_t> http_port_;
  std::shared_ptr<RendererList> renderers_;
  std::shared_ptr<airplay::AirplayDiscovery> airplay_;
  // Taken before settings_mutex_ by a change that saves, and held across its file write.
  std::mutex save_mutex_;
  mutable std::mutex settings_mutex_;
  UserConfig settings_;
  mutable std::mutex session_mutex_;
  std::optional<ActiveSession> session_;
  mutable std::mutex status_mutex_;
  std::optional<std::pair<std::string, Clock::Instant>> status_;
  mutable std::mutex target_speaker_mutex_;
  std::optional<std::string> target_speaker_;
  mutable std::mutex connecting_mutex_;
  std::optional<std::string> connecting_;
  mutable std::mutex pending_pairing_mutex_;
  std::optional<PendingPairing> pending_pairing_;
  // The service threads still running; each holds it beyond its reference to App.
  struct ServiceThreads;
  std::shared_ptr<ServiceThreads> service_threads_;

  // Sessions being stopped off the caller's thread.
  struct StopJob {
    ActiveSession session;
    bool send_stop;
  };
  void run_session_stops();
  std::mutex stops_mutex_;
  std::condition_variable stops_changed_;
  std::deque<StopJob> stops_;
  bool stopping_session_ = false;
  bool stops_closed_ = false;
  std::thread stop_thread_;
  // Its thread reaches the session slot: stopped first when App goes.
  std::shared_ptr<VolumeWorker> volume_worker_;
  EndpointRenamer endpoint_renamer_;

 public:
  // Ends the stop thread once the sessions handed to it have stopped, and the volume worker.
  ~App();
};

}  // namespace corvane
