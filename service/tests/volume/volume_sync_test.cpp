// Echo suppression of the two-way volume: each side's change passes once, its echo within
// 250 ms is dropped, and a level already known is not sent again.
#include "volume/volume_sync.hpp"

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Decision = VolumeSync::Decision;

TEST(VolumeSync, EchoesOfOurOwnChangesAreDroppedWithin250ms) {
  testing::FakeClock clock;
  VolumeSync sync(clock);
  test::LogCapture log;

  // Windows moves to 40: the speaker is set; the speaker's report of 40 is the echo.
  EXPECT_EQ(sync.on_windows_volume(40), (Decision{true, 40}));
  clock.advance(100ms);
  EXPECT_EQ(sync.on_speaker_volume(40), (Decision{false, 40}));
  EXPECT_EQ(log.count("DEBUG corvane::volume_sync] ignoring speaker echo: level=40 (we set it 100ms ago)"), 1)
      << log.text();

  // The speaker moves to 55: Windows is set; Windows reporting 55 back is the echo.
  EXPECT_EQ(sync.on_speaker_volume(55), (Decision{true, 55}));
  clock.advance(249ms);
  EXPECT_EQ(sync.on_windows_volume(55), (Decision{false, 55}));
  EXPECT_EQ(log.count("ignoring windows echo: level=55 (we set it 249ms ago)"), 1) << log.text();

  // A different level is no echo.
  EXPECT_EQ(sync.on_windows_volume(60), (Decision{true, 60}));
}

TEST(VolumeSync, KnownLevelIsNotSentAgainAndLevelsAreLimitedTo100) {
  testing::FakeClock clock;
  VolumeSync sync(clock);
  EXPECT_EQ(sync.on_speaker_volume(30), (Decision{true, 30}));
  clock.advance(250ms);  // the echo window has passed, but 30 is the known level
  EXPECT_EQ(sync.on_windows_volume(30), (Decision{false, 30}));
  EXPECT_EQ(sync.on_speaker_volume(30), (Decision{false, 30}));

  sync.set_speaker_level(140);  // read from the speaker; limited to 100
  EXPECT_EQ(sync.on_windows_volume(250), (Decision{false, 100}));
  EXPECT_EQ(sync.on_speaker_volume(70), (Decision{true, 70}));
  clock.advance(1s);
  EXPECT_EQ(sync.on_windows_volume(20), (Decision{true, 20}));
  // The speaker's echo of 20 is dropped; a late one after the window too, because 20 is
  // the known level by then.
  EXPECT_EQ(sync.on_speaker_volume(20), (Decision{false, 20}));
  clock.advance(300ms);
  EXPECT_EQ(sync.on_speaker_volume(20), (Decision{false, 20}));
  EXPECT_EQ(sync.on_speaker_volume(21), (Decision{true, 21}));
}

}  // namespace
}  // namespace corvane
