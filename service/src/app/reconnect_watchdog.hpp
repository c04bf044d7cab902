// The reconnect watchdog's rules, apart from time, sessions and threads: the constants of
// its rhythm and when it tries a receiver again that did not come back at the first
// reconnect. App's thread `corvane-reconnect-watchdog` runs them.
#pragma once

#include <chrono>

#include "base/clock.hpp"

namespace corvane {

// The watchdog looks for a dead session once a second and reconnects it 5 s after.
inline constexpr std::chrono::seconds kWatchdogPoll{1};
inline constexpr std::chrono::seconds kReconnectDelay{5};
// Its waits look at `shutdown` (and what may end the wait) this often.
inline constexpr std::chrono::milliseconds kWatchdogStep{100};
// While it waits for a connect in flight to end.
inline constexpr std::chrono::milliseconds kConnectPollStep{200};
// A receiver that reboots is gone from mDNS for longer than the first 5 s: it is tried again
// every 10 s, and at once when its record comes back, for 10 minutes.
inline constexpr std::chrono::seconds kRetryEvery{10};
inline constexpr std::chrono::minutes kRetryFor{10};

// The later tries of one outage, from the reconnect that failed first.
class ReconnectRetries {
 public:
  enum class Next { Wait, Try, GiveUp };
  // `discovered`: whether the receiver's record was in discovery at that failure.
  ReconnectRetries(Clock::Instant failed_at, bool discovered);
  // At `now`, with the record in discovery or not: Try once 10 s have passed since the last
  // try, or at once when the record has come back since the last look; GiveUp once 10
  // minutes have passed since the first failure.
  Next next(Clock::Instant now, bool discovered);
  // A try started at `now`.
  void tried(Clock::Instant now);

 private:
  Clock::Instant first_failure_;
  Clock::Instant last_try_;
  bool discovered_;
};

}  // namespace corvane
