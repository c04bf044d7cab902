// The logger's cost: a record that the filter drops, and a formatted line written to
// /dev/null by up to 8 threads at once.
#include <fcntl.h>

#include <benchmark/benchmark.h>

#include "base/log.hpp"

namespace {

using corvane::log::Level;

const corvane::log::Target kTarget{"corvane::bench"};

void install(Level global) {
  corvane::log::Config config;
  config.filter.global = global;
  config.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  corvane::log::init(config);
}

void FilteredOut(benchmark::State& state) {
  install(Level::Info);
  int value = 0;
  for (auto _ : state) {
    kTarget.trace("packet {} dropped", value++);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(FilteredOut);

void FormattedLine(benchmark::State& state) {
  if (state.thread_index() == 0) install(Level::Info);
  int value = 0;
  for (auto _ : state) kTarget.info("audio: packets={} subscribers={} pending={}", value++, 3, -44);
}
BENCHMARK(FormattedLine)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
