// A volume pusher that records what it is given, in place of the driver client's second
// connection; it can be told to fail, and a test can wait for a number of pushes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "driver_link/volume_bridge.hpp"

namespace corvane::testing {

class FakePusher final : public VolumePusher {
 public:
  using Push = std::pair<std::int32_t, bool>;  // level in millibels, muted

  Result<void> push_volume(std::int32_t level_millibels, bool muted) override {
    std::lock_guard lock(mutex_);
    pushes_.emplace_back(level_millibels, muted);
    changed_.notify_all();
    if (failing) return fail("driver gone");
    return {};
  }

  std::vector<Push> pushes() {
    std::lock_guard lock(mutex_);
    return pushes_;
  }
  // Waits up to 10 s until at least `count` pushes have come.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return pushes_.size() >= count; });
  }

  bool failing = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Push> pushes_;
};

}  // namespace corvane::testing
