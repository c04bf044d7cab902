// A whole AirPlay 2 session against the lab's real receiver, with transient pairing, fed
// through the broadcaster as the audio loop would: the realtime ALAC stream and the
// buffered ALAC stream (the AAC encoder made unavailable) play every packet byte for byte,
// in order; the buffered AAC-LC stream plays the 440 Hz tone without gaps; stop is quick and
// ends with one TEARDOWN. Transient pairing because the lab's receiver does not seal its own
// side after pair-verify (observed).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "airplay/ap2/ap2_session.hpp"
#include "audio/broadcaster.hpp"
#include "base/log.hpp"
#include "lab/lab_support.hpp"
#include "support/tone.hpp"

namespace corvane::ap2 {
namespace {

using namespace std::chrono_literals;
using corvane::test::lab_env;

// The receiver as discovery would record it (its TXT record's features and model).
airplay::AirplayDevice lab_device() {
  airplay::AirplayDevice device;
  device.name = lab_env("LAB_AP2_NAME").empty() ? "Lab AirPlay 2" : lab_env("LAB_AP2_NAME");
  device.id = "lab-ap2";
  device.address = boost::asio::ip::make_address(lab_env("LAB_AP2_IP"));
  device.airplay_port = test::lab_ap2_port();
  device.features = 0x18340405FCA00ull;
  device.model = "ShairportSync";
  return device;
}

std::size_t count_teardowns() {
  std::ifstream in(test::lab_path("log/shairport2-cv-ap2.log"));
  std::string line;
  std::size_t count = 0;
  while (std::getline(in, line)) count += line.find("TEARDOWN") != std::string::npos ? 1 : 0;
  return count;
}

std::vector<std::int16_t> samples_of(const std::string& bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 4 * 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// What the receiver made of the AAC-LC stream: from the first to the last frame of tone,
// no run of silence longer than 50 ms (AAC is lossy, so the tone's frequency stands in
// for the bytes).
void expect_tone_without_gaps(const std::string& played, std::size_t sent_frames) {
  const auto samples = samples_of(played);
  const std::size_t frames = samples.size() / 2;
  // The tone peaks at 6000; what the receiver plays for silence stays within a few LSB.
  const auto loud = [&](std::size_t f) { return std::abs(samples[2 * f]) > 64 || std::abs(samples[2 * f + 1]) > 64; };
  std::size_t first = 0;
  while (first < frames && !loud(first)) ++first;
  ASSERT_LT(first, frames) << "the receiver played only silence (" << frames << " frames)";
  std::size_t last = frames - 1;
  while (!loud(last)) --last;
  std::size_t longest_gap = 0;
  for (std::size_t f = first, run = 0; f <= last; ++f) {
    run = loud(f) ? 0 : run + 1;
    longest_gap = std::max(longest_gap, run);
  }
  const std::size_t span = last + 1 - first;
  std::printf("buffered AAC-LC: %zu frames of tone played (of %zu sent), longest silence %zu frames\n", span,
              sent_frames, longest_gap);
  EXPECT_LE(longest_gap, 44100u / 20) << "a gap of " << longest_gap << " frames in the tone";
  // The receiver drops what comes before its clock is ready; most of the tone plays.
  EXPECT_GE(span, sent_frames * 3 / 4);
  const std::span<const std::int16_t> tone(samples.data() + 2 * first, 2 * span);
  EXPECT_NEAR(corvane::testing::measure_frequency(corvane::testing::left_channel(tone), 44100.0), 440.0, 2.0);
}

enum class Stream { RealtimeAlac, BufferedAac, BufferedAlac };

struct Case {
  const char* name;
  Stream stream;
};

class Ap2SessionLab : public ::testing::TestWithParam<Case> {};

TEST_P(Ap2SessionLab, PlaysATone) {
  REQUIRE_LAB();
  if (lab_env("LAB_AP2_IP").empty()) GTEST_SKIP() << "no AirPlay 2 receiver in this lab";
  if (!lab_env("LAB_AP2_PIN").empty()) GTEST_SKIP() << "the receiver takes a PIN of its own";
  const Stream stream = GetParam().stream;
  const std::string pcm = lab_env("LAB_AP2_PCM");
  ASSERT_FALSE(pcm.empty());
  // The session's own lines go with the test's output.
  log::Config log_config;
  log_config.filter = log::parse_filter("info,corvane::airplay=debug");
  log::init(log_config);
  // Observed: right after a session ends the receiver may still be tearing it down.
  std::this_thread::sleep_for(1s);

  Broadcaster broadcaster;
  Ap2SessionConfig config{lab_device(),
                          broadcaster.subscribe(std::nullopt),
                          std::nullopt,
                          80,
                          2000,
                          boost::asio::ip::make_address(lab_env("LAB_PROG_IP")),
                          stream == Stream::RealtimeAlac};
  Ap2SessionOptions options;
  if (stream == Stream::BufferedAlac) options.aac_probe = [] { return fail("no AAC encoder in this test"); };
  const std::size_t teardowns_before = count_teardowns();
  const std::uintmax_t offset = test::file_size(pcm);
  auto session = Ap2Session::start(std::move(config), std::move(options));
  ASSERT_TRUE(session) << (session.error().error ? session.error().error->chain() : "needs PIN");
  EXPECT_EQ((*session)->buffered(), stream != Stream::RealtimeAlac);
  // The realtime sender drops what was queued before it started; audio comes after that.
  std::this_thread::sleep_for(100ms);
  // Dither makes every ALAC packet unique; the AAC-LC stream gets the clean tone.
  const std::string sent = test::tone_pcm(8 * 44100, stream != Stream::BufferedAac);
  test::feed(broadcaster, sent);
  // The realtime stream plays 2 s behind; the buffered one at most 1.5 s behind its anchor.
  // Silence fills the streams meanwhile, so everything sent is played before the stop.
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE((*session)->dead());
  const auto began = std::chrono::steady_clock::now();
  (*session)->stop();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 700ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  session->reset();

  const std::string played = test::settled_output(pcm, offset);
  // One TEARDOWN for the session: the receiver logs each one it gets.
  EXPECT_EQ(count_teardowns() - teardowns_before, 1u);
  ASSERT_FALSE(played.empty()) << "the receiver played nothing";
  if (stream == Stream::BufferedAac) return expect_tone_without_gaps(played, sent.size() / 4);

  const auto match = test::match_packets(sent, played);
  ASSERT_TRUE(match) << "no sent packet in the " << played.size() << " bytes played";
  const std::size_t packets = sent.size() / test::kAlacPacketBytes;
  std::printf("%s: first packet played %zu, %zu of %zu packets in order byte for byte\n", GetParam().name,
              match->first, match->matched, packets);
  // The receiver drops the packets that reach it before its clock is ready to place them.
  EXPECT_LT(match->first, 150u);
  EXPECT_GE(match->first + match->matched, packets - 40);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Ap2SessionLab,
                         ::testing::Values(Case{"RealtimeAlac", Stream::RealtimeAlac},
                                           Case{"BufferedAac", Stream::BufferedAac},
                                           Case{"BufferedAlac", Stream::BufferedAlac}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace corvane::ap2
