// A scripted monotonic clock: time moves only when code sleeps or the test advances it,
// and every sleep is recorded, so paced code runs instantly and its cadence can be read.
// Its Unix time moves with it (whole seconds passed since the start, on top of a base the
// test may set), so rules that count days or snoozes run on it too.
#pragma once

#include <functional>
#include <vector>

#include "base/clock.hpp"

namespace corvane::testing {

class FakeClock final : public Clock {
 public:
  Instant now() override { return now_; }
  void sleep_until(Instant deadline) override {
    sleeps.push_back(deadline);
    if (deadline > now_) now_ = deadline;
    if (on_sleep) on_sleep();
  }
  void advance(Duration by) { now_ += by; }
  std::uint64_t unix_seconds() override {
    return unix_base_ + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now_ - start_).count());
  }
  // From now on the wall clock reads `seconds` (then moves on with the monotonic time).
  void set_unix_seconds(std::uint64_t seconds) { unix_base_ += seconds - unix_seconds(); }

  std::vector<Instant> sleeps;
  std::function<void()> on_sleep;  // called after every sleep

 private:
  Instant start_{std::chrono::seconds(1000)};
  Instant now_{start_};
  std::uint64_t unix_base_ = 1'700'000'000;
};

}  // namespace corvane::testing
