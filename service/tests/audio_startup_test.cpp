// The program's start-up of the audio source and the audio thread, run as a real process.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/child_process.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

// Points the home, runtime, config and state directories into the test's temporary directory, to
// keep a run apart from the user's own files. The directory must outlive the child that uses it.
std::map<std::string, std::string> private_env(const TempDir& dir) {
  const std::string root = dir.path().string();
  return {{"HOME", root},
          {"XDG_RUNTIME_DIR", root},
          {"XDG_CONFIG_HOME", root + "/config"},
          {"XDG_STATE_HOME", root + "/state"},
          {"APPDATA", root + "/appdata"},
          {"LOCALAPPDATA", root + "/localappdata"},
          // no audio server to find
          {"PULSE_SERVER", "unix:" + root + "/no-such-pulse-socket"},
          {"CORVANE_LOG", ""}};
}

// Port 0 asks the system for a free port, so that runs do not collide. The extra arguments go
// last.
std::vector<std::string> headless(std::vector<std::string> extra) {
  std::vector<std::string> argv{CORVANE_BINARY, "--headless", "--no-discovery", "--no-airplay", "--port", "0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// Polls the child's standard error every 20 ms until the text appears, the child exits or the
// limit passes.
bool wait_for_text(ChildProcess& child, const std::string& text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (child.stderr_text().find(text) != std::string::npos) return true;
    // The text may have been written between the search above and the exit, so the output is read
    // once more before giving up.
    if (!child.running()) return child.stderr_text().find(text) != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(AudioStartup, SineSourceRunsTheAudioThread) {
  TempDir dir;
  ChildProcess child(headless({"--source", "sine"}), private_env(dir), dir.path());
  ASSERT_TRUE(wait_for_text(child, "audio loop: source = sine-440", 20s)) << child.stderr_text();
  EXPECT_NE(child.stderr_text().find("audio source: sine-440"), std::string::npos);
  // Sent only after the audio loop has reported itself, so the exit code of 0 covers stopping a
  // running audio thread.
  child.signal(SIGINT);
  EXPECT_EQ(child.wait_for(20s), 0) << child.stderr_text();
}

TEST(AudioStartup, DriverSourceWithoutTheDriverIsFatal) {
  TempDir dir;
  ChildProcess child(headless({"--source", "driver"}), private_env(dir), dir.path());
  // A source named on the command line has no fallback: failing to open it ends the program with
  // code 1. Waiting for the exit first lets the message be written before it is searched for.
  EXPECT_EQ(child.wait_for(20s), 1);
  EXPECT_NE(child.stderr_text().find("fatal: opening Corvane kernel driver (--source driver was specified): "),
            std::string::npos)
      << child.stderr_text();
}

}  // namespace
}  // namespace corvane
