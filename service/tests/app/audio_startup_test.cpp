// The program's start-up of the audio source and the audio thread, run as a real process.
#include <signal.h>

#include <gtest/gtest.h>

#include "support/fake_driver_host.hpp"
#include "support/pulse_daemon.hpp"
#include "support/process.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::TempHome;

// Port 0 lets the system pick a free port, so runs side by side do not collide on one. A test's
// own options go after the shared ones.
std::vector<std::string> headless(std::vector<std::string> extra) {
  std::vector<std::string> args{"--headless", "--no-discovery", "--no-airplay", "--port", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// No audio server to be found.
std::map<std::string, std::string> env_without_audio_server(const TempHome& home) {
  auto env = home.env();
  // Names a socket that the tests never create, so a PulseAudio client gets a connection error
  // instead of finding a daemon that happens to run on the machine.
  env["PULSE_SERVER"] = "unix:" + (home.root() / "runtime" / "no-such-socket").string();
  return env;
}

TEST(AudioStartup, SineSourceRunsTheAudioThread) {
  TempHome home;
  Child child(CORVANE_BINARY, headless({"--source", "sine"}), home.env());
  ASSERT_TRUE(child.wait_for_stderr("audio loop: source = sine-440", 20s)) << child.err();
  // Looked up without a wait, so this holds only while the program logs the chosen source before
  // the audio loop reports in.
  EXPECT_NE(child.err().find("audio source: sine-440"), std::string::npos);
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(20s), 0) << child.err();
}

TEST(AudioStartup, DriverSourceWithoutTheDriverIsFatal) {
  TempHome home;
  // No signal is sent here: the program has to end by itself, with the failure as its exit code.
  auto run = test::run(CORVANE_BINARY, headless({"--source", "driver"}), env_without_audio_server(home));
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("WARN  corvane::ioctl_source] device interface enumeration failed: no Corvane device "
                         "interfaces present — falling back to symbolic link\n"),
            std::string::npos)
      << run.err;
  // Each backslash is doubled in the literal, so the log itself reads \\.\Corvane. The symbolic
  // link is the second way tried, after the warning above, and its failure is the fatal one.
  EXPECT_NE(run.err.find("fatal: opening Corvane kernel driver (--source driver was specified): opening Corvane "
                         "device (audio): Corvane driver not installed (ERROR_FILE_NOT_FOUND opening \\\\.\\Corvane)\n"),
            std::string::npos)
      << run.err;
}

TEST(AudioStartup, ADriverOfAnotherProtocolEndsStartUp) {
  TempHome home;
  // Declared before the run and alive throughout it, since the program looks for the driver at
  // this socket. The host speaks protocol 2 where the program expects 1, so the driver is found
  // but refused.
  test::FakeDriverHost host(home.root() / "runtime" / "corvane" / "driver.sock", {.protocol = 2});
  auto run = test::run(CORVANE_BINARY, headless({"--source", "driver"}), home.env());
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("fatal: opening Corvane kernel driver (--source driver was specified): driver protocol "
                         "version mismatch: driver=2 expected=1\n"),
            std::string::npos)
      << run.err;
}

// Without the driver `auto` falls back to loopback capture, whose failure is fatal.
TEST(AudioStartup, AutoFallsBackToLoopbackAndAMissingDeviceIsFatal) {
  // A real daemon, so that start-up gets as far as looking for the device and fails on its name
  // alone.
  test::PulseDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  auto run = test::run(CORVANE_BINARY, headless({"--source", "auto", "--device", "Nowhere Speakers"}), daemon.client_env());
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("driver not present, falling back to WASAPI loopback: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("fatal: no output device matches Nowhere Speakers\n"), std::string::npos) << run.err;
}

// Without the driver `auto` captures the default sink, and the driver-events thread still
// starts and reports that it found no driver.
TEST(AudioStartup, AutoWithoutTheDriverCapturesTheDefaultSink) {
  test::PulseDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  Child child(CORVANE_BINARY, headless({"--source", "auto"}), daemon.client_env());
  ASSERT_TRUE(child.wait_for_stderr("driver-event consumer: open failed: opening Corvane device (audio)\n", 20s))
      << child.err();
  // Comes before the lookup of the fallback line, which has no wait of its own: once the audio
  // loop runs, the choice of source has been logged.
  ASSERT_TRUE(child.wait_for_stderr("audio loop: source = wasapi-loopback", 20s)) << child.err();
  EXPECT_NE(child.err().find("INFO  corvane] driver not present, falling back to WASAPI loopback: opening Corvane "
                             "device (audio)\n"),
            std::string::npos)
      << child.err();
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(20s), 0) << child.err();
}

TEST(AudioStartup, LoopbackSourceCapturesTheDefaultSink) {
  test::PulseDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  Child child(CORVANE_BINARY, headless({"--source", "wasapi-loopback"}), daemon.client_env());
  ASSERT_TRUE(child.wait_for_stderr("audio loop: source = wasapi-loopback", 20s)) << child.err();
  // Name and format are those of the daemon's default sink (16-bit integer samples, 48000 Hz, two
  // channels), so this line has to follow any change to the sink that PulseDaemon sets up.
  EXPECT_NE(child.err().find("wasapi-loopback: device=Corvane Test Speakers format=I16 rate=48000 channels=2"),
            std::string::npos)
      << child.err();
  EXPECT_NE(child.err().find("audio source: wasapi-loopback"), std::string::npos);
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(20s), 0) << child.err();
}

}  // namespace
}  // namespace corvane
