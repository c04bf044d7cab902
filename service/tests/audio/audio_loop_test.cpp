#include "audio/audio_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>

#include "app/app.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using audio_loop::SilenceDetector;

// One step of a scripted source: a packet, or an action run inside next_packet before it
// returns (to flip App state the way another thread would).
struct Step {
  AudioPacket packet;
  std::function<void()> before;
};

// Hands out its script; when the script runs out it sets shutdown and fails, which the loop
// takes as a quiet end.
class ScriptedSource final : public AudioSource {
 public:
  ScriptedSource(App& app, std::deque<Step> script, int* calls) : app_(app), script_(std::move(script)), calls_(calls) {}
  Result<AudioPacket> next_packet() override {
    ++*calls_;
    if (script_.empty()) {
      app_.shutdown.store(true);
      return fail("script ended");
    }
    Step step = std::move(script_.front());
    script_.pop_front();
    if (step.before) step.before();
    return std::move(step.packet);
  }
  std::string_view name() const override { return "scripted"; }

 private:
  App& app_;
  std::deque<Step> script_;
  int* calls_;
};

AudioPacket packet_of(std::vector<std::int16_t> samples, std::uint32_t rate = 44100, std::uint16_t channels = 2,
                      std::uint32_t flags = 0) {
  AudioPacket p;
  p.samples = std::move(samples);
  p.sample_rate = rate;
  p.channels = channels;
  p.flags = flags;
  return p;
}

// 441 stereo frames; frame i holds (i + 1) and -(i + 1) so trims and repeats are visible.
AudioPacket ramp_packet() {
  std::vector<std::int16_t> s(kPacketSamples);
  for (std::size_t i = 0; i < kPacketFrames; ++i) {
    s[2 * i] = static_cast<std::int16_t>(i + 1);
    s[2 * i + 1] = static_cast<std::int16_t>(-static_cast<int>(i + 1));
  }
  return packet_of(std::move(s));
}

AudioPacket zero_packet(std::uint32_t flags = 0) { return packet_of(std::vector<std::int16_t>(kPacketSamples), 44100, 2, flags); }

std::vector<std::int16_t> samples_of(const PcmChunk& chunk) {
  std::vector<std::int16_t> out(chunk->size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>((*chunk)[2 * i] | ((*chunk)[2 * i + 1] << 8));
  }
  return out;
}

struct LoopRun {
  std::vector<std::vector<std::int16_t>> chunks;
  Result<void> result;
  int source_calls = 0;
};

struct Harness {
  explicit Harness(AppConfig config = {}) : app(App::create(std::move(config))) {}

  LoopRun run(std::deque<Step> script) {
    LoopRun out;
    auto receiver = app->broadcaster->subscribe(std::nullopt);
    auto source = std::make_unique<ScriptedSource>(*app, std::move(script), &out.source_calls);
    out.result = audio_loop::run(app, std::move(source), clock);
    while (auto chunk = receiver.try_recv()) out.chunks.push_back(samples_of(*chunk));
    return out;
  }

  std::shared_ptr<App> app;
  FakeClock clock;
};

std::deque<Step> repeat(const AudioPacket& packet, int count) {
  std::deque<Step> script;
  for (int i = 0; i < count; ++i) script.push_back({packet, {}});
  return script;
}

TEST(SilenceDetector, ComfortNoiseStartsWithTheSeededValues) {
  SilenceDetector detector(1, true);
  std::vector<std::int16_t> samples(8, 0);
  detector.process(samples);
  EXPECT_EQ((std::vector<std::int16_t>{samples.begin(), samples.begin() + 4}), (std::vector<std::int16_t>{-2, 3, -3, -1}));
  for (auto s : samples) EXPECT_TRUE(s >= -4 && s <= 3) << s;
}

TEST(SilenceDetector, ThresholdPeaksAndReset) {
  struct Case {
    const char* what;
    std::uint32_t threshold;
    bool noise;
    std::vector<std::int16_t> peaks;  // one packet per entry: 882 samples, the first one at this value
    std::vector<bool> noisy;          // whether that packet came out replaced by noise
  };
  const std::vector<Case> cases = {
      {"threshold 3: packets 1-2 pass, 3 and on are noise", 3, true, {0, 0, 0, 7, -7}, {false, false, true, true, true}},
      {"peak 8 (or -8) is sound and resets the count", 2, true, {0, 0, 8, 0, -8, 0, 0}, {false, true, false, false, false, false, true}},
      {"threshold 0 counts as 1", 0, true, {0, 9, 0}, {true, false, true}},
      {"noise disabled keeps the samples", 1, false, {0, 0}, {false, false}},
  };
  for (const auto& c : cases) {
    SilenceDetector detector(c.threshold, c.noise);
    for (std::size_t i = 0; i < c.peaks.size(); ++i) {
      std::vector<std::int16_t> samples(kPacketSamples, 0);
      samples[0] = c.peaks[i];
      const auto before = samples;
      detector.process(samples);
      EXPECT_EQ(samples != before, c.noisy[i]) << c.what << ", packet " << i + 1;
      if (c.noisy[i]) {
        for (auto s : samples) ASSERT_TRUE(s >= -4 && s <= 3) << c.what;
      }
    }
  }
}

