// The volume bridge between the computer's endpoint (millibels, -9600 silence .. 0 full,
// as the driver reports and takes them) and speakers (percent, 0..100).
#pragma once

#include <cstdint>

#include "base/error.hpp"

namespace corvane {

// Endpoint level to speaker percent: >= 0 mB is 100, below -9599 mB is 0, otherwise
// round((mB + 9600) / 9600 × 100) half away from zero. -48 → 100, -49 → 99, -4800 → 50.
std::uint32_t millibels_to_percent(std::int32_t level_millibels);

// Speaker percent to endpoint level: 0 is -9600 mB, >= 100 is 0 mB, otherwise
// 96 × v − 9600. 1 → -9504, 50 → -4800, 99 → -96.
std::int32_t percent_to_millibels(std::uint32_t percent);

// Pushes a level and mute state into the driver so the computer shows the speaker's
// volume. The driver client's second connection implements it; calls from any thread.
class VolumePusher {
 public:
  virtual ~VolumePusher() = default;
  virtual Result<void> push_volume(std::int32_t level_millibels, bool muted) = 0;
};

}  // namespace corvane
