// The program's entry: brings the system up in one fixed order, hands the main thread to
// the window or the headless wait, and tears the active session down at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "airplay/discovery.hpp"
#include "app/app.hpp"
#include "audio/audio_loop.hpp"
#include "audio/audio_source.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "app/cli.hpp"
#include "app/diagnostics.hpp"
#include "desktop/mpris.hpp"
#include "ui/gui.hpp"
#include "http/http_server.hpp"
#include "driver_link/ioctl_source.hpp"
#include "app/local_address.hpp"
#include "ui/picker.hpp"
#include "ui/tray.hpp"
#include "ui/window_tray.hpp"
#include "upnp/renderer.hpp"
#include "platform/console_control.hpp"
#include "platform/message_box.hpp"
#include "platform/single_instance.hpp"
#include "audio/sine_source.hpp"
#include "upnp/ssdp.hpp"
#include "app/volume_events.hpp"
#include "audio/wasapi_source.hpp"

namespace corvane {
namespace {

const log::Target kLog{"corvane"};

// Ends the process without running static destructors under threads that still run.
[[noreturn]] void exit_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

[[noreturn]] void fatal(const Error& error, bool headless) {
  if (log::enabled(log::Level::Error)) kLog.error("fatal: {:#}", error);
  if (!headless) {
    show_error_box(fmt::format(
        "Corvane couldn't start:\n\n{:#}\n\nSee the log file for details (Help → Open log folder in a working "
        "instance, or {}).",
        error, log_file_display_path()));
  }
  exit_process(1);
}

// The driver's audio, without control events (the driver-event consumer reads those).
Result<std::unique_ptr<AudioSource>> open_driver_source() {
  auto source = IoctlSource::open(false);
  if (!source) return std::unexpected(std::move(source.error()));
  return std::unique_ptr<AudioSource>(std::move(*source));
}

// A second driver connection for speaker volume going back into Windows; none without the
// driver.
std::shared_ptr<VolumePusher> open_volume_pusher() {
  auto source = IoctlSource::open(false);
  if (!source) {
    kLog.debug("no driver for volume pusher: {}", source.error());
    return nullptr;
  }
  return std::make_shared<IoctlVolumePusher>(std::move(*source));
}

Result<std::unique_ptr<AudioSource>> open_loopback_source(const Cli& cli) {
  auto source = WasapiSource::start(cli.device);
  if (!source) return std::unexpected(std::move(source.error()));
  return std::unique_ptr<AudioSource>(std::move(*source));
}

Result<std::unique_ptr<AudioSource>> open_audio_source(const Cli& cli) {
  switch (cli.source) {
    case Source::Auto: {
      auto driver = open_driver_source();
      if (driver) return driver;
      kLog.info("driver not present, falling back to WASAPI loopback: {}", driver.error());
      return open_loopback_source(cli);
    }
    case Source::Driver:
      return with_context(open_driver_source(), "opening Corvane kernel driver (--source driver was specified)");
    case Source::WasapiLoopback:
      return open_loopback_source(cli);
    case Source::Sine:
      return std::unique_ptr<AudioSource>(std::make_unique<SineSource>());
  }
  return fail("unknown audio source");
}

// A source that fails (the audio server or the driver host restarted) is opened again the
// way it was chosen at start-up, while the loop sends silence.
void audio_thread_main(std::shared_ptr<App> app, std::unique_ptr<AudioSource> source, Cli cli) {
  audio_loop::SourceOpener reopen = [cli = std::move(cli)] { return open_audio_source(cli); };
  if (auto result = audio_loop::run(std::move(app), std::move(source), Clock::system(), std::move(reopen)); !result) {
    kLog.error("audio loop exited with error: {:#}", result.error());
  }
}

// A speaker that does not answer holds the stop for its requests' time-outs (10-15 s); the
// process waits this long for it, and a second Ctrl-C ends it at once.
constexpr auto kShutdownStopWait = std::chrono::seconds(5);

void shutdown(App& app) {
  kLog.info("shutdown: tearing down active session");
  if (auto session = app.take_session()) app.stop_session_later(std::move(*session));
  if (!app.wait_for_session_stops(kShutdownStopWait)) kLog.warn("shutdown: the speaker did not answer in time");
  kLog.info("shutdown: complete");
}

void on_console_control(App& app) {
  // The second request to quit does not wait for the clean-up of the first.
  if (app.shutdown.load()) exit_process(130);
  static constexpr char kMessage[] = "shutdown requested — cleaning up...\n";
  (void)!::fwrite(kMessage, 1, sizeof(kMessage) - 1, stderr);
  std::fflush(stderr);
  app.shutdown.store(true, std::memory_order_seq_cst);
}

void run_window(const std::shared_ptr<App>& app, const Cli& cli) {
  // The tray's warning when it cannot be built: "tray icon disabled (build failed): {}".
  gui::TrayBuilder build_tray = [](std::shared_ptr<App> shared, std::shared_ptr<gui::WindowMailbox> mailbox) {
    return gui::hold_tray(tray::start(tray::controller_for(std::move(shared)), gui::window_link(std::move(mailbox))));
  };
  if (auto result = gui::run(app, !cli.no_tray, build_tray); !result) {
    kLog.warn("GUI exited with error: {:#}", result.error());
    show_error_box(fmt::format("Corvane couldn't open its window:\n\n{:#}\n\nLog file: {}", result.error(),
                               log_file_display_path()));
  }
  app->shutdown.store(true, std::memory_order_seq_cst);
}

// The renderer list, filled by SSDP searches every --ssdp-interval minutes from the
// discovery address (every interface when there is none).
std::shared_ptr<RendererList> start_discovery(const Cli& cli, std::optional<Ipv4Address> discovery_address) {
  auto renderers = std::make_shared<RendererList>();
  // Capped so that minutes × 60 cannot overflow; four billion minutes is "never again".
  const std::uint64_t minutes = std::min<std::uint64_t>(cli.ssdp_interval, UINT32_MAX);
  ssdp::spawn(renderers, std::chrono::seconds(minutes * 60), discovery_address);
  return renderers;
}

// The AirPlay receivers that mDNS finds, with the threads that browse for them; none when
// the browse cannot start (which is logged, and the program goes on without it).
struct AirplayStart {
  std::shared_ptr<airplay::AirplayDiscovery> discovery;
  std::unique_ptr<airplay::AirplayBrowsing> browsing;
};
AirplayStart start_airplay_discovery(std::optional<Ipv4Address> discovery_address) {
  auto discovery = airplay::AirplayDiscovery::create();
  auto browsing = airplay::AirplayDiscovery::start(discovery, discovery_address);
  if (!browsing) {
    kLog.warn("AirPlay discovery failed to start: {} (continuing without it)", browsing.error());
    return {};
  }
  return {std::move(discovery), std::move(*browsing)};
}

// --list-speakers: the renderers found within 5 s go to standard output, followed by the
// AirPlay receivers found by then (unless --no-airplay).
Result<void> list_speakers(const Cli& cli) {
  if (cli.no_discovery) return fail("--list-speakers and --no-discovery are mutually exclusive");
  const auto discovery_address = discovery_ip(cli.advertise_ip, cli.bind);
  auto renderers = start_discovery(cli, discovery_address);
  AirplayStart airplay;
  if (!cli.no_airplay) airplay = start_airplay_discovery(discovery_address);
  const auto found = picker::wait_for_speakers(*renderers, std::chrono::seconds(5));
  const std::vector<SpeakerEntry> receivers =
      airplay.discovery ? speaker_rows({}, airplay.discovery->list(), std::nullopt) : std::vector<SpeakerEntry>{};
  const std::string text = picker::format_speakers(found, receivers);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (found.empty() && receivers.empty()) {
    static constexpr char kNone[] = "(no speakers found within 5s — check that SSDP isn't blocked)\n";
    (void)!::fwrite(kNone, 1, sizeof(kNone) - 1, stderr);
  }
  return {};
}

// The HTTP server's view of the controller. Each closure holds its own App reference; the
// GENA callback holds only the volume state, the volume worker and the subscriptions it
// checks against.
http_server::HttpServerConfig http_config(const std::shared_ptr<App>& app) {
  http_server::HttpServerConfig config;
  config.bind_addr = app->config().bind;
  config.broadcaster = app->broadcaster;
  config.on_gena_notify = [state = GenaCallbackState{app->volume_sync, app->volume_worker(), app->gena_subscriptions}](
                              std::string_view path, std::string_view body, std::optional<std::string_view> sid,
                              std::optional<IpAddress> peer) {
    on_gena_notify(state, path, body, sid, peer);
  };
  config.speaker_list = [app] { return app->speaker_list().first; };
  config.on_select = [app](const std::string& id) { return app->select(id, false); };
  config.on_resync = [app] { return app->resync(); };
  config.on_latency_adjust = [app](std::int32_t ms) { return app->adjust_latency(ms); };
  config.web_enabled = app->web_ui_enabled;
  config.stream_allowed = [app](const IpAddress& peer) { return app->note_privacy_refusal(peer); };
  config.advertise_host = app->config().advertise_ip;
  return config;
}

// How long start-up waits for the saved speaker to be discovered.
constexpr auto kFirstSpeakerWait = std::chrono::seconds(5);

// Waits until discovery knows this "airplay:" speaker id; false after `within` or once
// `shutdown` is set.
bool wait_for_airplay_id(const airplay::AirplayDiscovery& discovery, const std::string& speaker_id,
                         std::chrono::milliseconds within, const std::atomic<bool>& shutdown) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!discovery.lookup(speaker_id)) {
    if (shutdown.load() || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The saved speaker's id once discovery knows it (a renderer's id as the list gives it), or
// none after kFirstSpeakerWait.
std::optional<std::string> wait_for_saved_speaker(App& app, const std::string& saved) {
  if (saved.starts_with(airplay::kSpeakerIdPrefix)) {
    if (app.airplay() && wait_for_airplay_id(*app.airplay(), saved, kFirstSpeakerWait, app.shutdown)) return saved;
    return std::nullopt;
  }
  (void)picker::wait_for_speakers(*app.renderers(), kFirstSpeakerWait);
  if (auto found = app.renderers()->find(saved)) return found->id();
  return std::nullopt;
}

// The first speaker: the --player match, the console picker's choice (headless), or the
// saved speaker (a renderer or an AirPlay receiver) when auto-reconnect is on (in window
// mode on the connect worker, so that the window does not wait for it). Only a picker
// error is fatal.
Result<void> choose_first_speaker(const std::shared_ptr<App>& shared, const Cli& cli) {
  App& app = *shared;
  const RendererList& list = *app.renderers();
  std::optional<Renderer> chosen;
  std::optional<std::string> chosen_id;
  if (cli.player || (cli.headless && !cli.no_interactive)) {
    // A Ctrl-C while the prompt waits for an answer ends the prompt too.
    auto picked = picker::choose(list, cli.player, !cli.player.has_value(), &app.shutdown);
    // No renderer of that name: an AirPlay receiver may have it.
    if (!picked && cli.player && app.airplay()) {
      if (auto device = picker::wait_for_airplay(*app.airplay(), *cli.player, std::chrono::seconds(5))) {
        chosen_id = device->speaker_id();
        picked = std::optional<Renderer>();
      }
    }
    if (!picked) return std::unexpected(std::move(picked.error()));
    chosen = std::move(*picked);
  } else if (auto saved = app.remembered_speaker(); !saved) {
    kLog.info("first launch (no saved speaker) — waiting for manual pick");
  } else if (!app.auto_reconnect_on_launch()) {
    kLog.info("auto-reconnect disabled by user preference; saved={}", debug_quote(*saved));
  } else {
    kLog.info("auto-reconnect: trying saved speaker {}", debug_quote(*saved));
    if (!cli.headless) {
      // The window opens at once: the wait for the saved speaker (which may be off) and the
      // connect run on the connect worker.
      // The connect itself is a background selection like any other, so the window shows it
      // in flight and a speaker clicked meanwhile is refused rather than selected at once.
      auto started = app.spawn_service_thread("corvane-connect", [saved = *saved](const std::shared_ptr<App>& self) {
        if (auto found = wait_for_saved_speaker(*self, saved)) self->select_saved_at_start(*found);
      });
      if (!started) kLog.warn("starting initial session failed: {}", started.error());
      return {};
    }
    chosen_id = wait_for_saved_speaker(app, *saved);
  }
  if (chosen) chosen_id = chosen->id();
  if (chosen_id) {
    if (auto selected = app.select(*chosen_id, false); !selected) {
      kLog.warn("starting initial session failed: {}", selected.error());
    }
  } else if (cli.headless) {
    kLog.warn("no speaker selected; pick one with the GUI / web UI / POST /api/select");
  }
  return {};
}

// Steps after the single-instance guard; an error goes to the fatal path.
Result<void> run(const Cli& cli) {
  if (cli.list_speakers) return list_speakers(cli);

  auto source = open_audio_source(cli);
  if (!source) return std::unexpected(std::move(source.error()));
  kLog.info("audio source: {}", (*source)->name());

  auto bind = parse_bind_address(cli.bind, cli.port);
  if (!bind) return std::unexpected(std::move(bind.error()));
  auto advertised = advertised_address(cli.advertise_ip);
  if (!advertised) return std::unexpected(std::move(advertised.error()));
  // The interface the SSDP searches run from (and AirPlay discovery's hint); none with
  // discovery off.
  std::optional<Ipv4Address> discovery_address;
  std::shared_ptr<RendererList> renderers;
  if (!cli.no_discovery) {
    discovery_address = discovery_ip(cli.advertise_ip, cli.bind);
    renderers = start_discovery(cli, discovery_address);
  }
  // Browsing stops (and its threads are joined) when run returns.
  AirplayStart airplay;
  if (!cli.no_airplay) airplay = start_airplay_discovery(discovery_address);

  AppConfig config;
  config.advertise_ip = *advertised;
  config.bind = *bind;
  config.initial_buffer_ms = cli.initial_buffer_ms;
  config.silence_packets_threshold = cli.silence_packets_threshold;
  config.advertise_ip_explicit = cli.advertise_ip.has_value();
  config.no_silence_injection = cli.no_silence_injection;
  config.no_discovery = cli.no_discovery;
  config.web = cli.web;
  config.discovery_ip = discovery_address;
  std::shared_ptr<App> app = App::create(std::move(config), std::move(renderers), airplay.discovery);
  app->volume_worker()->set_pusher(open_volume_pusher());

  auto port = http_server::start(http_config(app));
  if (!port) return std::unexpected(std::move(port.error()));
  app->set_http_port(*port);
  if (app->web_ui_enabled->load()) {
    kLog.info("web UI: http://{}:{}/", app->config().advertise_ip, *port);
  } else {
    kLog.info("stream URL: http://{}:{}/stream.raw (web UI off — toggle in the GUI)", app->config().advertise_ip,
              *port);
  }

  // With `auto` even when the loopback capture took over: the consumer opens the driver by
  // itself and reports its own failure. A thread that cannot start is ignored.
  if (cli.source == Source::Auto || cli.source == Source::Driver) {
    (void)spawn_detached("corvane-driver-events", [app] { driver_event_consumer(app); });
  }
  app->spawn_reconnect_watchdog();
  app->spawn_update_scheduler();
  // The reader connects to the session bus at its first read, on the now-playing thread.
  app->spawn_now_playing(desktop::make_mpris_reader());

  if (auto installed = install_console_handler([app] { on_console_control(*app); }); !installed) {
    kLog.warn("could not install Ctrl-C handler: {}", installed.error());
  }
  app->set_audio_tunables(cli.silence_pace_ms, cli.rate_fudge_ppm, cli.latency_adjust_step_frames);

  // Never joined: the audio thread ends with the process.
  auto owned_source = std::make_shared<std::unique_ptr<AudioSource>>(std::move(*source));
  auto audio = spawn_detached("corvane-audio", [app, owned_source, cli]() mutable {
    audio_thread_main(std::move(app), std::move(*owned_source), cli);
  });
  if (!audio) return std::unexpected(std::move(audio.error()).context("spawning audio thread"));

  if (!cli.no_discovery) {
    if (auto chosen = choose_first_speaker(app, cli); !chosen) return chosen;
  }

  if (cli.headless) {
    while (!app->shutdown.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } else {
    run_window(app, cli);
  }
  shutdown(*app);
  return {};
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  init_process_signals();
  append_startup_trace();
  const Cli cli = parse_cli_or_exit(argc, argv);
  init_logging(cli.headless, cli.log_level);
  kLog.info("{} v{} entering main()", kProductName, kVersion);
  install_panic_hook(cli.headless);
  if (acquire_single_instance() && !cli.headless) {
    kLog.info("another instance is running; raising its window and exiting");
    raise_existing_window();
    exit_process(0);
  }
  kLog.info("{} v{}", kProductName, kVersion);
  if (auto result = run(cli); !result) fatal(result.error(), cli.headless);
  exit_process(0);
}
