// PcmRing throughput for the chunk sizes the driver meets (one frame, one 2 ms tick,
// one full reply, an oversized write) and the cost of an uncontended spin lock.
#include <benchmark/benchmark.h>

#include <vector>

#include "ioctl.h"

namespace {

void BM_PcmRingWriteRead(benchmark::State& state) {
  KxResetMachine();
  PcmRing ring;
  PcmRingInit(&ring, CORVANE_PCM_RING_BYTES);
  const auto chunk = static_cast<ULONG>(state.range(0));
  std::vector<UCHAR> in(chunk, 0x5A), out(chunk);
  for (auto _ : state) {
    PcmRingWrite(&ring, in.data(), chunk);
    ULONG got = PcmRingRead(&ring, out.data(), chunk);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * chunk);
  PcmRingFree(&ring);
}
BENCHMARK(BM_PcmRingWriteRead)->Arg(4)->Arg(352)->Arg(8192)->Arg(40000);

void BM_SpinLockUncontended(benchmark::State& state) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  for (auto _ : state) {
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
    benchmark::ClobberMemory();
    KeReleaseSpinLock(&lock, old);
  }
}
BENCHMARK(BM_SpinLockUncontended);

}  // namespace

BENCHMARK_MAIN();
