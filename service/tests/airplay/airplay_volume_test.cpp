// The AirPlay volume of both generations: the dB level of every percentage, and the volume
// control that stores the level and sends it (or -144 dB for mute) through its session's
// request.
#include "airplay/airplay_volume.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvane::airplay {
namespace {

TEST(AirplayVolume, AllLevelsInFloat) {
  EXPECT_EQ(volume_db(0), -144.0f);
  EXPECT_EQ(volume_db(1), -30.0f);
  EXPECT_EQ(volume_db(100), 0.0f);
  EXPECT_EQ(volume_db(150), 0.0f);
  EXPECT_EQ(fmt::format("{:.6f}", volume_db(80)), "-6.060606");
  EXPECT_EQ(fmt::format("{:.6f}", volume_db(50)), "-15.151515");
  // Every level follows (v - 1) x 30/99 - 30 to float precision, rising step by step.
  for (std::uint32_t v = 1; v <= 100; ++v) {
    const double exact = (static_cast<double>(v) - 1) * 30.0 / 99.0 - 30.0;
    EXPECT_NEAR(volume_db(v), exact, 4e-6) << v;
    if (v > 1) {
      EXPECT_GT(volume_db(v), volume_db(v - 1)) << v;
    }
  }
}

TEST(AirplayVolume, StoresTheCappedLevelAndMutesWithoutForgettingIt) {
  std::vector<std::string> sent;
  bool stopped = false;
  AirplayVolume volume(
      [&](float db) -> Result<void> {
        if (stopped) return fail("stopped");
        sent.push_back(fmt::format("{:.6f}", db));
        return {};
      },
      150);
  EXPECT_EQ(volume.volume(), 150u);  // as the session was given it
  const struct {
    bool mute;
    std::uint32_t level;  // set_volume's, when not a mute
    bool muted;
    std::string db;
    std::uint32_t stored;
  } steps[] = {
      {true, 0, false, "0.000000", 150},                                         // unmuted at 150: the level of 100
      {false, 0, false, "-144.000000", 0},  {true, 0, false, "-144.000000", 0},  // unmuted at 0: still silent
      {false, 250, false, "0.000000", 100}, {true, 0, true, "-144.000000", 100},
      {true, 0, false, "0.000000", 100},    {false, 80, false, "-6.060606", 80},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(step.mute ? volume.set_mute(step.muted) : volume.set_volume(step.level));
    EXPECT_EQ(sent.back(), step.db);
    EXPECT_EQ(volume.volume(), step.stored);
  }
  stopped = true;
  EXPECT_EQ(volume.set_volume(10).error().chain(), "stopped");
  EXPECT_EQ(volume.volume(), 10u);
}

}  // namespace
}  // namespace corvane::airplay