TEST(SilenceDetector, DefaultThresholdOfFifty) {
  SilenceDetector detector(50, true);
  for (int i = 1; i <= 60; ++i) {
    std::vector<std::int16_t> samples(kPacketSamples, 0);
    detector.process(samples);
    EXPECT_EQ(detector.silent(), i >= 50) << "packet " << i;
  }
}

TEST(AudioLoop, ComfortNoiseThroughTheLoop) {
  AppConfig config;
  config.silence_packets_threshold = 1;
  Harness h(config);
  auto run = h.run(repeat(zero_packet(), 1));
  ASSERT_TRUE(run.result);
  ASSERT_EQ(run.chunks.size(), 1u);
  EXPECT_EQ((std::vector<std::int16_t>{run.chunks[0].begin(), run.chunks[0].begin() + 4}),
            (std::vector<std::int16_t>{-2, 3, -3, -1}));
  EXPECT_EQ(h.app->packets_sent.load(), 1u);
}

TEST(AudioLoop, WrongFormatPacketsAreDropped) {
  Harness h;
  std::deque<Step> script;
  script.push_back({packet_of(std::vector<std::int16_t>(960, 100), 48000, 2), {}});
  script.push_back({packet_of(std::vector<std::int16_t>(441, 100), 44100, 1), {}});
  script.push_back({ramp_packet(), {}});
  auto run = h.run(std::move(script));
  ASSERT_TRUE(run.result);
  ASSERT_EQ(run.chunks.size(), 1u);
  EXPECT_EQ(run.chunks[0], ramp_packet().samples);
  EXPECT_EQ(h.app->packets_sent.load(), 1u);
}

TEST(AudioLoop, LittleEndianBytes) {
  const std::vector<std::int16_t> samples{0x0102, -2, -32768, 32767};
  EXPECT_EQ(audio_loop::pcm_to_le_bytes(samples),
            (std::vector<std::uint8_t>{0x02, 0x01, 0xFE, 0xFF, 0x00, 0x80, 0xFF, 0x7F}));
}

// After a stop drain the loop makes paced silence without calling the source, one packet
// per pace interval against an absolute deadline, until a stream start.
TEST(AudioLoop, StopDrainSwitchesToPacedSilence) {
  for (const std::uint64_t pace_ms : {10u, 20u}) {
    Harness h;
    h.app->silence_pace_ms = pace_ms;
    const auto start = h.clock.now();
    h.clock.on_sleep = [&] {
      if (h.clock.sleeps.size() == 5) h.app->on_audio_stream_start();
    };
    std::deque<Step> script;
    script.push_back({zero_packet(kFlagStopDrain), {}});
    script.push_back({ramp_packet(), {}});
    auto run = h.run(std::move(script));
    ASSERT_TRUE(run.result);
    // drain + 5 paced packets + the packet after the restart; then the script ends
    EXPECT_EQ(run.source_calls, 3) << pace_ms;
    ASSERT_EQ(run.chunks.size(), 7u) << pace_ms;
    ASSERT_EQ(h.clock.sleeps.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(h.clock.sleeps[i] - start, std::chrono::milliseconds(pace_ms * (i + 1))) << pace_ms << " sleep " << i;
      EXPECT_EQ(run.chunks[i + 1].size(), kPacketSamples);
    }
    EXPECT_EQ(run.chunks[6], ramp_packet().samples);
  }
}

TEST(AudioLoop, DrainWithSoundOrWithoutTheFlagChangesNothing) {
  Harness h;
  AudioPacket loud_drain = zero_packet(kFlagStopDrain);
  loud_drain.samples[5] = 1;
  std::deque<Step> script;
  script.push_back({loud_drain, {}});
  script.push_back({zero_packet(0), {}});
  auto run = h.run(std::move(script));
  ASSERT_TRUE(run.result);
  EXPECT_TRUE(h.app->audio_active.load());
  EXPECT_TRUE(h.clock.sleeps.empty());
  EXPECT_EQ(run.chunks.size(), 2u);
}

