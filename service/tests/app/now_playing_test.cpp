// The now-playing cycle with a scripted reader and speaker: what is sent, when it is sent
// again, and the thread body's 2 s rhythm on a scripted clock.
#include "app/now_playing.hpp"

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The two tracks differ in the title alone, so the tests also show that a new title is enough to
// count as a change.
const NowPlaying kSong{"Song One", "Artist A", "Album X"};
const NowPlaying kNext{"Song Two", "Artist A", "Album X"};

// One cycle of the script: is there an AirPlay 1 speaker with forwarding on, what plays,
// and does a send fail.
struct Step {
  const char* what;
  bool speaker;
  std::optional<NowPlaying> playing;
  bool sent;  // expected: a send in this cycle
  // The steps are filled by position, so this default must stay last for the shorter rows to leave
  // it out.
  bool send_fails = false;
};

// The last track sent is what suppresses repeats, and a cycle without playback or without a
// speaker clears it. That is why kNext is sent three times in a row of steps that never plays
// anything else in between.
TEST(NowPlayingCycle, SendsEachChangeOnceAndAgainAfterAGap) {
  const Step steps[] = {
      {"a track plays", true, kSong, true},
      {"the same track", true, kSong, false},
      {"the same track again", true, kSong, false},
      {"a new track", true, kNext, true},
      {"playback gone", true, std::nullopt, false},
      {"the same track back", true, kNext, true},
      {"no speaker (option off, or no AirPlay 1 session)", false, kNext, false},
      {"a speaker again: the same track is sent", true, kNext, true},
      {"a track whose send fails", true, kSong, true, true},
      {"not repeated while it plays", true, kSong, false},
      {"sent at its next change", true, kNext, true},
  };
  // Both callbacks read this index by reference, so moving it in the loop below changes what the
  // reader and the speaker report in the next cycle.
  std::size_t at = 0;
  int reads = 0;
  std::vector<NowPlaying> sent;
  NowPlayingForwarder forwarder(
      [&] {
        ++reads;
        return steps[at].playing;
      },
      [&]() -> std::optional<NowPlayingSend> {
        if (!steps[at].speaker) return std::nullopt;
        return [&](const NowPlaying& playing) -> Result<void> {
          // Recorded before the failure is returned, so a failed attempt counts as a send. The
          // next step plays the same track and expects none, which shows that a failure is not
          // retried.
          sent.push_back(playing);
          if (steps[at].send_fails) return fail("RTSP SET_PARAMETER failed");
          return {};
        };
      });
  int expected_reads = 0;
  for (at = 0; at < std::size(steps); ++at) {
    const std::size_t before = sent.size();
    forwarder.cycle();
    // The flag adds 1 for a step with a speaker and 0 otherwise: after the seventh step, the first
    // without one, six reads are expected. This holds only if the forwarder asks for the speaker
    // before it reads the track.
    expected_reads += steps[at].speaker;
    EXPECT_EQ(sent.size() - before, steps[at].sent ? 1u : 0u) << steps[at].what;
    // The size check keeps back() from being called on an empty list when an expected send did not
    // happen.
    if (steps[at].sent && sent.size() > before) {
      EXPECT_EQ(sent.back(), *steps[at].playing) << steps[at].what;
    }
    // Without a speaker nothing is read.
    EXPECT_EQ(reads, expected_reads) << steps[at].what;
  }
}

TEST(NowPlayingCycle, LogsEachSendAtDebugLevel) {
  test::LogCapture log;
  bool fails = false;
  std::optional<NowPlaying> playing = kSong;
  NowPlayingForwarder forwarder([&] { return playing; }, [&]() -> std::optional<NowPlayingSend> {
    return [&](const NowPlaying&) -> Result<void> {
      if (fails) return std::unexpected(Error("connection reset").context("RTSP SET_PARAMETER"));
      return {};
    };
  });
  forwarder.cycle();
  fails = true;
  // The track has to change as well, since an unchanged one would be suppressed and the failing
  // send never reached.
  playing = kNext;
  forwarder.cycle();
  EXPECT_EQ(log.count("DEBUG corvane::app] now-playing → speaker: Artist A — Song One"), 1) << log.text();
  EXPECT_EQ(log.count("DEBUG corvane::app] now-playing send failed (non-fatal): RTSP SET_PARAMETER: connection reset"),
            1)
      << log.text();
  // The failed track is remembered as the last one sent, which is what prevents a retry on each
  // cycle.
  EXPECT_EQ(forwarder.last_sent(), kNext);
}

TEST(NowPlayingCycle, ACycleEvery2sIn100msStepsUntilShutdown) {
  testing::FakeClock clock;
  std::atomic<bool> shutdown{false};
  const auto start = clock.now();
  std::vector<std::chrono::milliseconds> cycles;
  // With no speaker ever offered, each cycle ends after this second callback, which therefore
  // serves to note the time of the cycle.
  NowPlayingForwarder forwarder(
      [] { return std::optional<NowPlaying>(); },
      [&]() -> std::optional<NowPlayingSend> {
        cycles.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start));
        if (cycles.size() == 3) shutdown = true;
        return std::nullopt;
      });
  run_now_playing(forwarder, shutdown, clock);
  // The first cycle comes at 2 s and not at 0, so the wait precedes the work. Shutdown is set
  // during the third cycle and no further sleep follows: 3 cycles of 20 steps make the 60 sleeps.
  EXPECT_EQ(cycles, (std::vector<std::chrono::milliseconds>{2s, 4s, 6s}));
  ASSERT_EQ(clock.sleeps.size(), 60u);
  // The entries are points in time and not durations, so the step length is the difference between
  // neighbours.
  for (std::size_t i = 1; i < clock.sleeps.size(); ++i) EXPECT_EQ(clock.sleeps[i] - clock.sleeps[i - 1], 100ms);

  // A shutdown during the sleep ends it at the next step, with no cycle.
  std::atomic<bool> later{false};
  testing::FakeClock other;
  other.on_sleep = [&] {
    // Shutdown comes at the fifth step, 500 ms into the 2 s wait. A loop that looked at the flag
    // only once per cycle would sleep 20 times.
    if (other.sleeps.size() == 5) later = true;
  };
  int turns = 0;
  NowPlayingForwarder idle([] { return std::optional<NowPlaying>(); }, [&]() -> std::optional<NowPlayingSend> {
    ++turns;
    return std::nullopt;
  });
  run_now_playing(idle, later, other);
  EXPECT_EQ(turns, 0);
  EXPECT_EQ(other.sleeps.size(), 5u);
}

}  // namespace
}  // namespace corvane
