// Pairing against the lab's AirPlay 2 receiver: transient pair-setup (connection included)
// in the default lab; PIN pair-setup and pair-verify (each without the connection) when the
// lab runs with LAB_AP2_PIN. Run inside the lab (`lab exec
// build/release/service/bench/ap2_pairing_lab_bench`); elsewhere the benchmarks report that
// they were skipped.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "airplay/ap2/ap2_rtsp.hpp"

namespace corvane::ap2 {
namespace {

void BM_TransientPairSetupLab(benchmark::State& state) {
  const char* ip = std::getenv("LAB_AP2_IP");
  const char* own = std::getenv("LAB_PROG_IP");
  if (ip == nullptr || own == nullptr) {
    state.SkipWithError("not in the lab (LAB_AP2_IP unset)");
    return;
  }
  const char* port_text = std::getenv("LAB_AP2_PORT");
  const auto port = static_cast<std::uint16_t>(port_text ? std::atoi(port_text) : 7000);
  for (auto _ : state) {
    auto connection = Ap2RtspConnection::connect(boost::asio::ip::make_address(ip), port,
                                                 boost::asio::ip::make_address(own), std::chrono::seconds(5));
    if (!connection) {
      state.SkipWithError(connection.error().chain().c_str());
      return;
    }
    auto paired = (*connection)->pair_setup_transient();
    if (!paired || !std::holds_alternative<TransientPaired>(*paired)) {
      state.SkipWithError(paired ? "receiver wants a PIN" : paired.error().chain().c_str());
      return;
    }
  }
}
BENCHMARK(BM_TransientPairSetupLab)->Unit(benchmark::kMillisecond)->Iterations(20);

// A connection to the PIN lab's receiver, or none with the reason given to `state`.
std::unique_ptr<Ap2RtspConnection> connect_pin_lab(benchmark::State& state) {
  const char* ip = std::getenv("LAB_AP2_IP");
  const char* own = std::getenv("LAB_PROG_IP");
  const char* pin = std::getenv("LAB_AP2_PIN");
  if (ip == nullptr || own == nullptr || pin == nullptr || *pin == '\0') {
    state.SkipWithError("not in a lab started with LAB_AP2_PIN");
    return nullptr;
  }
  const char* port_text = std::getenv("LAB_AP2_PORT");
  const auto port = static_cast<std::uint16_t>(port_text ? std::atoi(port_text) : 7000);
  // Short time-outs: after pair-verify this receiver stays plain and leaves the sealed
  // TEARDOWN of the connection's end unanswered.
  auto connection = Ap2RtspConnection::connect(boost::asio::ip::make_address(ip), port,
                                               boost::asio::ip::make_address(own), std::chrono::milliseconds(300));
  if (!connection) {
    state.SkipWithError(connection.error().chain().c_str());
    return nullptr;
  }
  return std::move(*connection);
}

Result<PairingCredentials> pin_pairing(Ap2RtspConnection& connection, const ControllerIdentity& identity) {
  return connection.pair_setup_pin(std::getenv("LAB_AP2_PIN"), identity.controller_id, identity.controller_seed_hex);
}

void BM_PinPairSetupLab(benchmark::State& state) {
  const auto identity = new_controller_identity();
  for (auto _ : state) {
    state.PauseTiming();
    auto connection = connect_pin_lab(state);
    state.ResumeTiming();
    if (!connection) return;
    auto paired = pin_pairing(*connection, identity);
    if (!paired) {
      state.SkipWithError(paired.error().chain().c_str());
      return;
    }
    state.PauseTiming();
    connection.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PinPairSetupLab)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PairVerifyLab(benchmark::State& state) {
  const auto identity = new_controller_identity();
  auto first = connect_pin_lab(state);
  if (!first) return;
  auto credentials = pin_pairing(*first, identity);
  if (!credentials) {
    state.SkipWithError(credentials.error().chain().c_str());
    return;
  }
  first.reset();
  for (auto _ : state) {
    state.PauseTiming();
    auto connection = connect_pin_lab(state);
    state.ResumeTiming();
    if (!connection) return;
    auto verified = connection->pair_verify(*credentials);
    if (!verified) {
      state.SkipWithError(verified.error().error.chain().c_str());
      return;
    }
    state.PauseTiming();
    connection.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PairVerifyLab)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace corvane::ap2

BENCHMARK_MAIN();
