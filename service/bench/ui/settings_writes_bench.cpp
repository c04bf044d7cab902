// Settings writes while the window stands open and nobody touches it: the real program on a
// private X server with the getting-started guide, the update banner and the Advanced card
// open, its config.json watched through inotify for a minute. Goal: 0. Printed figures only.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <thread>

#include "support/file_writes.hpp"
#include "support/x_server.hpp"
#include "ui/support/seeded_window.hpp"

int main() {
  using namespace std::chrono_literals;
  using namespace corvane;
  test::XServer x;
  // A buffer beyond the Advanced row's range, so that opening the card saves once (counted
  // apart); a release newer than this build for the banner; no check due during the run.
  test::SeededHome home({{"airplay_latency_ms", 5000},
                         {"update_latest_tag", "v0.2.0"},
                         {"update_last_check_unix", static_cast<std::int64_t>(std::time(nullptr))}});
  test::FileWrites writes(home.config());
  auto run = home.start(x);
  if (!run->window()) {
    std::printf("the window did not open:\n%s\n", run->log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const int at_start = writes.count();
  if (!test::open_advanced(x, test::shot_dir() / "bench-advanced-closed.png")) {
    std::printf("the Advanced card was not found\n");
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const int on_opening = writes.count() - at_start;
  const int before = writes.count();
  std::this_thread::sleep_for(60s);
  const int idle = writes.count() - before;
  x.screenshot(test::shot_dir() / "bench-advanced-open.png");
  std::printf("settings writes: %d at start, %d on opening Advanced (a stored 5000 ms saved as 3000; expected 1)\n",
              at_start, on_opening);
  std::printf("settings writes per idle minute with the window open (guide, update banner, Advanced): %d (goal 0)\n",
              idle);
  run->child().signal(SIGTERM);
  return run->child().wait(10s) == 0 ? 0 : 1;
}
