// A scripted monotonic clock for code that sleeps on another thread: time runs instantly
// up to a horizon the test sets, and a sleep that would pass the horizon parks there until
// the test moves it on. So a test can hold a timed loop just before its next deadline, look
// at what it has done, and then let it cross exactly that deadline.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/clock.hpp"

namespace corvane::testing {

class StepClock final : public Clock {
 public:
  StepClock() : start_(std::chrono::seconds(1000)), now_(start_), horizon_(start_) {}
  ~StepClock() override { release(); }

  Instant start() const { return start_; }

  Instant now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  std::uint64_t unix_seconds() override {
    std::lock_guard lock(mutex_);
    return 1'700'000'000 +
           static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now_ - start_).count());
  }

  void sleep_until(Instant deadline) override {
    std::unique_lock lock(mutex_);
    if (deadline > horizon_ && !released_) {
      if (horizon_ > now_) now_ = horizon_;
      ++parks_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return deadline <= horizon_ || released_; });
    }
    if (deadline > now_) now_ = deadline;
  }

  // Lets time run up to `horizon` (counted from the start).
  void run_to(Duration since_start) {
    std::lock_guard lock(mutex_);
    horizon_ = start_ + since_start;
    changed_.notify_all();
  }

  // Moves the time on by `by` at once, as if it had passed (the horizon too, when it is
  // passed), for code that looks at the time without sleeping.
  void advance(Duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    if (horizon_ < now_) horizon_ = now_;
    changed_.notify_all();
  }

  // How many times a sleeper has parked at the horizon so far.
  std::uint64_t parks() {
    std::lock_guard lock(mutex_);
    return parks_;
  }

  // Waits until a sleeper parks for the (after + 1)-th time; false after 10 s of real time.
  bool wait_parked(std::uint64_t after) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return parks_ > after; });
  }

  // Time no longer stops at the horizon.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const Instant start_;
  Instant now_;
  Instant horizon_;
  std::uint64_t parks_ = 0;
  bool released_ = false;
};

}  // namespace corvane::testing
