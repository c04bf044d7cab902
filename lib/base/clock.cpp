/*
 * Backs the clock interface with the steady clock and adds a wait that can be stopped. That wait
 * only goes through the `Clock` it is given, so a scripted clock drives it fully.
 */
#include "base/clock.hpp"

#include <algorithm>
#include <thread>

namespace corvane {
namespace {

class SystemClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep_until(Instant deadline) override { std::this_thread::sleep_until(deadline); }
};

}  // namespace

Clock& Clock::system() {
  // Built on first use and shared by every caller.
  static SystemClock clock;
  return clock;
}

std::uint64_t unix_seconds_of(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

bool sleep_unless_stopped(Clock& clock, Clock::Duration total, Clock::Duration step, const std::atomic<bool>& stop) {
  const Clock::Instant deadline = clock.now() + total;
  // A total of 250 ms with a step of 100 ms sleeps until 100, 200 and 250 ms; a total of zero or
  // less skips the loop.
  for (Clock::Instant now = clock.now(); now < deadline; now = clock.now()) {
    if (stop.load()) return false;
    clock.sleep_until(std::min(now + step, deadline));
  }
  // Catches a stop set during the last sleep.
  return !stop.load();
}

std::uint64_t monotonic_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace corvane
