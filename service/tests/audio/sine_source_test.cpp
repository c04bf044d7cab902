#include "audio/sine_source.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_clock.hpp"
#include "support/tone.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(SineSource, PacingFromAnAbsoluteDeadline) {
  FakeClock clock;
  SineSource source(clock);
  const auto start = clock.now();
  ASSERT_TRUE(source.next_packet());
  EXPECT_TRUE(clock.sleeps.empty()) << "the first packet comes at once";
  ASSERT_TRUE(source.next_packet());
  ASSERT_TRUE(source.next_packet());
  ASSERT_EQ(clock.sleeps.size(), 2u);
  EXPECT_EQ(clock.sleeps[0] - start, 10ms);
  EXPECT_EQ(clock.sleeps[1] - start, 20ms);

  // a caller that stalls for 1 s gets the next packet at once and the one after 10 ms
  // later, not a burst of catch-up packets
  clock.advance(1s);
  const auto stalled = clock.now();
  ASSERT_TRUE(source.next_packet());
  EXPECT_EQ(clock.sleeps.size(), 2u);
  ASSERT_TRUE(source.next_packet());
  ASSERT_EQ(clock.sleeps.size(), 3u);
  EXPECT_EQ(clock.sleeps[2] - stalled, 10ms);
  ASSERT_TRUE(source.next_packet());
  EXPECT_EQ(clock.sleeps[3] - stalled, 20ms);
}

TEST(SineSource, ToneContent) {
  FakeClock clock;
  SineSource source(clock);
  std::vector<std::int16_t> all;
  for (std::uint64_t n = 1; n <= 100; ++n) {
    auto packet = source.next_packet();
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->samples.size(), 882u);
    EXPECT_EQ(packet->frame_position, 441 * n);
    EXPECT_EQ(packet->flags, 0u);
    EXPECT_EQ(packet->sample_rate, 44100u);
    EXPECT_EQ(packet->channels, 2);
    if (n == 1) {
      EXPECT_EQ(packet->samples[0], 0);
      EXPECT_EQ(packet->samples[1], 0);
    }
    for (std::size_t f = 0; f < 441; ++f) {
      ASSERT_EQ(packet->samples[2 * f], packet->samples[2 * f + 1]);
      ASSERT_LE(std::abs(packet->samples[2 * f]), 8192);
    }
    all.insert(all.end(), packet->samples.begin(), packet->samples.end());
  }
  EXPECT_NEAR(testing::measure_frequency(testing::left_channel(all), 44100), 440.0, 0.05);
}

// Real time: 10 s of the tone paced by the system clock.
TEST(SineSourceSlow, HundredPacketsPerSecondInRealTime) {
  SineSource source;
  std::vector<std::int16_t> all;
  const auto start = std::chrono::steady_clock::now();
  std::vector<int> per_second(10, 0);
  for (;;) {
    auto packet = source.next_packet();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= 10s) break;
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->samples.size() / 2, 441u);
    ++per_second[static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())];
    all.insert(all.end(), packet->samples.begin(), packet->samples.end());
  }
  int total = 0;
  for (std::size_t s = 0; s < per_second.size(); ++s) total += per_second[s];
  // The deadline is absolute, so sleep overshoot on a loaded machine only moves packets
  // between neighbouring seconds; over the whole run the count is 1000 ± 1 per second.
  EXPECT_NEAR(total, 1000, 10);
  for (std::size_t s = 0; s < per_second.size(); ++s) EXPECT_NEAR(per_second[s], 100, 1) << "second " << s;
  EXPECT_NEAR(testing::measure_frequency(testing::left_channel(all), 44100), 440.0, 0.05);
}

}  // namespace
}  // namespace corvane