// A drain read before a stream start (the start lands while the read is under way) is
// stale: it must not silence the new stream.
TEST(AudioLoop, StaleStopDrainDoesNotSilenceANewStream) {
  Harness h;
  std::deque<Step> script;
  script.push_back({zero_packet(kFlagStopDrain), [&] {
                      h.app->on_audio_stream_stop();
                      h.app->on_audio_stream_start();
                    }});
  script.push_back({ramp_packet(), {}});
  auto run = h.run(std::move(script));
  ASSERT_TRUE(run.result);
  EXPECT_TRUE(h.app->audio_active.load());
  EXPECT_EQ(run.source_calls, 3);
  EXPECT_TRUE(h.clock.sleeps.empty());
}

TEST(AudioLoop, DriftCompensationCadence) {
  // 0.441 frames per packet: the accumulator passes 1 on packets 3 (1.323), 5, 7, 10 and 12.
  const std::vector<std::size_t> corrected = {3, 5, 7, 10, 12};
  for (const std::int32_t ppm : {1000, -1000}) {
    Harness h;
    h.app->rate_fudge_ppm = ppm;
    auto run = h.run(repeat(ramp_packet(), 12));
    ASSERT_TRUE(run.result);
    ASSERT_EQ(run.chunks.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) {
      const bool hit = std::find(corrected.begin(), corrected.end(), i + 1) != corrected.end();
      const std::size_t want = hit ? (ppm > 0 ? 442 : 440) : 441;
      EXPECT_EQ(run.chunks[i].size() / 2, want) << "ppm " << ppm << " packet " << i + 1;
    }
    // an added frame repeats the last one
    if (ppm > 0) {
      EXPECT_EQ(run.chunks[2][882], 441);
    }
  }
}

TEST(DriftCompensator, AccumulatorCarriesAndStaysBounded) {
  audio_loop::DriftCompensator drift;
  for (int i = 0; i < 3; ++i) {
    auto samples = ramp_packet().samples;
    drift.process(1000, samples, 2);
  }
  EXPECT_NEAR(drift.accumulator(), 0.323, 1e-9);

  // A large ppm can correct one frame per packet; the excess must not carry into the
  // long run once the ppm has become small.
  audio_loop::DriftCompensator big;
  for (int i = 0; i < 1000; ++i) {
    auto samples = ramp_packet().samples;
    big.process(10000, samples, 2);
    ASSERT_EQ(samples.size(), 884u);
  }
  int corrected = 0;
  for (int i = 0; i < 100; ++i) {
    auto samples = ramp_packet().samples;
    big.process(1, samples, 2);
    corrected += samples.size() != kPacketSamples;
  }
  EXPECT_LE(corrected, 1);
}

TEST(AudioLoop, LatencyTrimSteps) {
  struct Case {
    const char* what;
    std::int64_t pending;
    std::uint32_t step;
    std::vector<std::size_t> frames;     // frames of each packet
    std::vector<std::int64_t> counter;  // pending after each packet
  };
  const std::vector<Case> cases = {
      {"remove 10 in steps of 4", 10, 4, {437, 437, 439, 441}, {6, 2, 0, 0}},
      {"repeat 10 in steps of 4", -10, 4, {445, 445, 443, 441}, {-6, -2, 0, 0}},
      {"step 0 counts as 1", 2, 0, {440, 440, 441}, {1, 0, 0}},
      // larger than a packet: applied in full over several packets
      {"remove 1000 with step 4096", 1000, 4096, {0, 0, 323, 441}, {559, 118, 0, 0}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.app->pending_adjust_frames = c.pending;
    h.app->latency_adjust_step_frames = c.step;
    std::deque<Step> script;
    std::vector<std::int64_t> seen;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      // the counter as it stood after the previous packet
      script.push_back({ramp_packet(), [&] { seen.push_back(h.app->pending_adjust_frames.load()); }});
    }
    auto run = h.run(std::move(script));
    ASSERT_TRUE(run.result);
    seen.push_back(h.app->pending_adjust_frames.load());
    ASSERT_EQ(run.chunks.size(), c.frames.size()) << c.what;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      EXPECT_EQ(run.chunks[i].size() / 2, c.frames[i]) << c.what << " packet " << i + 1;
      EXPECT_EQ(seen[i + 1], c.counter[i]) << c.what << " packet " << i + 1;
    }
  }
}

