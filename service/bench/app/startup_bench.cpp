// How lean a headless start is: the program with `--headless --source sine --no-discovery
// --no-airplay` on loopback, a private home for every run.
//
// Printed per program: the time from starting the process to its "HTTP server listening"
// line (median, fastest and slowest of --runs, 10 by default); a second later its RSS, the
// part of it that is shared libraries, and the number of libraries mapped, naming any of
// libavcodec's (x264, x265, dav1d, aom, vpx, librsvg) among them. Goal: 15 ms, 16 MB, none
// of those.
//
// Measured: the program as built, and the same program linked with every library the
// finished program links (the linker leaves out those nothing calls yet: today the window's
// OpenGL, GLFW and stb), so the figure that counts is known before their code lands.
// libcurl is in neither: the release check loads it at its first request. Program paths
// given on the command line are measured instead (an older build, for a before-and-after).
//
// Then what comes later into a process that already runs as the program does: the first
// AirPlay 2 AAC stream's codec module (the libraries and resident memory it brings, the
// time) and its first encoder, and the first release check's libcurl.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "airplay/ap2/aac_encoder.hpp"
#include "app/release_fetch.hpp"
#include "support/proc_memory.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using namespace corvane;
using SteadyClock = std::chrono::steady_clock;

double ms_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

double mb(std::size_t kb) { return static_cast<double>(kb) / 1024.0; }

struct Run {
  double startup_ms = 0;
  test::ProcessMemory memory;
};

std::optional<Run> run_once(const std::string& program) {
  test::TempHome home;
  const std::vector<std::string> args{"--headless",   "--source", "sine",      "--no-discovery", "--no-airplay",
                                      "--port",       "0",        "--bind",    "127.0.0.1"};
  const auto start = SteadyClock::now();
  test::Child child(program, args, home.env());
  if (!child.wait_for_stderr("HTTP server listening", 10s)) {
    std::fprintf(stderr, "%s did not start:\n%s\n", program.c_str(), child.err().c_str());
    return std::nullopt;
  }
  Run run{ms_since(start), {}};
  // Settled: the audio thread runs, every start-up step is done.
  (void)child.wait_for_stderr("\x01 never logged", 1s);
  run.memory = test::process_memory(child.pid());
  child.signal(SIGTERM);
  (void)child.wait(10s);
  return run;
}

bool measure(const std::string& label, const std::string& program, int runs) {
  std::vector<double> times;
  std::vector<std::size_t> rss;
  test::ProcessMemory last;
  for (int i = 0; i < runs; ++i) {
    auto run = run_once(program);
    if (!run) return false;
    times.push_back(run->startup_ms);
    rss.push_back(run->memory.rss_kb);
    last = std::move(run->memory);
  }
  std::sort(times.begin(), times.end());
  std::sort(rss.begin(), rss.end());
  const double median = (times[(times.size() - 1) / 2] + times[times.size() / 2]) / 2;
  const auto codec = last.mapped(test::kCodecLibraries);
  std::printf("%s\n  %s\n", label.c_str(), program.c_str());
  std::printf("  start to \"HTTP server listening\": median %.1f ms (fastest %.1f, slowest %.1f, %d runs)  goal 15 ms\n",
              median, times.front(), times.back(), runs);
  std::printf("  steady RSS %.1f MB (median), of it %.1f MB shared libraries, %.1f MB its own  goal 16 MB\n",
              mb(rss[rss.size() / 2]), mb(last.library_kb()), mb(last.rss_kb - last.library_kb()));
  std::printf("  %zu shared libraries mapped; of libavcodec's: %s\n", last.libraries.size(),
              codec.empty() ? "none" : fmt::format("{}", fmt::join(codec, " ")).c_str());
  return true;
}

// What loading the module brings into a process that already runs as the program does.
void codec_module_cost() {
  const test::ProcessMemory before = test::process_memory(::getpid());
  auto start = SteadyClock::now();
  const auto module = airplay::codec_module();
  const double load_ms = ms_since(start);
  if (!module) {
    std::printf("codec module: unavailable (%s)\n", module.error().chain().c_str());
    return;
  }
  start = SteadyClock::now();
  const auto encoder = ap2::AacEncoder::create();
  const double create_ms = ms_since(start);
  const test::ProcessMemory after = test::process_memory(::getpid());
  std::printf("first AAC stream: codec module loaded in %.1f ms, +%zu shared libraries (%s mapped), +%.1f MB "
              "resident; AAC encoder %s in %.1f ms\n",
              load_ms, after.libraries.size() - before.libraries.size(),
              after.mapped({"libavcodec"}).empty() ? "libavcodec not" : "libavcodec",
              mb(after.rss_kb) - mb(before.rss_kb), encoder ? "made" : "failed", create_ms);
}

// What the release check's first request brings: libcurl and what it links, in a child of
// this process, so that neither load counts what the other brought in first.
void curl_cost() {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child != 0) {
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    return;
  }
  const test::ProcessMemory before = test::process_memory(::getpid());
  const auto start = SteadyClock::now();
  const auto curl = update::curl_library();
  const double load_ms = ms_since(start);
  if (!curl) {
    std::printf("first release check: libcurl unavailable (%s)\n", curl.error().chain().c_str());
    std::fflush(stdout);
    ::_exit(0);
  }
  const test::ProcessMemory after = test::process_memory(::getpid());
  std::printf("first release check: libcurl loaded and initialised in %.1f ms, +%zu shared libraries, +%.1f MB "
              "resident\n",
              load_ms, after.libraries.size() - before.libraries.size(), mb(after.rss_kb) - mb(before.rss_kb));
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  std::vector<std::string> programs;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      programs.emplace_back(argv[i]);
    }
  }
  bool ok = true;
  if (programs.empty()) {
    ok = measure("the program as built", CORVANE_BINARY, runs);
    ok = measure("the program linked with every library it will link", CORVANE_EVERY_LIBRARY, runs) && ok;
  } else {
    for (const auto& program : programs) ok = measure("the program", program, runs) && ok;
  }
  curl_cost();
  codec_module_cost();
  return ok ? 0 : 1;
}
