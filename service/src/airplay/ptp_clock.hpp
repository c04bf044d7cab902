// The PTP timeline of one AirPlay 2 session: our own time since `epoch`, and what the
// grandmaster thread has learnt of the receiver's clock. The grandmaster thread is the
// only writer of the three atomics; the buffered sender and the PTP sync sender read them
// one after the other, without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace corvane::airplay {

struct PtpClock {
  // Our PTP time is the nanoseconds elapsed on the monotonic clock since `epoch`.
  std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  // Our clock identity: random, top bit clear; never changes.
  std::uint64_t clock_id = 0;
  // The grandmaster identity the receiver announces (0 while unknown).
  std::atomic<std::uint64_t> receiver_clock_id{0};
  // The receiver's time minus ours, in nanoseconds, smoothed.
  std::atomic<std::int64_t> offset_ns{0};
  // Set once a Sync/Follow_Up pair of the receiver has been measured; never cleared.
  std::atomic<bool> locked{false};

  // Nanoseconds since `epoch` (0 if the clock reads earlier).
  std::uint64_t now_ns() const;

  struct Timeline {
    std::uint64_t clock_id = 0;  // whose timeline `time_ns` is on
    std::uint64_t time_ns = 0;
    friend bool operator==(const Timeline&, const Timeline&) = default;
  };
  // The receiver's timeline (its identity, now + offset) while locked with a known
  // identity and a sum that is neither negative nor beyond 64 bits; else ours.
  Timeline timeline_now() const { return timeline_at(now_ns()); }
  Timeline timeline_at(std::uint64_t our_now_ns) const;
};

}  // namespace corvane::airplay
