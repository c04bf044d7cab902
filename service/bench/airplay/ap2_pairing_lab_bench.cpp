// Transient pair-setup against the lab's AirPlay 2 receiver, connection included: run
// inside the lab (`lab exec build/release/service/bench/ap2_pairing_lab_bench`); outside it
// the benchmark reports that it was skipped.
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

}  // namespace
}  // namespace corvane::ap2

BENCHMARK_MAIN();
