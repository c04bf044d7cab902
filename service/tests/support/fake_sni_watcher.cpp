/*
 * Runs the watcher script as a child process on the test's session bus and learns of registrations
 * by searching its standard output. The constructor waits up to ten seconds for the script to be
 * ready.
 */
#include "support/fake_sni_watcher.hpp"

#include <signal.h>

#include <algorithm>

namespace corvane::test {
namespace {
constexpr const char* kWatcherScript = CORVANE_TEST_SUPPORT_DIR "/fake_sni_watcher.py";
}

FakeWatcher::FakeWatcher(const SessionBus& bus) {
  child_.emplace("/usr/bin/python3", std::vector<std::string>{kWatcherScript}, bus.env());
  ready_ = child_->wait_for_stdout("ready\n", std::chrono::seconds(10));
}

// Searches the whole output afresh each round, so earlier registrations can be asked for again.
// Needs the running child, so call it before stop().
std::optional<std::string> FakeWatcher::registration(int n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string& out = child_->out();
    std::size_t at = 0;
    int found = 0;
    while ((at = out.find("registered ", at)) != std::string::npos) {
      if (++found == n) {
        const auto end = out.find('\n', at);
        // A line without its newline is still being printed, so it is left for the next round.
        if (end != std::string::npos) return out.substr(at, end - at);
        break;
      }
      at += 11;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Reads on until a line it does not yet have arrives, or the time is up.
    (void)child_->wait_for_stdout("\x01 never printed", std::min(left, std::chrono::milliseconds(100)));
  }
}

void FakeWatcher::stop() {
  // Makes a second call harmless.
  if (!child_) return;
  child_->signal(SIGTERM);
  (void)child_->wait(std::chrono::seconds(10));
  child_.reset();
}

// The value ends at the next space or, for the last field, at the end of the line: "sender=" in
// "registered a sender=:1.5 title=T" gives ":1.5".
std::string registration_field(const std::string& line, const std::string& key) {
  const auto at = line.find(key);
  if (at == std::string::npos) return "";
  const auto from = at + key.size();
  return line.substr(from, line.find(' ', from) - from);
}

}  // namespace corvane::test
