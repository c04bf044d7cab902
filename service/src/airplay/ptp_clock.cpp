#include "airplay/ptp_clock.hpp"

#include <limits>

namespace corvane::airplay {

std::uint64_t PtpClock::now_ns() const {
  const auto elapsed = std::chrono::steady_clock::now() - epoch;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

PtpClock::Timeline PtpClock::timeline_at(std::uint64_t our_now_ns) const {
  const bool is_locked = locked.load();
  const std::uint64_t receiver = receiver_clock_id.load();
  const std::int64_t offset = offset_ns.load();
  if (is_locked && receiver != 0) {
    // Tested before adding, so that neither a large time nor a large offset wraps.
    if (offset >= 0) {
      const auto up = static_cast<std::uint64_t>(offset);
      if (our_now_ns <= std::numeric_limits<std::uint64_t>::max() - up) return {receiver, our_now_ns + up};
    } else {
      // -offset without overflow for the most negative offset too.
      const std::uint64_t down = static_cast<std::uint64_t>(-(offset + 1)) + 1;
      if (our_now_ns >= down) return {receiver, our_now_ns - down};
    }
  }
  return {clock_id, our_now_ns};
}

}  // namespace corvane::airplay