TEST(AudioLoop, RepeatedFramesCopyTheLastFrame) {
  Harness h;
  h.app->pending_adjust_frames = -2;
  auto run = h.run(repeat(ramp_packet(), 1));
  ASSERT_EQ(run.chunks.size(), 1u);
  const auto& s = run.chunks[0];
  ASSERT_EQ(s.size(), 886u);
  EXPECT_EQ((std::vector<std::int16_t>{s.end() - 6, s.end()}), (std::vector<std::int16_t>{441, -441, 441, -441, 441, -441}));
}

TEST(AudioLoop, TrimAddedByAnotherThreadMidwayIsKept) {
  Harness h;
  h.app->pending_adjust_frames = 4;
  std::deque<Step> script;
  script.push_back({ramp_packet(), {}});
  // another front end adds 10 while the loop works on the second packet
  script.push_back({ramp_packet(), [&] { h.app->pending_adjust_frames.fetch_add(10); }});
  auto run = h.run(std::move(script));
  ASSERT_TRUE(run.result);
  EXPECT_EQ(h.app->pending_adjust_frames.load(), 6);
}

TEST(AudioLoop, SourceErrorEndsTheLoop) {
  struct Failing final : AudioSource {
    Result<AudioPacket> next_packet() override { return std::unexpected(Error("device gone").context("capture")); }
    std::string_view name() const override { return "failing"; }
  };
  auto app = App::create({});
  FakeClock clock;
  auto result = audio_loop::run(app, std::make_unique<Failing>(), clock);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "capture: device gone");
  // the loop has let go of its App reference
  EXPECT_EQ(app.use_count(), 1);
}

// A source that fails (its audio server or driver host went away) is opened again with a
// growing back-off while paced silence keeps the stream going; failure and recovery are
// logged once each.
TEST(AudioLoop, AFailedSourceIsReopenedWithBackOffWhileSilenceFlows) {
  struct Once final : AudioSource {
    explicit Once(App& a, bool last) : app(a), end(last) {}
    Result<AudioPacket> next_packet() override {
      if (sent) {
        if (end) app.shutdown.store(true);
        return fail("audio server connection lost");
      }
      sent = true;
      return ramp_packet();
    }
    std::string_view name() const override { return "once"; }
    App& app;
    bool end;
    bool sent = false;
  };
  test::LogCapture log;
  auto app = App::create({});
  auto receiver = app->broadcaster->subscribe(std::nullopt);
  FakeClock clock;
  const Clock::Instant start = clock.now();
  std::vector<Clock::Duration> attempts;
  int attempt = 0;
  auto result = audio_loop::run(app, std::make_unique<Once>(*app, false), clock,
                                [&]() -> Result<std::unique_ptr<AudioSource>> {
                                  attempts.push_back(clock.now() - start);
                                  if (++attempt < 4) return fail("connection refused");
                                  return std::make_unique<Once>(*app, true);
                                });
  ASSERT_TRUE(result);
  EXPECT_EQ(attempts, (std::vector<Clock::Duration>{1s, 3s, 7s, 15s}));
  // 15 s of 10 ms silence between the two ramps.
  EXPECT_GE(app->packets_sent.load(), 1502u);
  auto first = receiver.try_recv();
  auto second = receiver.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(samples_of(*first), ramp_packet().samples);
  EXPECT_EQ(samples_of(*second), std::vector<std::int16_t>(kPacketSamples));
  EXPECT_EQ(log.count("ERROR corvane::audio_loop] audio source error: audio server connection lost — sending silence "
                      "until it is back"),
            1)
      << log.text();
  EXPECT_EQ(log.count("reopening the audio source failed: connection refused — retrying"), 1);
  EXPECT_EQ(log.count("INFO  corvane::audio_loop] audio source reopened: once"), 1);
}

TEST(AudioLoop, ErrorAfterShutdownIsAQuietEnd) {
  Harness h;
  auto run = h.run({});  // the scripted source sets shutdown, then fails
  EXPECT_TRUE(run.result);
}

TEST(StatsWindow, ReportsEveryTenSecondsAndResets) {
  FakeClock clock;
  audio_loop::StatsWindow stats(clock.now());
  std::vector<std::pair<int, std::uint64_t>> reports;
  for (int packet = 1; packet <= 2500; ++packet) {
    clock.advance(10ms);
    if (auto count = stats.count_packet(clock.now())) reports.emplace_back(packet, *count);
  }
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (std::pair<int, std::uint64_t>{1000, 1000}));
  EXPECT_EQ(reports[1], (std::pair<int, std::uint64_t>{2000, 1000}));
}

}  // namespace
}  // namespace corvane
