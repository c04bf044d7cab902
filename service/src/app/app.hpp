// The app/ folder: the controller core (this file), the command line (cli), start-up
// diagnostics and the panic handler (diagnostics), the local address choice (local_address),
// the ways to reach an AirPlay receiver (airplay_attempts), the volume worker (volume_worker)
// and the driver-event consumer with the GENA callback (volume_events). The program's entry
// and start-up order is beside this folder, in src/main.cpp.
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

class App : public AudioControls {
 public:
  // Loads the settings (UserConfig::load) and builds the controller; never fails.
  // `renderers` is the list that SSDP discovery fills, `airplay` the receivers that mDNS
  // finds; each is none with its discovery off.
  static std::shared_ptr<App> create(AppConfig config, std::shared_ptr<RendererList> renderers = nullptr,
                                     std::shared_ptr<airplay::AirplayDiscovery> airplay = nullptr);

  const AppConfig& config() const { return config_; }
  const std::shared_ptr<RendererList>& renderers() const { return renderers_; }
  const std::shared_ptr<airplay::AirplayDiscovery>& airplay() const { return airplay_; }

  // Reads the settings under their lock: `read(const UserConfig&)`.
  template <class Read>
  auto read_settings(Read&& read) const {
    std::lock_guard lock(settings_mutex_);
    return read(static_cast<const UserConfig&>(settings_));
  }
  // Changes the settings under their lock and, when `change(UserConfig&)` returns true,
  // saves them to config.json before the lock is released (so saves never overlap).
  template <class Change>
  void update_settings(Change&& change) {
    std::lock_guard lock(settings_mutex_);
    if (change(settings_)) save_settings_locked();
  }

  // The saved last speaker, if any.
  std::optional<std::string> remembered_speaker() const;
  // Whether start-up reconnects to the saved speaker.
  bool auto_reconnect_on_launch() const;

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
  // refusal of a known speaker is shown once as a status notice.
  bool note_privacy_refusal(const IpAddress& peer);

  // The status notice the front ends show, with the time it was set.
  void set_status(std::string text);
  std::optional<std::string> status() const;

  // Runs `use(std::optional<ActiveSession>&)` with the session slot locked, so that a
  // session's volume and mute operations never overlap a session change.
  template <class Use>
  auto with_session(Use&& use) {
    std::lock_guard lock(session_mutex_);
    return use(session_);
  }

  // Starts streaming to the speaker with this id in place of the active session. For a
  // UPnP renderer: redirects a Sonos group member to its coordinator, admits the speaker at
  // the stream gate, starts the session, and once it is stored stops the old one and reads
  // the new speaker's volume on a thread of its own. For an AirPlay receiver ("airplay:"
  // ids): stops the session first when it is that receiver's, then tries the ways to reach
  // it in the order of `airplay_attempts` until one starts: AirPlay 1 with the stored
  // password, AirPlay 2 with the stored pairing (pair-verify) or transient pairing. A
  // stored pairing the receiver rejects is removed from the settings. The error is a
  // message to show; a receiver that wants PIN pairing gets the text that tells the user
  // how (`user_initiated`: the window's own selection, where the PIN can be entered).
  OperationResult select(const std::string& speaker_id, bool user_initiated);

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
      UserConfig settings);
  void save_settings_locked() const;
  // The display label of the speaker at this address, when one is known.
  std::optional<std::string> known_speaker_label(const IpAddress& peer) const;
  Result<UpnpSession> start_upnp_session(Renderer renderer);
  OperationResult select_airplay(const std::string& speaker_id, bool user_initiated);
  Result<airplay::AirplaySession> start_airplay1_session(const airplay::AirplayDevice& device, const IpAddress& local);
  std::expected<Ap2SessionPtr, ap2::Ap2StartError> start_airplay2_session(const airplay::AirplayDevice& device,
                                                                         const IpAddress& local);
  // Removes the stored pairing of this speaker id; saves when there was one.
  void forget_pairing(const std::string& speaker_id);
  // Stores the new session and stops the one it replaces.
  void install_session(ActiveSession session);

  AppConfig config_;
  std::atomic<std::uint16_t> http_port_;
  std::shared_ptr<RendererList> renderers_;
  std::shared_ptr<airplay::AirplayDiscovery> airplay_;
  mutable std::mutex settings_mutex_;
  UserConfig settings_;
  mutable std::mutex session_mutex_;
  std::optional<ActiveSession> session_;
  mutable std::mutex status_mutex_;
  std::optional<std::pair<std::string, Clock::Instant>> status_;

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

 public:
  // Ends the stop thread once the sessions handed to it have stopped, and the volume worker.
  ~App();
};

}  // namespace corvane
