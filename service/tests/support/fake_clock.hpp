// A scripted monotonic clock: time moves only when code sleeps or the test advances it,
// and every sleep is recorded, so paced code runs instantly and its cadence can be read.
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

  std::vector<Instant> sleeps;
  std::function<void()> on_sleep;  // called after every sleep

 private:
  Instant now_{std::chrono::seconds(1000)};
};

}  // namespace corvane::testing
