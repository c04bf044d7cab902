// The program choosing an AirPlay speaker, against the lab's real receivers: with
// `--player "Lab AirPlay 1"` (and "Lab AirPlay 2", whose AirPlay 1 side comes first) the
// receiver plays the program's stream byte for byte; the computer's volume and mute reach
// the receiver; the end of the program sends one TEARDOWN.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lab/lab_support.hpp"
#include "lab/player_run.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::lab_env;

void plays_the_programs_stream(const char* name_variable, const char* pcm_variable) {
  const std::string name = lab_env(name_variable);
  if (name.empty()) GTEST_SKIP() << name_variable << " is not set";
  const std::string pcm_path = lab_env(pcm_variable);
  const auto before = test::file_size(pcm_path);
  test::PlayerRun run("sine", {"--player", name});
  ASSERT_TRUE(run.started()) << run.diagnostics();
  test::StreamRecorder loopback(run.port());
  ASSERT_TRUE(run.logged(fmt::format("AirPlay: attempting AirPlay/RAOP to {}", name))) << run.log();
  ASSERT_TRUE(run.logged("AirPlay: session up")) << run.log();
  const auto until = std::chrono::steady_clock::now() + 25s;
  // The session may start before the loopback client connects: the comparison begins 2 s
  // into what the receiver played.
  while (test::file_size(pcm_path) < before + 8 * test::kPcmSecond + test::kPcmSecond / 2 &&
         std::chrono::steady_clock::now() < until) {
    run.pump(100ms);
  }
  loopback.stop();
  EXPECT_EQ(run.stop(), 0);
  EXPECT_NE(run.log().find(fmt::format("AirPlay: stopping session to {}", name)), std::string::npos) << run.log();
  const std::string written = test::read_from(pcm_path, before);
  ASSERT_GE(written.size(), 8 * test::kPcmSecond) << "the receiver wrote too little\n" << run.log();
  const std::string received = loopback.pcm();
  const bool plays = test::plays_as_received(std::string_view(written).substr(2 * test::kPcmSecond), received);
  EXPECT_TRUE(plays) << "5 s of the receiver's output are not in the program's stream";
  if (!plays && std::getenv("LAB_DUMP")) {
    std::ofstream(std::string(std::getenv("LAB_DUMP")) + ".written", std::ios::binary) << written;
    std::ofstream(std::string(std::getenv("LAB_DUMP")) + ".received", std::ios::binary) << received;
  }
}

TEST(AirPlayPlayerLab, Ap1PlaysTheProgramsStream) {
  REQUIRE_LAB();
  plays_the_programs_stream("LAB_AP1_NAME", "LAB_AP1_PCM");
}

TEST(AirPlayPlayerLab, Ap2ReceiverPlaysTheProgramsStreamOverAirPlay1) {
  REQUIRE_LAB();
  plays_the_programs_stream("LAB_AP2_NAME", "LAB_AP2_PCM");
}

// The driver host's endpoint volume and mute, through the driver-event consumer, as the
// receiver reports them ("ssnc pvol": the dB level first).
TEST(AirPlayPlayerLab, HostVolumeAndMuteReachTheReceiver) {
  REQUIRE_LAB();
  test::MetadataPipe metadata(lab_env("LAB_AP1_META"));
  ASSERT_TRUE(metadata.open());
  test::PlayerRun run("driver", {"--player", lab_env("LAB_AP1_NAME")});
  ASSERT_TRUE(run.started()) << run.diagnostics();
  ASSERT_TRUE(run.logged("AirPlay: session up")) << run.log();
  // Each level is sent once the receiver reported the one before, since the volume worker
  // keeps only the latest level.
  auto reported = [&](std::string_view db) {
    for (int i = 0; i < 100; ++i) {
      const auto volumes = metadata.volumes();
      if (!volumes.empty() && volumes.back().starts_with(db)) return true;
      run.pump(50ms);
    }
    return false;
  };
  ASSERT_TRUE(reported("")) << "the session's initial level did not reach the receiver\n" << run.log();
  for (const auto& [command, line, db] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"volume-pct 30", "windows -> speaker: volume 30", "-21.21,"},
           {"volume-pct 80", "windows -> speaker: volume 80", "-6.06,"},
           {"mute 1", "driver -> speaker: mute=true", "-144"}}) {
    run.host().send(command);
    EXPECT_TRUE(run.logged(line)) << run.log();
    EXPECT_TRUE(reported(db)) << command << ": the receiver reports " << metadata.volumes().back();
  }
  // The initial level, then 30, 80 and the mute.
  EXPECT_GE(metadata.volumes().size(), 4u) << run.log();
  EXPECT_EQ(run.log().find("set_volume failed"), std::string::npos) << run.log();
  EXPECT_EQ(run.log().find("set_mute failed"), std::string::npos) << run.log();
  EXPECT_EQ(run.stop(), 0);
  for (int i = 0; i < 20 && metadata.items("ssnc", "pend").empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(metadata.items("ssnc", "pend").size(), 1u);
}

}  // namespace
}  // namespace corvane
