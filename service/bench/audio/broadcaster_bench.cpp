// The cost of one broadcast on the audio thread, for 1, 8 and 64 subscribers: with queues
// that have room (drained every 100 chunks, outside the timing) and with every queue full.
#include <benchmark/benchmark.h>

#include "audio/broadcaster.hpp"

namespace {

using corvane::Broadcaster;
using corvane::PcmChunk;
using corvane::Receiver;

// One buffer is allocated here, before the timed loops, and each broadcast passes the same shared
// pointer, so building audio data is not part of the figure.
PcmChunk packet() { return std::make_shared<const std::vector<std::uint8_t>>(1764, 0); }

std::vector<Receiver<PcmChunk>> subscribe(Broadcaster& broadcaster, std::int64_t count) {
  std::vector<Receiver<PcmChunk>> receivers;
  // The caller must hold the returned receivers through its timed loop, since they are the
  // subscribers being measured.
  for (std::int64_t i = 0; i < count; ++i) receivers.push_back(broadcaster.subscribe(std::nullopt));
  return receivers;
}

void BroadcastWithRoom(benchmark::State& state) {
  Broadcaster broadcaster;
  auto receivers = subscribe(broadcaster, state.range(0));
  const PcmChunk chunk = packet();
  int since_drain = 0;
  for (auto _ : state) {
    broadcaster.broadcast(chunk);
    // The drain has to come before a queue reaches kSubscriberQueueChunks, or later iterations
    // would measure the full-queue case instead.
    if (++since_drain == 100) {
      state.PauseTiming();
      for (auto& rx : receivers) {
        while (rx.try_recv()) {
        }
      }
      since_drain = 0;
      state.ResumeTiming();
    }
  }
  state.SetLabel("ns per broadcast");
}
BENCHMARK(BroadcastWithRoom)->Arg(1)->Arg(8)->Arg(64);

void BroadcastEveryQueueFull(benchmark::State& state) {
  Broadcaster broadcaster;
  auto receivers = subscribe(broadcaster, state.range(0));
  const PcmChunk chunk = packet();
  // Nothing receives in this benchmark, so these untimed broadcasts fill each queue and the first
  // timed one already meets full queues.
  for (std::size_t i = 0; i < corvane::kSubscriberQueueChunks; ++i) broadcaster.broadcast(chunk);
  for (auto _ : state) broadcaster.broadcast(chunk);
  state.SetLabel("ns per broadcast");
}
BENCHMARK(BroadcastEveryQueueFull)->Arg(1)->Arg(8)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
