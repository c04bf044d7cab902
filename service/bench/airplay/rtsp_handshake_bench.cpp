// AirPlay 1 RTSP costs: reading a receiver's SETUP answer, wrapping the audio key with
// RSA-OAEP, and, inside the lab (`lab exec`), the full handshake with the lab's receiver:
// connect, OPTIONS with Apple-Challenge, ANNOUNCE (aes-rsa), SETUP, RECORD, SET_PARAMETER
// volume and TEARDOWN; and the whole AirPlay 1 session start against that receiver, from
// the call to "session up" (sockets, timing responder, that handshake with the initial
// volume, and the four other workers).
#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "airplay/rtsp.hpp"
#include "airplay/session.hpp"
#include "audio/broadcaster.hpp"
#include "base/socket.hpp"

namespace {

using namespace std::chrono_literals;
using namespace corvane;
using namespace corvane::airplay;

void ParseSetupAnswer(benchmark::State& state) {
  const std::string bytes =
      "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 1\r\nAudio-Jack-Status: connected; type=analog\r\n"
      "Transport: RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=6002;timing_port=6003;"
      "server_port=6001\r\nAudio-Latency: 11025\r\nServer: AirTunes/105.1\r\n\r\n";
  for (auto _ : state) {
    auto response = parse_response(bytes);
    benchmark::DoNotOptimize(setup_reply(*response));
  }
}
BENCHMARK(ParseSetupAnswer);

void RsaWrapKey(benchmark::State& state) {
  const SecretBytes<16> key = SecretBytes<16>::random();
  for (auto _ : state) benchmark::DoNotOptimize(rsa_wrap_key(key.span()));
}
BENCHMARK(RsaWrapKey)->Unit(benchmark::kMicrosecond);

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void HandshakeToLabReceiver(benchmark::State& state) {
  if (env("LAB_AP1_IP").empty() || env("LAB_PROG_IP").empty()) {
    state.SkipWithError("not in the lab (run it with lab exec)");
    return;
  }
  const IpAddress remote = boost::asio::ip::make_address(env("LAB_AP1_IP"));
  const IpAddress local = boost::asio::ip::make_address(env("LAB_PROG_IP"));
  const auto port = static_cast<std::uint16_t>(std::stoi(env("LAB_AP1_PORT")));
  const std::string password = env("LAB_AP1_PASSWORD");
  for (auto _ : state) {
    RtspConnectConfig config{remote, port, local, 3s, std::nullopt, false};
    if (!password.empty()) config.password = Secret(std::string_view(password));
    auto connection = RtspConnection::connect(std::move(config));
    if (!connection || !connection->options_challenge() || !connection->announce(random_rsa_cipher())) {
      state.SkipWithError("handshake failed before SETUP");
      return;
    }
    auto setup = connection->setup(50000, 50001);
    if (!setup || !connection->record(1, 1) || !connection->set_volume(-30.0f)) {
      state.SkipWithError("handshake failed");
      return;
    }
    connection->teardown();
  }
}
// Each handshake ends a session on the receiver; a dozen are enough for a figure.
BENCHMARK(HandshakeToLabReceiver)->Unit(benchmark::kMillisecond)->Iterations(12)->UseRealTime();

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
