/*
 * Pins the volume scale of 96 millibels per percent in both directions, its limits at 0 and 100,
 * and the round trip.
 */
#include "driver_link/volume_bridge.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(VolumeBridge, MillibelsToPercent) {
  // Results round to the nearest percent: -48 gives 9552 / 96 = 99.5 and so 100, while -49 falls
  // just under the half and gives 99.
  const std::pair<std::int32_t, std::uint32_t> cases[] = {
      {0, 100}, {500, 100}, {-48, 100}, {-49, 99}, {-3000, 69}, {-4800, 50},
      {-9599, 0}, {-9600, 0}, {-20000, 0}, {-9552, 1}, {-9551, 1}};
  for (const auto& [mb, percent] : cases) EXPECT_EQ(millibels_to_percent(mb), percent) << mb;
}

TEST(VolumeBridge, PercentToMillibelsIsExact) {
  EXPECT_EQ(percent_to_millibels(0), -9600);
  EXPECT_EQ(percent_to_millibels(100), 0);
  EXPECT_EQ(percent_to_millibels(250), 0);
  for (std::uint32_t v = 1; v < 100; ++v) EXPECT_EQ(percent_to_millibels(v), 96 * static_cast<int>(v) - 9600) << v;
  // A round trip through the endpoint keeps the speaker's level.
  for (std::uint32_t v = 0; v <= 100; ++v) EXPECT_EQ(millibels_to_percent(percent_to_millibels(v)), v) << v;
}

}  // namespace
}  // namespace corvane
