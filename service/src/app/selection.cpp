// Selecting a speaker and the operations on the session slot: the selection itself (UPnP and
// the AirPlay attempts), its background form on `corvane-connect`, the install step, resync,
// the streaming switch and forgetting the speaker.
#include <algorithm>
#include <thread>

#include "app/airplay_attempts.hpp"
#include "app/app.hpp"
#include "app/cli.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "airplay/ap2/hap_pairing.hpp"
#include "upnp/upnp.hpp"

namespace corvane {
namespace {
const log::Target kLog{"corvane::app"};
// The start-up selection keeps the start-up sequence's own log target.
const log::Target kStartLog{"corvane"};

// Renderers take a moment between Stop and Play (observed behaviour).
constexpr std::chrono::milliseconds kResyncGap{100};

// "http://{ip}:{port}{path}", an IPv6 address in brackets.
std::string url_for(const IpAddress& ip, std::uint16_t port, std::string_view path) {
  return fmt::format("http://{}:{}{}", url_host(ip), port, path);
}

// The latency setting as a session takes it.
constexpr std::uint32_t kMinAirplayLatencyMs = 20;
constexpr std::uint32_t kMaxAirplayLatencyMs = 3000;

std::uint32_t session_latency_ms(const UserConfig& s) {
  return std::clamp(s.airplay_latency_ms, kMinAirplayLatencyMs, kMaxAirplayLatencyMs);
}

// The level an AirPlay session starts at: the computer's volume, which is what the user set
// last, and 80 % only where no driver reports one.
std::uint32_t session_start_volume(const VolumeSync& sync) { return sync.endpoint_level().value_or(80); }
}  // namespace

OperationResult App::select(const std::string& speaker_id, bool user_initiated) {
  if (auto pairing = pairing_pending_for(speaker_id)) {
    return std::unexpected(
        fmt::format("Pairing with {} is in progress — enter the PIN shown on its screen.", *pairing));
  }
  stop_same_speaker(speaker_id);
  if (speaker_id.starts_with(airplay::kSpeakerIdPrefix)) return select_airplay(speaker_id, user_initiated);
  return select_upnp(speaker_id);
}

std::optional<std::string> App::pairing_pending_for(const std::string& speaker_id) {
  return with_pending_pairing([&](const std::optional<PendingPairing>& pending) -> std::optional<std::string> {
    if (!pending || pending->speaker_id != speaker_id) return std::nullopt;
    return pending->name;
  });
}

void App::stop_same_speaker(const std::string& speaker_id) {
  // The speaker chosen again: its old session ends before the new one starts, so that a
  // receiver that takes one session at a time takes the new one, and a renderer's Stop
  // cannot end the new stream. The stop waits for the speaker (TEARDOWN, UNSUBSCRIBE and
  // Stop, up to their time-outs), so it runs outside the slot's lock, which the volume
  // worker, the speaker list and the stats take meanwhile.
  std::optional<ActiveSession> same;
  {
    std::lock_guard lock(session_mutex_);
    if (session_ && session_speaker_id(*session_) == speaker_id) same = std::exchange(session_, std::nullopt);
  }
  if (same) stop_session(std::move(*same));
}

OperationResult App::select_upnp(const std::string& speaker_id) {
  if (!renderers_) return std::unexpected(std::string("UPnP discovery disabled"));
  std::optional<Renderer> renderer = renderers_->find(speaker_id);
  if (!renderer) return std::unexpected(fmt::format("no UPnP speaker with id {}", speaker_id));
  auto session = start_upnp_session(sonos::resolve_coordinator(std::move(*renderer), find_known_renderer(renderers_)));
  if (!session) return std::unexpected(fmt::format("{:#}", session.error()));
  Renderer target = session->renderer();
  install_session(std::move(*session));
  // The speaker's current level, so that an unchanged Windows level is not pushed to it.
  // Optional: without the read (no thread to give), the first Windows level is passed on.
  (void)spawn_detached("corvane-volume-read", [target = std::move(target), sync = volume_sync]() mutable {
    upnp::get_volume(std::move(target), std::move(sync));
  });
  return {};
}

Result<UpnpSession> App::start_upnp_session(Renderer renderer) {
  auto local = local_ip_for(renderer.ip);
  if (!local) return std::unexpected(std::move(local.error()));
  const std::string stream_url = url_for(*local, http_port(), "/stream.raw");
  const std::string callback_url = url_for(*local, http_port(), "/gena");
  GateRegistration registration = stream_gate->register_addresses(renderer.all_ips());
  std::string metadata = upnp::didl_metadata(stream_url, "Corvane");
  return UpnpSession::start(std::move(renderer), stream_url, std::move(metadata), callback_url,
                            std::move(registration), gena_subscriptions);
}

OperationResult App::select_airplay(const std::string& speaker_id, bool user_initiated) {
  if (!airplay_) return std::unexpected(std::string("AirPlay discovery disabled"));
  const std::optional<airplay::AirplayDevice> device = airplay_->lookup(speaker_id);
  if (!device) return std::unexpected(fmt::format("no AirPlay speaker with id {}", speaker_id));
  kLog.debug("{}", airplay_select_debug_line(*device));
  auto local = local_ip_for(device->address);
  if (!local) return std::unexpected(fmt::format("{:#}", local.error()));
  const std::vector<AirplayAttempt> attempts = airplay_attempts(*device, airplay_->list());
  if (attempts.empty()) return std::unexpected(no_airplay_path_message(*device));

  std::vector<std::string> failures;
  // The receiver that wants PIN pairing (its speaker id and name), by the last attempt
  // that said so.
  std::optional<std::pair<std::string, std::string>> to_pair;
  for (const AirplayAttempt& attempt : attempts) {
    const std::string_view kind = attempt_kind_name(attempt.kind);
    kLog.info("AirPlay: attempting {} to {}", kind, attempt.device.name);
    std::optional<ActiveSession> started;
    std::optional<std::string> failure;
    if (attempt.kind == AirplayAttemptKind::Raop) {
      auto session = start_airplay1_session(attempt.device, *local);
      if (session) {
        started.emplace(std::move(*session));
      } else {
        failure = fmt::format("{:#}", session.error());
      }
    } else if (auto session = start_airplay2_session(attempt.device, *local)) {
      started.emplace(std::move(*session));
    } else if (session.error().kind == ap2::Ap2StartError::Kind::Other) {
      failure = session.error().error ? fmt::format("{:#}", *session.error().error) : std::string("start failed");
    } else if (session.error().kind == ap2::Ap2StartError::Kind::PairingRejected) {
      // The receiver no longer knows this controller (it was reset, or the pairing was
      // removed on its side): the pairing is of no use any more, and PIN pairing makes a new one.
      kLog.warn("stored pairing rejected by the receiver ({:#}) — clearing it",
                session.error().error ? *session.error().error : Error("rejected"));
      forget_pairing(attempt.device.speaker_id());
    }
    if (started) {
      install_session(std::move(*started));
      return {};
    }
    if (failure) {
      kLog.warn("AirPlay {} to {} failed: {}", kind, attempt.device.name, *failure);
      failures.push_back(fmt::format("{}: {}", kind, *failure));
    } else {
      kLog.warn("AirPlay {} to {} needs one-time PIN pairing", kind, attempt.device.name);
      to_pair.emplace(attempt.device.speaker_id(), attempt.device.name);
    }
  }
  std::string joined;
  for (const std::string& failure : failures) joined += (joined.empty() ? "" : "  |  ") + failure;
  if (!to_pair) return std::unexpected(std::move(joined));
  const std::string extra = joined.empty() ? std::string() : fmt::format("  (Other paths tried: {})", joined);
  const std::string& name = to_pair->second;
  if (!user_initiated) {
    return std::unexpected(fmt::format(
        "{} needs one-time PIN pairing — open the {} window and click it in the speaker list to pair.{}", name,
        kProductName, extra));
  }
  start_pin_pairing(to_pair->first, name);
  return std::unexpected(fmt::format("{} needs one-time pairing — enter the PIN shown on its screen.{}", name, extra));
}

Result<airplay::AirplaySession> App::start_airplay1_session(const airplay::AirplayDevice& device,
                                                            const IpAddress& local) {
  struct Settings {
    bool mfi = false;
    bool uncompressed = false;
    std::optional<Secret> password;
    std::uint32_t latency_ms = 0;
  };
  Settings settings = read_settings([&](const UserConfig& s) {
    Settings out{s.airplay_mfi_encryption, s.airplay_uncompressed_alac, std::nullopt,
                 session_latency_ms(s)};
    if (auto it = s.airplay_passwords.find(device.speaker_id()); it != s.airplay_passwords.end()) {
      out.password = Secret(std::string_view(it->second));
    }
    return out;
  });
  return airplay::AirplaySession::start(airplay::AirplaySessionConfig{
      .device = device,
      .pcm = broadcaster->subscribe(std::nullopt),
      .password = std::move(settings.password),
      .initial_volume = session_start_volume(*volume_sync),
      .rtsp_timeout = std::chrono::seconds(3),
      .latency_ms = settings.latency_ms,
      .local_ip = local,
      .mfi_experiment = settings.mfi,
      .uncompressed_alac = settings.uncompressed,
  });
}

std::expected<Ap2SessionPtr, ap2::Ap2StartError> App::start_airplay2_session(const airplay::AirplayDevice& device,
                                                                              const IpAddress& local) {
  struct Settings {
    bool prefer_realtime = false;
    std::optional<PairingCredentials> pairing;
    std::uint32_t latency_ms = 0;
  };
  Settings settings = read_settings([&](const UserConfig& s) {
    Settings out{s.prefer_realtime_airplay, std::nullopt,
                 session_latency_ms(s)};
    if (auto it = s.airplay_pairings.find(device.speaker_id()); it != s.airplay_pairings.end()) {
      out.pairing = ap2::clone_credentials(it->second);
    }
    return out;
  });
  return ap2::Ap2Session::start(ap2::Ap2SessionConfig{
      .device = device,
      .audio_rx = broadcaster->subscribe(std::nullopt),
      .pairing = std::move(settings.pairing),
      .initial_volume = session_start_volume(*volume_sync),
      .latency_ms = settings.latency_ms,
      .local_ip = local,
      .prefer_realtime = settings.prefer_realtime,
  });
}

void App::forget_pairing(const std::string& speaker_id) {
  update_settings([&](UserConfig& s) { return s.airplay_pairings.erase(speaker_id) > 0; });
}

void App::install_session(ActiveSession session) {
  const auto* upnp_new = std::get_if<UpnpSession>(&session);
  const std::string new_transport = upnp_new ? upnp_new->renderer().av_transport_control_url : std::string();
  const std::string display_name = session_display_name(session);
  const std::string key = session_speaker_id(session);
  std::optional<ActiveSession> old;
  {
    std::lock_guard lock(session_mutex_);
    old = std::exchange(session_, std::move(session));
  }
  // A session another selection installed meanwhile, or the one of another speaker: the
  // new speaker plays already. The old speaker may not answer at all (UNSUBSCRIBE, the
  // renewer's request and Stop each wait for their time-outs; an AirPlay receiver its
  // TEARDOWN), so it is stopped off this thread. The same renderer reached under another
  // id (a Sonos member and its coordinator) is already playing the new session: a Stop now
  // would silence it, so the old session only lets go of its subscription.
  if (old) {
    const auto* upnp_old = std::get_if<UpnpSession>(&*old);
    const bool send_stop = !upnp_old || upnp_old->renderer().av_transport_control_url != new_transport;
    stop_session_later(std::move(*old), send_stop);
  }
  apply_privacy_gate();
  set_target_speaker(key);
  streaming_enabled.store(true);
  update_settings([&](UserConfig& s) {
    if (s.last_speaker_id == key) return false;
    s.last_speaker_id = key;
    return true;
  });
  rename_endpoint(display_name);
}

void App::select_async(const std::string& speaker_id, bool user_initiated) {
  (void)start_connect(speaker_id, user_initiated, ConnectReport::Status);
}

void App::select_saved_at_start(const std::string& speaker_id) {
  (void)start_connect(speaker_id, false, ConnectReport::StartUp);
}

std::string App::speaker_display_name(const std::string& speaker_id) const {
  if (renderers_) {
    if (auto renderer = renderers_->find(speaker_id)) return renderer->display_name();
  }
  if (airplay_) {
    if (auto device = airplay_->lookup(speaker_id)) return sanitize_for_log(device->name, 120);
  }
  return speaker_id;
}

bool App::start_connect(const std::string& speaker_id, bool user_initiated, ConnectReport report) {
  std::string name = speaker_display_name(speaker_id);
  return run_on_connect_worker(
      name, user_initiated, speaker_id,
      [speaker_id, user_initiated](App& app) { return app.select(speaker_id, user_initiated); },
      [report, name](App& app, const std::string& error) {
        switch (report) {
          case ConnectReport::Status:
            app.set_status(fmt::format("Couldn't connect to speaker: {}", error));
            break;
          case ConnectReport::Log:
            kLog.info("auto-reconnect to {} failed: {}", name, error);
            break;
          case ConnectReport::StartUp:
            kStartLog.warn("starting initial session failed: {}", error);
            break;
        }
      });
}

bool App::run_on_connect_worker(std::string name, bool user_initiated, std::string_view what,
                                std::function<OperationResult(App&)> work,
                                std::function<void(App&, const std::string&)> failed) {
  {
    std::lock_guard lock(connecting_mutex_);
    if (connecting_) {
      if (user_initiated) {
        set_status(fmt::format("Still connecting to {} — give it a moment.", *connecting_));
      } else {
        kLog.debug("select of {} skipped — still connecting to {}", what, *connecting_);
      }
      return false;
    }
    connecting_ = name;
  }
  auto started = spawn_service_thread(
      "corvane-connect", [work = std::move(work), failed = std::move(failed)](const std::shared_ptr<App>& self) {
        // A program on its way out starts no new session.
        auto result = self->shutdown.load() ? OperationResult{} : work(*self);
        self->with_connecting([](std::optional<std::string>& connecting) { connecting.reset(); });
        if (!result) failed(*self, result.error());
      });
  if (!started) {
    // Left set, it would refuse every later selection.
    kLog.warn("could not start a connect to {}: {}", name, started.error());
    with_connecting([](std::optional<std::string>& connecting) { connecting.reset(); });
    return false;
  }
  return true;
}

OperationResult App::resync() {
  std::string transport;
  std::optional<std::string> airplay_id;
  {
    std::lock_guard lock(session_mutex_);
    if (!session_) return std::unexpected(std::string("no active speaker"));
    if (const auto* upnp = std::get_if<UpnpSession>(&*session_)) {
      transport = upnp->renderer().av_transport_control_url;
      kLog.info("resync: UPnP Stop + Play on {}", upnp->renderer().friendly_name);
    } else {
      airplay_id = session_speaker_id(*session_);
    }
  }
  if (airplay_id) {
    // A new session in place of the old one: the same-speaker step stops it first.
    kLog.info("resync: AirPlay tear-down + reconnect for {}", *airplay_id);
    return select(*airplay_id, false);
  }
  if (auto stopped = upnp::stop(transport); !stopped) kLog.debug("resync stop ignored: {}", stopped.error());
  std::this_thread::sleep_for(kResyncGap);
  if (auto played = upnp::play(transport); !played) return std::unexpected(fmt::format("play failed: {:#}", played.error()));
  return {};
}

OperationResult App::set_streaming(bool enabled) {
  if (streaming_enabled.exchange(enabled) == enabled) return {};
  if (enabled) {
    const std::optional<std::string> target = target_speaker();
    if (!target) {
      kLog.info("streaming enabled but no speaker remembered");
      return {};
    }
    return select(*target, false);
  }
  // The window that switches streaming off never waits on the speaker.
  if (auto session = take_session()) stop_session_later(std::move(*session));
  apply_privacy_gate();
  kLog.info("streaming disabled");
  return {};
}

void App::forget() {
  if (auto session = take_session()) stop_session_later(std::move(*session));
  apply_privacy_gate();
  streaming_enabled.store(false);
  set_target_speaker(std::nullopt);
  update_settings([](UserConfig& s) {
    s.last_speaker_id.reset();
    s.onboarding_dismissed = false;
    return true;
  });
  rename_endpoint(std::nullopt);
}

}  // namespace corvane
