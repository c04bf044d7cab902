// The controller's per-frame and idle costs: `speaker_list` with 200 renderers (a quarter
// of them Sonos groups) and 200 AirPlay receivers (AirPlay 1 and AirPlay 2 records, a
// quarter at a renderer's address), which the window calls on every frame it draws the
// Speakers card (goal: well under 1 ms); then, printed after the table, the CPU the reconnect
// watchdog's thread takes while there is nothing to reconnect (its poll once a second),
// read from the kernel's account of that one thread.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/app.hpp"
#include "base/log.hpp"
#include "support/private_env.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::App;

std::shared_ptr<App> make_app(std::shared_ptr<corvane::RendererList> renderers,
                              std::shared_ptr<corvane::airplay::AirplayDiscovery> airplay) {
  corvane::AppConfig config;
  config.advertise_ip = "127.0.0.1";
  config.bind = {boost::asio::ip::make_address("127.0.0.1"), 0};
  return App::create(config, std::move(renderers), std::move(airplay));
}

std::shared_ptr<corvane::RendererList> renderers(int count) {
  std::vector<corvane::Renderer> list;
  for (int i = 0; i < count; ++i) {
    corvane::Renderer r;
    r.friendly_name = fmt::format("Room {:03}", i);
    r.udn = fmt::format("uuid:RINCON_{:06}", i);
    r.ip = boost::asio::ip::make_address(fmt::format("10.1.{}.{}", i / 200, i % 200 + 1));
    r.resolved_ips = {r.ip};
    r.av_transport_control_url = fmt::format("http://{}:1400/MediaRenderer/AVTransport/Control", r.ip.to_string());
    if (i % 4 == 0) {
      r.zone_name = r.friendly_name;
      r.group_member_names = {"Kitchen", "Hall"};
      r.group_rendering_control_url = r.av_transport_control_url;
    }
    list.push_back(std::move(r));
  }
  auto shared = std::make_shared<corvane::RendererList>();
  shared->replace(std::move(list));
  return shared;
}

std::shared_ptr<corvane::airplay::AirplayDiscovery> receivers(int count) {
  auto discovery = corvane::airplay::AirplayDiscovery::create();
  for (int i = 0; i < count; ++i) {
    // A quarter share a renderer's address; the rest have their own.
    const auto address = boost::asio::ip::make_address(i % 4 == 0 ? fmt::format("10.1.0.{}", i % 200 + 1)
                                                                   : fmt::format("10.2.{}.{}", i / 200, i % 200 + 1));
    const std::string id = fmt::format("0A0B0C{:06X}", i);
    if (i % 2 == 0) {
      discovery->upsert(corvane::airplay::kRaopServiceType,
                        {fmt::format("{}@Speaker {:03}._raop._tcp.local.", id, i), 5000, {address},
                         {{"cn", "0,1"}, {"et", "0,1"}, {"am", "AirPort10,115"}}});
    } else {
      discovery->upsert(corvane::airplay::kAirplayServiceType,
                        {fmt::format("Speaker {:03}._airplay._tcp.local.", i), 7000, {address},
                         {{"deviceid", id}, {"features", "0x405FCA00,0x18340"}, {"model", "AudioAccessory5,1"}}});
    }
  }
  return discovery;
}

void SpeakerList(benchmark::State& state) {
  corvane::test::PrivateEnv env;
  auto app = make_app(renderers(static_cast<int>(state.range(0))), receivers(static_cast<int>(state.range(1))));
  std::size_t rows = 0;
  for (auto _ : state) {
    auto list = app->speaker_list();
    rows = list.first.size();
    benchmark::DoNotOptimize(list);
  }
  state.SetLabel(fmt::format("{} rows", rows));
}
BENCHMARK(SpeakerList)->Args({200, 200})->Args({20, 20})->Unit(benchmark::kMicrosecond);

// utime + stime of the thread whose kernel name is `name`, in clock ticks; -1 when not found.
long thread_ticks(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line != name) continue;
    std::ifstream stat_file(task.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // After "pid (comm) ": state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  }
  return -1;
}

void watchdog_idle_cpu() {
  const char* override = std::getenv("CORVANE_BENCH_IDLE_SECONDS");
  const int seconds = override ? std::atoi(override) : 60;
  corvane::test::PrivateEnv env;
  auto app = make_app(renderers(200), receivers(200));
  app->spawn_reconnect_watchdog();
  std::this_thread::sleep_for(200ms);
  // The kernel keeps the first 15 bytes of the thread's name.
  const std::string name = "corvane-reconne";
  const long before = thread_ticks(name);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long after = thread_ticks(name);
  app->shutdown.store(true);
  (void)app->wait_for_service_threads(5s);
  if (before < 0 || after < 0) {
    std::printf("watchdog idle CPU: its thread was not found\n");
    return;
  }
  const double ms = static_cast<double>(after - before) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("watchdog idle CPU: %.0f ms in %d s (%.4f %% of one core; the kernel counts in %ld ms ticks)\n", ms,
              seconds, ms / (seconds * 10.0), 1000 / ::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  corvane::log::Config quiet;
  quiet.filter.global = corvane::log::Level::Error;
  quiet.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  corvane::log::init(quiet);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  watchdog_idle_cpu();
  return 0;
}
