/*
 * Converts volume both ways on a linear scale of 96 mB per percent, so a whole percent survives
 * the round trip: 99 → -96 → 99.
 */
#include "driver_link/volume_bridge.hpp"

#include <algorithm>
#include <cmath>

namespace corvane {

std::uint32_t millibels_to_percent(std::int32_t level_millibels) {
  if (level_millibels >= 0) return 100;
  if (level_millibels < -9599) return 0;
  // std::round rounds half away from zero.
  const double percent = std::round((level_millibels + 9600.0) / 9600.0 * 100.0);
  return static_cast<std::uint32_t>(std::clamp(percent, 0.0, 100.0));
}

std::int32_t percent_to_millibels(std::uint32_t percent) {
  if (percent == 0) return -9600;
  // Past 100 the formula would turn positive: 150 would give 4800 mB.
  if (percent >= 100) return 0;
  return static_cast<std::int32_t>(std::round((1.0 - percent / 100.0) * -9600.0));
}

}  // namespace corvane
