// The release check's HTTPS request against the tests' loopback release service: one whole
// fetch (connection, TLS handshake with certificate verification, request, answer, parse),
// for a release answer of about 300 bytes and one of exactly 1 MiB; first of all the
// process's first fetch, which loads libcurl as the program's first check does.
#include <benchmark/benchmark.h>

#include "app/release_fetch.hpp"
#include "support/release_service.hpp"

namespace {

corvane::test::ReleaseService& service() {
  static corvane::test::ReleaseService instance;
  return instance;
}

void fetch(benchmark::State& state, const char* name) {
  const auto endpoint = service().endpoint(name);
  for (auto _ : state) {
    auto release = corvane::update::fetch_latest_release(endpoint);
    if (!release) {
      state.SkipWithError(release.error().chain().c_str());
      break;
    }
    benchmark::DoNotOptimize(release);
  }
  state.SetLabel("one fetch against 127.0.0.1");
}

void first_fetch(benchmark::State& state) {
  const auto endpoint = service().endpoint("v0.2.0");
  for (auto _ : state) {
    auto release = corvane::update::fetch_latest_release(endpoint);
    if (!release) state.SkipWithError(release.error().chain().c_str());
  }
  state.SetLabel("libcurl loaded with it");
}

// Once, before any other fetch of this process.
BENCHMARK(first_fetch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(fetch, small_answer, "v0.2.0")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(fetch, answer_of_1MiB, "exactly-1mib")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
