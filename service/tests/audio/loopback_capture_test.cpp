// Loopback capture against a real PulseAudio daemon that each test starts for itself.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "audio/audio_loop.hpp"
#include "app/app.hpp"
#include "support/pulse_daemon.hpp"
#include "support/tone.hpp"
#include "audio/wasapi_source.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::NullSink;
using test::PulseDaemon;

std::uint32_t peak(const std::vector<std::int16_t>& samples) {
  std::uint32_t p = 0;
  for (auto s : samples) p = std::max<std::uint32_t>(p, static_cast<std::uint32_t>(std::abs(s)));
  return p;
}

std::vector<std::int16_t> samples_of(const PcmChunk& chunk) {
  std::vector<std::int16_t> out(chunk->size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>((*chunk)[2 * i] | ((*chunk)[2 * i + 1] << 8));
  }
  return out;
}

// Reads packets until the tone has sounded for a while, then returns `packets` of them.
std::vector<std::int16_t> capture_tone(AudioSource& source, std::size_t packets) {
  std::vector<std::int16_t> tone;
  std::size_t loud = 0;
  // At most 10 s of packets while waiting for the player to start.
  for (int i = 0; i < 1000 && tone.size() < packets * kPacketSamples; ++i) {
    auto packet = source.next_packet();
    if (!packet) {
      ADD_FAILURE() << fmt::format("{:#}", packet.error());
      break;
    }
    EXPECT_EQ(packet->sample_rate, 44100u);
    EXPECT_EQ(packet->channels, 2);
    EXPECT_EQ(packet->samples.size(), kPacketSamples);
    if (peak(packet->samples) < 4000) {
      loud = 0;
      tone.clear();
      continue;
    }
    // Skip the first 100 ms of sound (the player's start).
    if (++loud > 10) tone.insert(tone.end(), packet->samples.begin(), packet->samples.end());
  }
  return tone;
}

// Starts capture of `device`, plays 440 Hz into `sink` and measures what arrives.
void expect_tone_captured(const PulseDaemon& daemon, std::optional<std::string> device, const std::string& sink) {
  auto source = WasapiSource::start(std::move(device));
  ASSERT_TRUE(source) << fmt::format("{:#}", source.error());
  auto player = daemon.play_tone(sink, 440, 3);
  const auto tone = capture_tone(**source, 50);
  ASSERT_EQ(tone.size(), 50 * kPacketSamples);
  EXPECT_NEAR(testing::measure_frequency(testing::left_channel(tone), 44100), 440.0, 2.0);
}

TEST(LoopbackCapture, DefaultSinkAt48kHzDeliversThe440HzTone) {
  PulseDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  daemon.use_in_this_process();
  expect_tone_captured(daemon, std::nullopt, "corvane_test");
}

TEST(LoopbackCapture, DeviceMatchingAndFormatsAskedAsFloat) {
  PulseDaemon daemon({{"first", "Corvane Test Speakers"}, {"studio", "Studio Monitors", 48000, "s32le"}});
  ASSERT_TRUE(daemon.ready());
  daemon.use_in_this_process();

  auto missing = WasapiSource::start("Bathroom Radio");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "no output device matches Bathroom Radio");

  // Upper case matches; the 32-bit sink is captured as float32 converted by the server.
  expect_tone_captured(daemon, "STUDIO", "studio");
}

TEST(LoopbackCapture, NoServerFailsTheStart) {
  test::TempHome home;
  const std::string server = "unix:" + (home.root() / "runtime" / "none").string();
  ::setenv("PULSE_SERVER", server.c_str(), 1);
  auto source = WasapiSource::start(std::nullopt);
  ASSERT_FALSE(source);
  // Names the server, so that a user knows what to start.
  EXPECT_NE(source.error().chain().find("connecting to the PulseAudio server (" + server + "): Connection refused"),
            std::string::npos)
      << source.error().chain();
}

// The audio server going away during capture ends the audio loop with an error instead of
// leaving it waiting for audio that never comes.
TEST(LoopbackCapture, KillingTheServerEndsTheLoopWithAnError) {
  PulseDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  daemon.use_in_this_process();
  auto source = WasapiSource::start(std::nullopt);
  ASSERT_TRUE(source) << fmt::format("{:#}", source.error());

  auto app = App::create({});
  auto chunks = app->broadcaster->subscribe(std::nullopt);
  std::promise<Result<void>> ended;
  auto result = ended.get_future();
  std::thread([app, source = std::shared_ptr<WasapiSource>(std::move(*source)), &ended]() mutable {
    // The loop takes ownership; the shared holder lets go at once.
    struct Borrowed final : AudioSource {
      std::shared_ptr<WasapiSource> inner;
      Result<AudioPacket> next_packet() override { return inner->next_packet(); }
      std::string_view name() const override { return inner->name(); }
    };
    auto borrowed = std::make_unique<Borrowed>();
    borrowed->inner = std::move(source);
    ended.set_value(audio_loop::run(std::move(app), std::move(borrowed)));
  }).detach();

  ASSERT_TRUE(chunks.recv_timeout(10s)) << "no audio before the kill";
  daemon.kill();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << "the loop hangs after the server died";
  auto end = result.get();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "wasapi capture stream closed");
  EXPECT_NE(end.error().chain().find("audio server"), std::string::npos) << end.error().chain();
}

// The audio server restarts mid-capture: the loop sends silence meanwhile (no gap that
// would cut a stream client) and carries the tone of the new server once it is back.
TEST(LoopbackCapture, ARestartedServerIsCapturedAgain) {
  auto first = std::make_unique<PulseDaemon>();
  ASSERT_TRUE(first->ready());
  first->use_in_this_process();
  auto source = WasapiSource::start(std::nullopt);
  ASSERT_TRUE(source) << fmt::format("{:#}", source.error());

  auto app = App::create({});
  auto chunks = app->broadcaster->subscribe(std::nullopt);
  std::thread loop([app, source = std::unique_ptr<AudioSource>(std::move(*source))]() mutable {
    (void)audio_loop::run(app, std::move(source), Clock::system(),
                          []() -> Result<std::unique_ptr<AudioSource>> {
                            auto reopened = WasapiSource::start(std::nullopt);
                            if (!reopened) return std::unexpected(std::move(reopened.error()));
                            return std::unique_ptr<AudioSource>(std::move(*reopened));
                          });
  });
  ASSERT_TRUE(chunks.recv_timeout(10s)) << "no audio before the kill";
  first->kill();
  PulseDaemon second;
  ASSERT_TRUE(second.ready());
  second.use_in_this_process();
  auto player = second.play_tone("corvane_test", 440, 15);

  // Chunks keep coming (the capture notices the dead server within a second or two, far
  // below the 30 s after which a stream client is cut), and within 11 s the tone is in them.
  const auto deadline = std::chrono::steady_clock::now() + 11s;
  bool tone = false;
  while (!tone && std::chrono::steady_clock::now() < deadline) {
    auto chunk = chunks.recv_timeout(3s);
    if (!chunk) {
      ADD_FAILURE() << "a gap in the stream while the server was away";
      break;
    }
    tone = peak(samples_of(*chunk)) > 4000;
  }
  EXPECT_TRUE(tone) << "the tone did not come back";
  app->shutdown.store(true);
  loop.join();
}

}  // namespace
}  // namespace corvane
