// The AirPlay 2 session against the lab's real AirPlay 2 receiver: the start time (from the
// connect to `start` returning, "session up") of the realtime and of the buffered stream,
// the stop time, and the CPU the process spends per second of audio in steady state, next
// to an AirPlay 1 session to the lab's AirPlay 1 receiver in the same run. A 440 Hz tone is
// fed at real-time pace throughout. Run inside the lab, as root (the PTP grandmaster serves
// from ports 319 and 320): `lab exec build/release/service/bench/ap2_session_lab_bench`.
// Elsewhere it reports that it was skipped.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "airplay/ap2/ap2_session.hpp"
#include "airplay/discovery.hpp"
#include "airplay/session.hpp"
#include "audio/broadcaster.hpp"
#include "base/log.hpp"
#include "support/tone_feeder.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kStartRuns = 5;
constexpr auto kWarmUp = 2s;
constexpr auto kCpuWindow = 10s;
// The lab's AirPlay 2 receiver takes a moment to end one session before it takes the next
// (observed: an immediate new SETUP is sometimes refused).
constexpr auto kBetweenSessions = 700ms;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

double ms_since(SteadyClock::time_point from) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - from).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string list(const std::vector<double>& values) {
  std::string text;
  for (const double v : values) text += fmt::format("{}{:.0f}", text.empty() ? "" : " ", v);
  return text;
}

// The lab's AirPlay 2 receiver as discovery records it (its TXT record's features and model).
airplay::AirplayDevice ap2_device() {
  airplay::AirplayDevice device;
  device.name = env("LAB_AP2_NAME").empty() ? "Lab AirPlay 2" : env("LAB_AP2_NAME");
  device.id = "lab-ap2";
  device.address = boost::asio::ip::make_address(env("LAB_AP2_IP"));
  device.airplay_port = static_cast<std::uint16_t>(env("LAB_AP2_PORT").empty() ? 7000 : std::stoi(env("LAB_AP2_PORT")));
  device.features = 0x18340405FCA00ull;
  device.model = "ShairportSync";
  return device;
}

// The lab's AirPlay 1 receiver, found by discovery (its RAOP record decides the cipher).
std::optional<airplay::AirplayDevice> ap1_device() {
  auto discovery = airplay::AirplayDiscovery::create();
  auto browsing = airplay::AirplayDiscovery::start(discovery, std::nullopt);
  if (!browsing) return std::nullopt;
  const std::string name = env("LAB_AP1_NAME");
  for (int i = 0; i < 500; ++i) {
    for (auto& device : discovery->list())
      if (device.name == name && device.raop_port != 0) return device;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

IpAddress local_ip() { return boost::asio::ip::make_address(env("LAB_PROG_IP")); }

ap2::Ap2SessionConfig ap2_config(Broadcaster& broadcaster, bool buffered) {
  return ap2::Ap2SessionConfig{ap2_device(), broadcaster.subscribe(std::nullopt), std::nullopt, 80, 2000, local_ip(),
                               !buffered};
}

using Ap2Start = std::expected<std::unique_ptr<ap2::Ap2Session>, ap2::Ap2StartError>;

std::string why(const Ap2Start& start) {
  if (start) return "";
  return start.error().error ? start.error().error->chain() : "the receiver wants a PIN";
}

// A start, tried once more after a pause when the receiver is still ending the previous
// session.
Ap2Start start_ap2(const std::shared_ptr<Broadcaster>& broadcaster, bool buffered, double* took_ms = nullptr) {
  for (int attempt = 0;; ++attempt) {
    const auto t0 = SteadyClock::now();
    auto session = ap2::Ap2Session::start(ap2_config(*broadcaster, buffered));
    if (took_ms) *took_ms = ms_since(t0);
    if (session || attempt == 1) return session;
    std::printf("  (start failed, trying once more: %s)\n", why(session).c_str());
    std::this_thread::sleep_for(2s);
  }
}

void start_and_stop_times(bool buffered) {
  const char* kind = buffered ? "buffered" : "realtime";
  std::vector<double> starts;
  std::vector<double> stops;
  for (int run = 0; run < kStartRuns; ++run) {
    auto broadcaster = std::make_shared<Broadcaster>();
    test::ToneFeeder feeder(broadcaster);
    double took = 0;
    auto session = start_ap2(broadcaster, buffered, &took);
    if (!session) {
      std::printf("  AirPlay 2 %s start failed: %s\n", kind, why(session).c_str());
      std::this_thread::sleep_for(kBetweenSessions);
      continue;
    }
    if ((*session)->buffered() != buffered) std::printf("  note: asked for %s, got the other stream\n", kind);
    starts.push_back(took);
    std::this_thread::sleep_for(1s);
    const auto t0 = SteadyClock::now();
    (*session)->stop();
    stops.push_back(ms_since(t0));
    session->reset();
    std::this_thread::sleep_for(kBetweenSessions);
  }
  std::printf("AirPlay 2 %s session start (connect to session up): median %.0f ms of %zu runs [%s]\n", kind,
              median(starts), starts.size(), list(starts).c_str());
  std::printf("AirPlay 2 %s session stop: median %.0f ms of %zu runs [%s]\n", kind, median(stops), stops.size(),
              list(stops).c_str());
}

// CPU time of every thread of this process by thread id, with its kernel name.
struct ThreadTime {
  std::string name;
  double cpu_ms = 0;
};
std::map<std::string, ThreadTime> thread_times() {
  static const double kTickMs = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::map<std::string, ThreadTime> times;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // After the name: state, then fields 4 to 13, then utime and stime (fields 14 and 15).
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 13; ++i) rest >> field;
    double utime = 0;
    double stime = 0;
    rest >> utime >> stime;
    times[task.path().filename()] = ThreadTime{stat.substr(open + 1, close - open - 1), (utime + stime) * kTickMs};
  }
  return times;
}

