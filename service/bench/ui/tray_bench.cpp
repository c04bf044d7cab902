// The tray's costs on a private session bus with a stand-in watcher: `tray::refresh` when
// nothing changed (what every window frame pays), with the bus messages the item sent
// meanwhile counted by dbus-monitor (goal 0); and the time from a host's menu Event leaving
// the host to the controller call on `corvane-tray-events`.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "app/app.hpp"
#include "base/log.hpp"
#include "ui/tray.hpp"
#include "support/fake_sni_watcher.hpp"
#include "support/session_bus.hpp"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

corvane::tray::TrayHandle* g_tray = nullptr;

void RefreshUnchanged(benchmark::State& state) {
  for (auto _ : state) corvane::tray::refresh(*g_tray);
}
BENCHMARK(RefreshUnchanged);

// What the controller sees of a menu click: the time of each adjust_latency call.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Steady::time_point> times;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  log::Config quiet;
  quiet.filter.global = log::Level::Warn;
  log::init(quiet);
  test::SessionBus bus;
  bus.use();
  test::FakeWatcher watcher(bus);
  if (!watcher.ready()) return 1;

  // A session on show, with the readings a frame makes: the status text, the flags.
  auto arrivals = std::make_shared<Arrivals>();
  tray::Controller controller;
  controller.has_session = [] { return true; };
  controller.session_name = [] { return std::optional<std::string>("Living Room + Kitchen"); };
  controller.streaming_enabled = [] { return true; };
  controller.web_ui_enabled = [] { return false; };
  controller.audio_active = [] { return true; };
  controller.adjust_latency = [arrivals](std::int32_t) -> std::int64_t {
    const auto now = Steady::now();
    {
      std::lock_guard lock(arrivals->mutex);
      arrivals->times.push_back(now);
    }
    arrivals->arrived.notify_one();
    return 0;
  };
  auto tray = tray::build(controller, {});
  if (!tray) {
    std::fprintf(stderr, "tray: %s\n", tray.error().chain().c_str());
    return 1;
  }
  g_tray = tray->get();
  const auto line = watcher.registration(1, 5s);
  if (!line) return 1;
  const std::string name = test::registration_field(*line, "registered ");
  const std::string unique = test::registration_field(*line, "sender=");

  test::Child monitor("/usr/bin/dbus-monitor", {"--address", bus.address(), fmt::format("sender='{}'", unique)},
                      bus.env());
  if (!monitor.wait_for_stdout("NameAcquired", 5s)) return 1;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)monitor.wait_for_stdout("\x01 never printed", 500ms);
  std::size_t sent = 0;
  const std::string mark = "sender=" + unique + " ";
  for (std::size_t at = 0; (at = monitor.out().find(mark, at)) != std::string::npos; at += mark.size()) ++sent;
  std::printf("bus messages the item sent during the unchanged refreshes: %zu\n", sent);

  // Menu Event → controller call, one click at a time.
  auto connection = sdbus::createSessionBusConnection();
  auto menu = sdbus::createProxy(*connection, name, "/MenuBar");
  constexpr int kClicks = 500;
  std::vector<double> micros;
  for (int i = 0; i < kClicks; ++i) {
    const auto before = Steady::now();
    menu->callMethod("Event")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(std::int32_t{4}, std::string("clicked"), sdbus::Variant(std::int32_t{0}), std::uint32_t{0});
    std::unique_lock lock(arrivals->mutex);
    if (!arrivals->arrived.wait_for(lock, 5s, [&] { return arrivals->times.size() == static_cast<std::size_t>(i + 1); })) {
      std::fprintf(stderr, "click %d never reached the controller\n", i);
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(arrivals->times.back() - before).count());
  }
  std::ranges::sort(micros);
  std::printf("menu Event to controller call over %d clicks: median %.0f µs, p99 %.0f µs, max %.0f µs\n", kClicks,
              micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.back());
  tray->reset();
  return 0;
}
