// The monotonic clock and sleep behind one small interface, so that paced code (the test
// tone, paced silence, the audio loop's statistics) can run against a scripted clock in
// tests instead of waiting in real time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace corvane {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual Instant now() = 0;
  // Returns at `deadline` or later; at once when it has passed.
  virtual void sleep_until(Instant deadline) = 0;

  // The process's steady clock with a real sleep.
  static Clock& system();
};

// Waits `total` on `clock` in sleeps of at most `step`, looking at `stop` before each one,
// as the controller's service threads wait between their turns. True when the whole time
// passed, false as soon as `stop` is seen set.
bool sleep_unless_stopped(Clock& clock, Clock::Duration total, Clock::Duration step, const std::atomic<bool>& stop);

// Nanoseconds on the monotonic clock: the capture time stamped on audio packets.
std::uint64_t monotonic_ns();

}  // namespace corvane