double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct CpuFigure {
  double process_ms_per_s = 0;   // the whole process, tone feeder included
  double sessions_ms_per_s = 0;  // the "corvane-" threads only
  std::map<std::string, double> by_thread;
};

// Process and per-thread CPU per second of audio over the window, after a warm-up; the
// session runs while `run` keeps it (it returns false when the session could not start).
std::optional<CpuFigure> steady_cpu(const std::function<bool(const std::shared_ptr<Broadcaster>&,
                                                             const std::function<void()>&)>& run) {
  std::optional<CpuFigure> figure;
  auto broadcaster = std::make_shared<Broadcaster>();
  test::ToneFeeder feeder(broadcaster);
  const bool ran = run(broadcaster, [&] {
    std::this_thread::sleep_for(kWarmUp);
    const auto threads_before = thread_times();
    const double cpu_before = process_cpu_ms();
    const auto chunks_before = feeder.chunks();
    std::this_thread::sleep_for(kCpuWindow);
    const double cpu = process_cpu_ms() - cpu_before;
    const double audio_s = static_cast<double>(feeder.chunks() - chunks_before) / 100.0;
    CpuFigure out;
    out.process_ms_per_s = cpu / audio_s;
    for (const auto& [tid, after] : thread_times()) {
      const auto before = threads_before.find(tid);
      const double used = after.cpu_ms - (before == threads_before.end() ? 0 : before->second.cpu_ms);
      out.by_thread[after.name] += used / audio_s;
      if (after.name.starts_with("corvane-")) out.sessions_ms_per_s += used / audio_s;
    }
    figure = out;
  });
  if (!ran) return std::nullopt;
  return figure;
}

void print_cpu(const char* what, const CpuFigure& figure) {
  std::string threads;
  for (const auto& [name, ms] : figure.by_thread)
    threads += fmt::format("{}{} {:.2f}", threads.empty() ? "" : ", ", name, ms);
  std::printf("%s steady-state CPU: %.2f ms per second of audio (process), %.2f ms (session threads) [%s]\n", what,
              figure.process_ms_per_s, figure.sessions_ms_per_s, threads.c_str());
}

std::optional<CpuFigure> ap2_cpu(bool buffered) {
  return steady_cpu([buffered](const std::shared_ptr<Broadcaster>& broadcaster, const std::function<void()>& measure) {
    auto session = start_ap2(broadcaster, buffered);
    if (!session) {
      std::printf("  AirPlay 2 %s start failed: %s\n", buffered ? "buffered" : "realtime", why(session).c_str());
      return false;
    }
    measure();
    (*session)->stop();
    std::this_thread::sleep_for(kBetweenSessions);
    return true;
  });
}

std::optional<CpuFigure> ap1_cpu(const airplay::AirplayDevice& device) {
  return steady_cpu([&device](const std::shared_ptr<Broadcaster>& broadcaster, const std::function<void()>& measure) {
    airplay::AirplaySessionConfig config{.device = device,
                                         .pcm = broadcaster->subscribe(std::nullopt),
                                         .password = std::nullopt,
                                         .initial_volume = 80,
                                         .rtsp_timeout = 3s,
                                         .latency_ms = 2000,
                                         .local_ip = local_ip()};
    auto session = airplay::AirplaySession::start(std::move(config));
    if (!session) {
      std::printf("  AirPlay 1 start failed: %s\n", session.error().chain().c_str());
      return false;
    }
    measure();
    session->stop();
    return true;
  });
}

}  // namespace

int main() {
  if (env("LAB_AP2_IP").empty() || env("LAB_AP1_IP").empty() || env("LAB_PROG_IP").empty()) {
    std::printf("AirPlay 2 session lab benchmarks: skipped (needs the lab: lab exec ap2_session_lab_bench)\n");
    return 0;
  }
  if (!env("LAB_AP2_PIN").empty()) {
    std::printf("AirPlay 2 session lab benchmarks: skipped (the receiver takes a PIN of its own)\n");
    return 0;
  }
  // Warnings and errors only, so that the figures stand out.
  log::Config log_config;
  log_config.filter.global = log::Level::Warn;
  log::init(log_config);

  start_and_stop_times(false);
  start_and_stop_times(true);

  const auto ap1 = ap1_device();
  if (!ap1) std::printf("AirPlay 1 receiver %s not found\n", env("LAB_AP1_NAME").c_str());
  const auto ap1_figure = ap1 ? ap1_cpu(*ap1) : std::nullopt;
  const auto realtime = ap2_cpu(false);
  const auto buffered = ap2_cpu(true);
  if (ap1_figure) print_cpu("AirPlay 1", *ap1_figure);
  if (realtime) print_cpu("AirPlay 2 realtime", *realtime);
  if (buffered) print_cpu("AirPlay 2 buffered", *buffered);
  for (const auto& [what, figure] : {std::pair{"realtime", realtime}, std::pair{"buffered", buffered}}) {
    if (!ap1_figure || !figure) continue;
    std::printf("AirPlay 2 %s / AirPlay 1 CPU ratio: %.2f (process), %.2f (session threads)\n", what,
                figure->process_ms_per_s / ap1_figure->process_ms_per_s,
                figure->sessions_ms_per_s / ap1_figure->sessions_ms_per_s);
  }
  return 0;
}
