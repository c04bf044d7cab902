// The shared PTP timeline of one AirPlay session: our own clock (nanoseconds since the
// grandmaster started, on the monotonic clock) and, once the receiver's own Sync/Follow_Up
// pairs have been measured, the receiver's timeline as an offset from ours.
//
// One thread (the PTP grandmaster) writes the shared values; any number of readers (the
// buffered sender's anchor, the PTP sync sender) read them one after the other without a
// lock, so a reader may see `locked` before `receiver_clock_id`: `timeline_now` then falls
// back to our own timeline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace corvane::airplay {

// Which clock a time is on, and the time on it in nanoseconds.
struct PtpTimeline {
  std::uint64_t clock_id = 0;
  std::uint64_t time_ns = 0;
  friend bool operator==(const PtpTimeline&, const PtpTimeline&) = default;
};

struct PtpClock {
  using Instant = std::chrono::steady_clock::time_point;

  // The monotonic instant at which the master started: our PTP time 0.
  Instant epoch{};
  // The grandmaster identity the receiver announces for itself (0 until it does).
  std::shared_ptr<std::atomic<std::uint64_t>> receiver_clock_id = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The receiver's time minus ours, smoothed.
  std::shared_ptr<std::atomic<std::int64_t>> offset_ns = std::make_shared<std::atomic<std::int64_t>>(0);
  // Set by the first measured receiver Sync/Follow_Up pair; never cleared.
  std::shared_ptr<std::atomic<bool>> locked = std::make_shared<std::atomic<bool>>(false);
  // Our clock identity, below 2^63; fixed for the session.
  std::uint64_t clock_id = 0;

  // Nanoseconds since `epoch` (0 if the clock reads earlier).
  std::uint64_t now_ns() const { return ns_since_epoch(std::chrono::steady_clock::now()); }
  std::uint64_t ns_since_epoch(Instant at) const {
    if (at <= epoch) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(at - epoch).count());
  }

  // The receiver's timeline when it is locked, known and not before its own zero; else ours.
  PtpTimeline timeline_now() const {
    return timeline_at(now_ns(), locked->load(), receiver_clock_id->load(), offset_ns->load(), clock_id);
  }

  // The rule of `timeline_now` on given values; a sum that would wrap counts as out of range.
  static PtpTimeline timeline_at(std::uint64_t now_ns, bool locked, std::uint64_t receiver_clock_id,
                                 std::int64_t offset_ns, std::uint64_t clock_id) {
    if (locked && receiver_clock_id != 0) {
      std::uint64_t theirs = 0;
      const bool in_range =
          offset_ns >= 0 ? !__builtin_add_overflow(now_ns, static_cast<std::uint64_t>(offset_ns), &theirs)
                         : !__builtin_sub_overflow(now_ns, -static_cast<std::uint64_t>(offset_ns), &theirs);
      if (in_range) return {receiver_clock_id, theirs};
    }
    return {clock_id, now_ns};
  }
};

}  // namespace corvane::airplay
