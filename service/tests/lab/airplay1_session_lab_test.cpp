// Against the lab's real receivers, from inside cv-prog: whole AirPlay 1 sessions. A tone
// with dither (so that no packet repeats) is fed through the broadcaster as the audio loop
// would, and what the receiver played must hold every packet byte for byte, in order;
// a withheld packet is asked for and resent; volume, mute and titles reach the receiver's
// metadata; a receiver that stops answering marks the session dead.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "airplay/discovery.hpp"
#include "airplay/rtp.hpp"
#include "airplay/session.hpp"
#include "audio/broadcaster.hpp"
#include "lab/lab_support.hpp"
#include "support/log_capture.hpp"

namespace corvane::airplay {
namespace {

using namespace std::chrono_literals;

AirplaySessionConfig config_for(AirplayDevice device, Broadcaster& broadcaster) {
  return AirplaySessionConfig{.device = std::move(device),
                              .pcm = broadcaster.subscribe(std::nullopt),
                              .password = std::nullopt,
                              .initial_volume = 80,
                              .rtsp_timeout = 3s,
                              .latency_ms = 2000,
                              .local_ip = boost::asio::ip::make_address(test::lab_env("LAB_PROG_IP"))};
}

struct StreamCase {
  const char* name_variable;
  const char* pcm_variable;
  bool uncompressed;
  std::optional<std::uint64_t> withhold;
  const char* cipher;  // the mode the receiver's announcement leads to
};

void stream_byte_exact(const StreamCase& c) {
  const std::string name = test::lab_env(c.name_variable);
  if (name.empty()) GTEST_SKIP() << c.name_variable << " is not set";
  auto device = test::find_airplay_receiver(name);
  ASSERT_TRUE(device) << name << " not found";
  const std::string pcm_path = test::lab_env(c.pcm_variable);
  const std::uintmax_t offset = test::file_size(pcm_path);

  test::LogCapture log(log::Level::Info);
  Broadcaster broadcaster;
  auto config = config_for(*device, broadcaster);
  config.uncompressed_alac = c.uncompressed;
  config.withhold_packet = c.withhold;
  const auto t0 = std::chrono::steady_clock::now();
  auto session = AirplaySession::start(std::move(config));
  ASSERT_TRUE(session) << session.error().chain();
  EXPECT_EQ(log.count(fmt::format("AirPlay: cipher={} ", c.cipher)), 1);
  std::printf("session up %lld ms after connect\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
  // The sender drops what was queued before it started; audio comes after that.
  std::this_thread::sleep_for(100ms);
  const std::string sent = test::tone_pcm(10 * 44100, true);
  test::feed(broadcaster, sent);
  // The receiver plays two seconds behind; the sender fills silence meanwhile.
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(session->dead());
  const auto requests = session->resend_stats()->requests.load();
  const auto resent = session->resend_stats()->resent.load();
  session->stop();

  const std::string played = test::settled_output(pcm_path, offset);
  ASSERT_FALSE(played.empty()) << "the receiver played nothing";
  const auto match = test::match_packets(sent, played);
  ASSERT_TRUE(match) << "no sent packet in the " << played.size() << " bytes played";
  const std::size_t packets = sent.size() / test::kAlacPacketBytes;
  std::printf("%s: first packet played %zu, %zu of %zu packets in order byte for byte (resend requests %llu, resent %llu)\n",
              name.c_str(), match->first, match->matched, packets, static_cast<unsigned long long>(requests),
              static_cast<unsigned long long>(resent));
  EXPECT_LT(match->first, 100u);
  EXPECT_GE(match->first + match->matched, packets - 40);
  if (c.withhold) {
    EXPECT_GE(requests, 1u);
    EXPECT_GE(resent, 1u);
  }
}

TEST(AirPlay1Session, Ap1PlaysEveryPacketCompressed) {
  REQUIRE_LAB();
  stream_byte_exact({"LAB_AP1_NAME", "LAB_AP1_PCM", false, std::nullopt, "aes-rsa"});
}

TEST(AirPlay1Session, Ap1PlaysEveryPacketUncompressed) {
  REQUIRE_LAB();
  stream_byte_exact({"LAB_AP1_NAME", "LAB_AP1_PCM", true, std::nullopt, "aes-rsa"});
}

TEST(AirPlay1Session, Ap1AsksForAWithheldPacketAndGetsIt) {
  REQUIRE_LAB();
  stream_byte_exact({"LAB_AP1_NAME", "LAB_AP1_PCM", false, 300, "aes-rsa"});
}

TEST(AirPlay1Session, Ap2ReceiverPlaysEveryPacketOnItsAirPlay1Side) {
  REQUIRE_LAB();
  stream_byte_exact({"LAB_AP2_NAME", "LAB_AP2_PCM", false, std::nullopt, "none"});
}

// Volume, mute and titles as the receiver reports them, and one TEARDOWN ("pend") at stop.
TEST(AirPlay1Session, VolumeMuteTitlesAndOneTeardownInTheMetadata) {
  REQUIRE_LAB();
  auto device = test::find_airplay_receiver(test::lab_env("LAB_AP1_NAME"));
  ASSERT_TRUE(device);
  test::MetadataPipe metadata(test::lab_env("LAB_AP1_META"));
  ASSERT_TRUE(metadata.open());
  Broadcaster broadcaster;
  auto session = AirplaySession::start(config_for(*device, broadcaster));
  ASSERT_TRUE(session) << session.error().chain();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(session->set_mute(true));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(send_now_playing(*session->connection(), *session->rtptime(), "Lab Title", "Lab Artist", "Lab Album"));
  std::this_thread::sleep_for(500ms);
  const auto t0 = std::chrono::steady_clock::now();
  session->stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 1s);

  std::vector<std::string> volumes;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(50ms);
    volumes = metadata.volumes();
    if (volumes.size() >= 2 && !metadata.items("ssnc", "pend").empty()) break;
  }
  ASSERT_GE(volumes.size(), 2u);
  EXPECT_TRUE(volumes[volumes.size() - 2].starts_with("-6.06,")) << volumes[volumes.size() - 2];
  EXPECT_TRUE(volumes.back().starts_with("-144")) << volumes.back();
  EXPECT_EQ(metadata.items("core", "minm"), std::vector<std::string>{"Lab Title"});
  EXPECT_EQ(metadata.items("core", "asar"), std::vector<std::string>{"Lab Artist"});
  EXPECT_EQ(metadata.items("core", "asal"), std::vector<std::string>{"Lab Album"});
  EXPECT_EQ(metadata.items("ssnc", "pend").size(), 1u);
}

// Stops the receiver (SIGSTOP) and lets it go on again afterwards, pass or fail; CTest
// runs `lab up` after this suite as well.
TEST(AirPlay1SessionDisrupt, AStoppedReceiverMarksTheSessionDead) {
  REQUIRE_LAB();
  auto device = test::find_airplay_receiver(test::lab_env("LAB_AP1_NAME"));
  ASSERT_TRUE(device);
  const auto receiver = test::lab_pid("shairport-cv-ap1");
  ASSERT_TRUE(receiver);
  Broadcaster broadcaster;
  auto session = AirplaySession::start(config_for(*device, broadcaster));
  ASSERT_TRUE(session) << session.error().chain();
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::kill(*receiver, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{*receiver};
  const auto stopped_at = std::chrono::steady_clock::now();
  while (!session->dead() && std::chrono::steady_clock::now() - stopped_at < 20s) std::this_thread::sleep_for(50ms);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped_at);
  std::printf("session dead %lld ms after the receiver stopped\n", static_cast<long long>(took.count()));
  EXPECT_TRUE(session->dead());
  EXPECT_LE(took, 15500ms);
  const auto t0 = std::chrono::steady_clock::now();
  session->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

}  // namespace
}  // namespace corvane::airplay
