// The controller's costs as front ends meet them: `adjust_latency` (its info line written
// to /dev/null, and filtered out), `status_message` with and without a message, a
// preference read (the window reads several every frame), and that read while another
// thread saves the settings over and over. Then, printed after the table: how many times
// config.json is written in an idle minute while a window-like reader polls everything at
// 60 Hz (goal 0), and the time from a selection to the driver host's sink carrying the
// speaker's name (a private PulseAudio daemon, the real host, a renderer on loopback).
#include <fcntl.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "app/app.hpp"
#include "base/log.hpp"
#include "support/fake_renderer.hpp"
#include "support/file_writes.hpp"
#include "support/pactl.hpp"
#include "support/private_env.hpp"
#include "support/process.hpp"
#include "support/pulse_daemon.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::App;
using SteadyClock = std::chrono::steady_clock;

void log_to_dev_null(corvane::log::Level level) {
  corvane::log::Config config;
  config.filter.global = level;
  config.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  corvane::log::init(config);
}

std::shared_ptr<App> make_app(std::shared_ptr<corvane::RendererList> renderers = nullptr) {
  corvane::AppConfig config;
  config.advertise_ip = "127.0.0.1";
  config.bind = {boost::asio::ip::make_address("127.0.0.1"), 0};
  return App::create(config, std::move(renderers));
}

void AdjustLatency(benchmark::State& state) {
  log_to_dev_null(state.range(0) ? corvane::log::Level::Info : corvane::log::Level::Warn);
  corvane::test::PrivateEnv env;
  auto app = make_app();
  for (auto _ : state) benchmark::DoNotOptimize(app->adjust_latency(1));
  state.SetLabel(state.range(0) ? "info line to /dev/null" : "info filtered out");
}
BENCHMARK(AdjustLatency)->Arg(1)->Arg(0);

void StatusMessage(benchmark::State& state) {
  log_to_dev_null(corvane::log::Level::Error);
  corvane::test::PrivateEnv env;
  auto app = make_app();
  if (state.range(0)) app->set_status("Couldn't connect to speaker: Kitchen");
  for (auto _ : state) benchmark::DoNotOptimize(app->status_message());
  state.SetLabel(state.range(0) ? "message shown" : "empty");
}
BENCHMARK(StatusMessage)->Arg(1)->Arg(0);

void PreferenceRead(benchmark::State& state) {
  corvane::test::PrivateEnv env;
  auto app = make_app();
  std::atomic<bool> stop{false};
  std::thread saver;
  if (state.range(0)) {
    saver = std::thread([&] {
      for (bool on = false; !stop.load(); on = !on) app->set_forward_now_playing(on);
    });
  }
  for (auto _ : state) benchmark::DoNotOptimize(app->always_minimise_to_tray());
  stop = true;
  if (saver.joinable()) saver.join();
  state.SetLabel(state.range(0) ? "while another thread saves" : "alone");
}
BENCHMARK(PreferenceRead)->Arg(0)->Arg(1)->UseRealTime();

// config.json writes while nothing happens but a window's reads, 60 times a second.
void idle_minute() {
  const char* override = std::getenv("CORVANE_BENCH_IDLE_SECONDS");
  const int seconds = override ? std::atoi(override) : 60;
  corvane::test::PrivateEnv env;
  std::filesystem::create_directories(env.config_file().parent_path());
  // Checked for a release a moment ago: the release check's own record of a check (its
  // first turn comes 20 s after start) is not what this counts.
  std::ofstream(env.config_file()) << fmt::format(R"({{"last_speaker_id": "uuid:den", "update_last_check_unix": {}}})",
                                                  corvane::Clock::system().unix_seconds());
  auto app = make_app();
  corvane::test::FileWrites writes(env.config_file());
  app->spawn_reconnect_watchdog();
  app->spawn_update_scheduler();
  app->spawn_now_playing([] { return std::optional<corvane::NowPlaying>(); });
  const auto until = SteadyClock::now() + std::chrono::seconds(seconds);
  std::uint64_t frames = 0;
  while (SteadyClock::now() < until) {
    benchmark::DoNotOptimize(app->status_message());
    benchmark::DoNotOptimize(app->onboarding_dismissed());
    benchmark::DoNotOptimize(app->always_minimise_to_tray());
    benchmark::DoNotOptimize(app->donation_prompt_due());
    benchmark::DoNotOptimize(app->remembered_speaker());
    benchmark::DoNotOptimize(app->connecting_to());
    ++frames;
    std::this_thread::sleep_for(std::chrono::microseconds(16'667));
  }
  app->shutdown.store(true);
  (void)app->wait_for_service_threads(5s);
  std::printf("settings writes in an idle %d s (%llu window frames of reads): %d (goal 0)\n", seconds,
              static_cast<unsigned long long>(frames), writes.count());
}

// A selection's rename reaching the audio server, as `pactl list sinks` would show it.
void rename_latency() {
  corvane::test::PrivateEnv env;
  corvane::test::PulseDaemon daemon(std::vector<corvane::test::NullSink>{{"speakers", "Built-in Speakers"}});
  if (!daemon.ready()) {
    std::printf("rename latency: no PulseAudio daemon\n");
    return;
  }
  corvane::test::Child host(CORVANE_DRIVER_HOST, {"--pulse"}, daemon.client_env());
  if (!host.wait_for_stdout("ready\n", 20s)) {
    std::printf("rename latency: the driver host did not start\n");
    return;
  }
  daemon.use_in_this_process();
  corvane::testing::FakeRenderer peer([](const std::string& request) {
    if (request.starts_with("SUBSCRIBE")) return corvane::testing::kRefusal;
    return corvane::testing::FakeReply{corvane::testing::http_ok("<ok/>")};
  });
  auto renderers = std::make_shared<corvane::RendererList>();
  auto app = make_app(renderers);
  for (int round = 0; round < 5; ++round) {
    const std::string name = "Kitchen " + std::to_string(round);
    renderers->replace({corvane::testing::renderer_at(peer, name, "uuid:kitchen")});
    if (!app->select("uuid:kitchen", false)) {
      std::printf("rename latency: the selection failed\n");
      return;
    }
    const auto selected = SteadyClock::now();
    const std::string want = "Corvane → " + name;
    bool seen = false;
    while (!seen && SteadyClock::now() - selected < 10s) {
      seen = corvane::test::sink_description(daemon.client_env(), "Corvane") == want;
    }
    const auto ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - selected).count();
    std::printf("rename seen by pactl %.1f ms after the selection returned%s\n", ms, seen ? "" : " (not seen)");
  }
  (void)app->wait_for_endpoint_rename(10s);
  (void)app->wait_for_session_stops(10s);
  host.signal(SIGTERM);
  (void)host.wait(10s);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  log_to_dev_null(corvane::log::Level::Error);
  idle_minute();
  rename_latency();
  return 0;
}
