// The AirPlay 1 session start, inside the lab (`lab exec`): from the call to "session up"
// against the lab's AirPlay 1 receiver (sockets, timing responder, connect, OPTIONS,
// ANNOUNCE with the RSA-wrapped key, SETUP, RECORD, initial volume and the four other
// workers), each session then stopped.
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "airplay/session.hpp"
#include "audio/broadcaster.hpp"

namespace {

using namespace std::chrono_literals;
using namespace corvane;
using namespace corvane::airplay;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void SessionStartToLabReceiver(benchmark::State& state) {
  if (env("LAB_AP1_IP").empty() || env("LAB_PROG_IP").empty()) {
    state.SkipWithError("not in the lab (run it with lab exec)");
    return;
  }
  // The receiver as discovery reports it (et 0,1 with ek: aes-rsa; a model is announced).
  AirplayDevice device;
  device.name = env("LAB_AP1_NAME");
  device.id = "BENCH0000001";
  device.et = {0, 1};
  device.cn = {0, 1};
  device.ek = true;
  device.model = "ShairportSync";
  device.raop_port = static_cast<std::uint16_t>(std::stoi(env("LAB_AP1_PORT")));
  device.address = boost::asio::ip::make_address(env("LAB_AP1_IP"));
  const IpAddress local = boost::asio::ip::make_address(env("LAB_PROG_IP"));
  Broadcaster broadcaster;
  for (auto _ : state) {
    auto session = AirplaySession::start(AirplaySessionConfig{.device = device,
                                                              .pcm = broadcaster.subscribe(std::nullopt),
                                                              .password = std::nullopt,
                                                              .initial_volume = 80,
                                                              .rtsp_timeout = 3s,
                                                              .latency_ms = 2000,
                                                              .local_ip = local});
    if (!session) {
      state.SkipWithError(session.error().chain().c_str());
      return;
    }
    state.PauseTiming();
    session->stop();
    state.ResumeTiming();
  }
}
// Each start ends the receiver's previous session; a dozen are enough for a figure.
BENCHMARK(SessionStartToLabReceiver)->Unit(benchmark::kMillisecond)->Iterations(12)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
