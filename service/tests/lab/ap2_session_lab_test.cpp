// A whole AirPlay 2 session against the lab's real receiver, with transient pairing, fed
// through the broadcaster as the audio loop would: the realtime ALAC stream and the
// buffered ALAC stream (the AAC encoder made unavailable) play every packet byte for byte,
// in order; the buffered AAC-LC stream plays the 440 Hz tone without gaps; stop is quick and
// ends with one TEARDOWN. Transient pairing because the lab's receiver does not seal its own
// side after pair-verify (observed).
//
// Without the codec module beside the program (this binary run from a copy in a folder of
// its own), the same buffered AAC-LC session finds the encoder unavailable, warns once with
// what could not be loaded, and plays buffered ALAC byte for byte.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "airplay/ap2/ap2_session.hpp"
#include "audio/broadcaster.hpp"
#include "base/log.hpp"
#include "corvane_codecs.h"
#include "lab/lab_support.hpp"
#include "support/process.hpp"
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

#define REQUIRE_AP2_LAB()                                                                  \
  REQUIRE_LAB();                                                                           \
  if (lab_env("LAB_AP2_IP").empty()) GTEST_SKIP() << "no AirPlay 2 receiver in this lab"; \
  if (!lab_env("LAB_AP2_PIN").empty()) GTEST_SKIP() << "the receiver takes a PIN of its own"

struct Session {
  bool buffered = false;
  std::string sent;    // the PCM fed to the session
  std::string played;  // what the receiver played meanwhile
};

// One session of that kind, 8 s of tone, then stop. The AAC-LC stream gets the clean tone,
// the ALAC streams a dithered one (every packet unique). `aac_probe` as the session takes it.
std::optional<Session> play_tone(Stream stream, std::function<Result<void>()> aac_probe) {
  const std::string pcm = lab_env("LAB_AP2_PCM");
  EXPECT_FALSE(pcm.empty());
  // The session's own lines go with the test's output.
  log::Config log_config;
  log_config.filter = log::parse_filter("info,corvane::airplay=debug");
  log::init(log_config);
  // Observed: right after a session ends the receiver may still be tearing it down.
  std::this_thread::sleep_for(1s);

  Broadcaster broadcaster;
  const auto start = [&] {
    Ap2SessionConfig config{lab_device(),
                            broadcaster.subscribe(std::nullopt),
                            std::nullopt,
                            80,
                            2000,
                            boost::asio::ip::make_address(lab_env("LAB_PROG_IP")),
                            stream == Stream::RealtimeAlac};
    Ap2SessionOptions options;
    options.aac_probe = aac_probe;
    return Ap2Session::start(std::move(config), std::move(options));
  };
  const std::size_t teardowns_before = count_teardowns();
  const std::uintmax_t offset = test::file_size(pcm);
  auto session = start();
  if (!session && session.error().error && test::refused_short_salt(session.error().error->chain())) {
    session = start();
  }
  EXPECT_TRUE(session) << (session.error().error ? session.error().error->chain() : "needs PIN");
  if (!session) return std::nullopt;
  Session result;
  result.buffered = (*session)->buffered();
  // The realtime sender drops what was queued before it started; audio comes after that.
  std::this_thread::sleep_for(100ms);
  result.sent = test::tone_pcm(8 * 44100, stream != Stream::BufferedAac);
  test::feed(broadcaster, result.sent);
  // The realtime stream plays 2 s behind; the buffered one at most 1.5 s behind its anchor.
  // Silence fills the streams meanwhile, so everything sent is played before the stop.
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE((*session)->dead());
  const auto began = std::chrono::steady_clock::now();
  (*session)->stop();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 700ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  session->reset();

  result.played = test::settled_output(pcm, offset);
  // One TEARDOWN for the session: the receiver logs each one it gets.
  EXPECT_EQ(count_teardowns() - teardowns_before, 1u);
  EXPECT_FALSE(result.played.empty()) << "the receiver played nothing";
  return result;
}

// Every ALAC packet sent played in order, byte for byte, but for those the receiver drops
// before its clock is ready to place them.
void expect_packets_in_order(const Session& session, const char* name) {
  const auto match = test::match_packets(session.sent, session.played);
  ASSERT_TRUE(match) << "no sent packet in the " << session.played.size() << " bytes played";
  const std::size_t packets = session.sent.size() / test::kAlacPacketBytes;
  std::printf("%s: first packet played %zu, %zu of %zu packets in order byte for byte\n", name, match->first,
              match->matched, packets);
  EXPECT_LT(match->first, 150u);
  EXPECT_GE(match->first + match->matched, packets - 40);
}

struct Case {
  const char* name;
  Stream stream;
};

class Ap2SessionLab : public ::testing::TestWithParam<Case> {};

TEST_P(Ap2SessionLab, PlaysATone) {
  REQUIRE_AP2_LAB();
  const Stream stream = GetParam().stream;
  std::function<Result<void>()> probe;
  if (stream == Stream::BufferedAlac) probe = [] { return fail("no AAC encoder in this test"); };
  const auto session = play_tone(stream, probe);
  ASSERT_TRUE(session && !session->played.empty());
  EXPECT_EQ(session->buffered, stream != Stream::RealtimeAlac);
  if (stream == Stream::BufferedAac) return expect_tone_without_gaps(session->played, session->sent.size() / 4);
  expect_packets_in_order(*session, GetParam().name);
}

// Set in the copy of this binary that runs without the codec module beside it.
constexpr const char* kCopyMarker = "CORVANE_LAB_NO_CODEC_MODULE";

TEST(Ap2SessionLabNoCodecModule, BufferedAacFallsBackToAlacWithOneWarning) {
  REQUIRE_AP2_LAB();
  if (std::getenv(kCopyMarker) != nullptr) {
    // The copy: the session's own probe, the real loader.
    const auto session = play_tone(Stream::BufferedAlac, nullptr);
    ASSERT_TRUE(session && !session->played.empty());
    EXPECT_TRUE(session->buffered);
    return expect_packets_in_order(*session, "BufferedAlac without the codec module");
  }
  // The program as installed without its module: this binary in a folder of its own.
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-lab-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  const std::filesystem::path copy = dir / "lab_tests";
  std::filesystem::copy_file("/proc/self/exe", copy);
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view line(*e);
    env.emplace(line.substr(0, line.find('=')), line.substr(line.find('=') + 1));
  }
  env[kCopyMarker] = "1";
  const auto child = test::run(copy.string(), {"--gtest_filter=Ap2SessionLabNoCodecModule.*"}, env, 90s);
  std::filesystem::remove_all(dir);
  std::printf("%s%s", child.out.c_str(), child.err.c_str());
  EXPECT_EQ(child.code, 0);
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test."), std::string::npos);

  // One warning, naming the module file that is not there.
  const std::string warning = fmt::format(
      "AirPlay 2: Windows AAC encoder unavailable (loading the codec module: {}: cannot open shared object file: No "
      "such file or directory); buffered will use ALAC",
      (dir / CORVANE_CODECS_FILE).string());
  std::size_t warnings = 0;
  for (std::size_t at = child.err.find("AAC encoder unavailable"); at != std::string::npos;
       at = child.err.find("AAC encoder unavailable", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_NE(child.err.find(warning), std::string::npos) << warning;
  EXPECT_NE(child.err.find("AirPlay 2: buffered stream accepted (type 103/ALAC"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Ap2SessionLab,
                         ::testing::Values(Case{"RealtimeAlac", Stream::RealtimeAlac},
                                           Case{"BufferedAac", Stream::BufferedAac},
                                           Case{"BufferedAlac", Stream::BufferedAlac}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace corvane::ap2
