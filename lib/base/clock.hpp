// The monotonic clock and sleep behind one small interface, so that paced code (the test
// tone, paced silence, the audio loop's statistics) can run against a scripted clock in
// tests instead of waiting in real time.
#pragma once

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

// Nanoseconds on the monotonic clock: the capture time stamped on audio packets.
std::uint64_t monotonic_ns();

}  // namespace corvane
