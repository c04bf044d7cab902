// The monotonic clock, the wall clock's Unix time and sleep behind one small interface, so
// that paced and timed code (the test tone, paced silence, the audio loop's statistics, the
// controller's status line, snoozes and service threads) can run against a scripted clock
// in tests instead of waiting in real time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace corvane {

// A wall-clock reading in whole Unix seconds (truncated), 0 before 1970.
std::uint64_t unix_seconds_of(std::chrono::system_clock::time_point time);

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual Instant now() = 0;
  // Returns at `deadline` or later; at once when it has passed.
  virtual void sleep_until(Instant deadline) = 0;
  // Whole seconds since 1970-01-01 00:00 UTC on the wall clock; a reading before 1970
  // counts as 0. The system's by default, so a scripted monotonic clock need not script it.
  virtual std::uint64_t unix_seconds() { return unix_seconds_of(std::chrono::system_clock::now()); }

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
