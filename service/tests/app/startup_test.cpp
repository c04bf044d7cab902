// The program as a user starts it: exit codes, the first log lines, signals, the fatal path
// and the single instance.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/proc_memory.hpp"
#include "support/process.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::TempHome;

// Logged by the audio thread, which starts after the Ctrl-C handler is installed: from then
// on a signal is a clean shutdown, not the default action.
const std::string kRunning = "audio loop: source = sine-440";

const std::vector<std::string> kQuiet = {"--no-discovery", "--no-airplay", "--source", "sine", "--port", "0"};

std::vector<std::string> args(std::vector<std::string> extra) {
  std::vector<std::string> all = kQuiet;
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Without a reachable mDNS daemon (here: no system bus at all, so nothing is sent anywhere)
// the program runs on without AirPlay discovery.
TEST(Startup, AirplayDiscoveryThatCannotStartIsOnlyAWarning) {
  TempHome home;
  auto env = home.env();
  env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/corvane-test-bus";
  Child child(CORVANE_BINARY, {"--no-discovery", "--source", "sine", "--port", "0", "--headless"}, env);
  ASSERT_TRUE(child.wait_for_stderr(kRunning, 10s)) << child.err();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(10s), 0);
  EXPECT_NE(child.err().find("WARN  corvane] AirPlay discovery failed to start: mdns daemon init: "),
            std::string::npos)
      << child.err();
  EXPECT_NE(child.err().find(" (continuing without it)"), std::string::npos) << child.err();
}

TEST(Startup, HeadlessLogsItsFirstLinesAndStopsOnCtrlC) {
  TempHome home;
  Child child(CORVANE_BINARY, args({"--headless"}), home.env());
  ASSERT_TRUE(child.wait_for_stderr("singleton: another_instance_running=false", 10s)) << child.err();
  const std::regex entering(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO  corvane\] Corvane v0\.1\.9 entering main\(\)$)");
  const std::regex singleton(R"(^\[[^ ]+Z INFO  corvane\] singleton: another_instance_running=false$)");
  std::istringstream lines(child.err());
  std::string line;
  bool saw_entering = false;
  bool saw_singleton = false;
  while (std::getline(lines, line)) {
    saw_entering |= std::regex_match(line, entering);
    saw_singleton |= std::regex_match(line, singleton);
  }
  EXPECT_TRUE(saw_entering && saw_singleton) << child.err();

  ASSERT_TRUE(child.wait_for_stderr("Corvane v0.1.9\n", 10s));
  ASSERT_TRUE(child.wait_for_stderr(kRunning, 10s));
  child.signal(SIGINT);
  ASSERT_TRUE(child.wait_for_stderr("shutdown requested", 5s));
  EXPECT_EQ(child.wait(10s), 0);
  const std::string err = child.err();
  EXPECT_EQ(err.find("shutdown requested — cleaning up...\n"), err.rfind("shutdown requested"));
  EXPECT_NE(err.find("shutdown: complete"), std::string::npos) << err;
  // --no-airplay: no mDNS browse at all.
  EXPECT_EQ(err.find("AirPlay discovery"), std::string::npos) << err;

  // One start-up trace line per start.
  const std::string trace = read_file(home.root() / "state/corvane/startup.txt");
  EXPECT_TRUE(std::regex_match(trace, std::regex("\\d+\tv0\\.1\\.9\tmain\\(\\) entered\n"))) << trace;
}

// Settings files a user could be left with: each is refused or moved aside, and the
// program starts as usual.
TEST(Startup, HostileSettingsFilesNeverHoldUpTheStart) {
  struct Case {
    const char* name;
    const char* message;
  };
  for (const Case& c : {Case{"nested", "is not valid JSON (nested deeper than 64 levels); moved it to"},
                        Case{"oversized", "is not valid JSON (larger than 1 MiB); moved it to"},
                        Case{"dev-zero", ": not a regular file — using defaults (file left as is)"},
                        Case{"fifo", ": not a regular file — using defaults (file left as is)"}}) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const auto config = home.root() / "config/corvane/config.json";
    std::filesystem::create_directories(config.parent_path());
    const std::string name = c.name;
    if (name == "nested") {
      std::ofstream(config) << "{\"future\": " << std::string(60000, '[') << std::string(60000, ']') << "}";
    } else if (name == "oversized") {
      std::ofstream(config) << "{\"future\": \"" << std::string(2 << 20, 'x') << "\"}";
    } else if (name == "dev-zero") {
      std::filesystem::create_symlink("/dev/zero", config);
    } else {
      ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
    }
    Child child(CORVANE_BINARY, args({"--headless"}), home.env());
    EXPECT_TRUE(child.wait_for_stderr(kRunning, 10s)) << child.err();
    EXPECT_NE(child.err().find(c.message), std::string::npos) << child.err();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(10s), 0);
  }
}

// A second Ctrl-C does not wait for the clean-up of the first (a speaker that does not
// answer can hold it for many seconds): the process ends at once, the message shown once.
TEST(Startup, ASecondCtrlCEndsTheProcessAtOnce) {
  TempHome home;
  Child child(CORVANE_BINARY, args({"--headless"}), home.env());
  ASSERT_TRUE(child.wait_for_stderr(kRunning, 10s));
  child.signal(SIGINT);
  child.signal(SIGINT);
  const auto code = child.wait(10s);
  // The first clean-up may have finished before the second signal came.
  EXPECT_TRUE(code == 130 || code == 0) << code.value_or(-1);
  const std::string err = child.err();
  EXPECT_EQ(err.find("shutdown requested"), err.rfind("shutdown requested")) << err;
}

TEST(Startup, TerminateAndHangupAlsoShutDownCleanly) {
  for (int sig : {SIGTERM, SIGHUP}) {
    TempHome home;
    Child child(CORVANE_BINARY, args({"--headless"}), home.env());
    ASSERT_TRUE(child.wait_for_stderr(kRunning, 10s));
    child.signal(sig);
    EXPECT_EQ(child.wait(10s), 0) << sig;
  }
}

// libavcodec and the hundred libraries it brings are loaded with the codec module when a
// stream first needs an encoder, and libcurl with the thirty it brings at the release
// check's first request: never by the start.
TEST(Startup, RunningMapsNeitherTheCodecLibrariesNorLibcurl) {
  TempHome home;
  Child child(CORVANE_BINARY, args({"--headless"}), home.env());
  ASSERT_TRUE(child.wait_for_stderr(kRunning, 10s)) << child.err();
  const test::ProcessMemory memory = test::process_memory(child.pid());
  EXPECT_GT(memory.libraries.size(), 5u);  // libc, libstdc++, libpulse, ...: the maps were read
  EXPECT_EQ(memory.mapped(test::kCodecLibraries), std::vector<std::string>{});
  EXPECT_EQ(memory.mapped({"corvane-codecs"}), std::vector<std::string>{});
  EXPECT_EQ(memory.mapped({"libcurl"}), std::vector<std::string>{});
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(10s), 0);
}

TEST(Startup, UsageErrorsExitTwoBeforeAnythingRuns) {
  TempHome home;
  for (std::vector<std::string> bad : {std::vector<std::string>{"--port", "65536"}, {"--source", "wasapi"}}) {
    const auto done = test::run(CORVANE_BINARY, bad, home.env());
    EXPECT_EQ(done.code, 2) << bad[0];
    EXPECT_NE(done.err.find("error"), std::string::npos) << done.err;
    EXPECT_EQ(done.err.find("entering main()"), std::string::npos) << "logged before the usage error";
  }
  const auto version = test::run(CORVANE_BINARY, {"--version"}, home.env());
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "corvane 0.1.9\n");
}

TEST(Startup, FatalErrorsLogTheWholeChainAndExitOne) {
  TempHome home;
  const auto done = test::run(CORVANE_BINARY, args({"--headless", "--bind", "localhost"}), home.env());
  EXPECT_EQ(done.code, 1);
  EXPECT_TRUE(std::regex_search(done.err, std::regex(R"(ERROR corvane\] fatal: parsing --bind localhost: .+\n)")))
      << done.err;
}

TEST(Startup, WindowModeLogsToTheLogFileAndShowsTheErrorBoxOnStderr) {
  TempHome home;
  const auto done = test::run(CORVANE_BINARY, args({"--bind", "localhost"}), home.env());
  EXPECT_EQ(done.code, 1);
  const std::string log = read_file(home.root() / "state/corvane/corvane.log");
  EXPECT_NE(log.find("fatal: parsing --bind localhost"), std::string::npos) << log;
  // Without a desktop the box is only its text on standard error, with the real log path.
  EXPECT_NE(done.err.find("Corvane couldn't start:\n\nparsing --bind localhost"), std::string::npos) << done.err;
  EXPECT_NE(done.err.find((home.root() / "state/corvane/corvane.log").string()), std::string::npos) << done.err;
}

// Startup.SecondWindowCopyRaisesTheFirstAndExits needs a display: it runs with the window's
// tests (tests/ui/startup_window_test.cpp).

TEST(Startup, SecondWindowCopyWithNoWindowYetStillExitsZero) {
  TempHome home;
  Child first(CORVANE_BINARY, args({"--headless"}), home.env());
  ASSERT_TRUE(first.wait_for_stderr(kRunning, 10s));
  const auto second = test::run(CORVANE_BINARY, args({}), home.env());
  EXPECT_EQ(second.code, 0);
  const std::string log = read_file(home.root() / "state/corvane/corvane.log");
  EXPECT_NE(log.find("another instance is running but its window isn't findable yet"), std::string::npos) << log;
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(10s), 0);
}

TEST(Startup, PanicsAreLoggedWithLocationAndBacktrace) {
  TempHome home;
  const auto probe = std::string(CORVANE_PROBE_DIR) + "/panic_probe";
  struct Case {
    const char* mode;
    const char* pattern;
  };
  const Case cases[] = {
      {"panic", R"(ERROR corvane\] panic at service/tests/probes/panic_probe\.cpp:\d+: first line\n    second line\n    stack backtrace:)"},
      {"exception", R"(ERROR corvane\] panic at <unknown>:0: uncaught exception: thrown by the probe\n    stack backtrace:)"},
      {"segv", R"(ERROR corvane\] panic at <unknown>:0: fatal signal 11 \(Segmentation fault\)\n    stack backtrace:\n       0: )"},
      // The handler neither allocates nor locks, and runs on the worker's own signal stack.
      {"segv-in-malloc", R"(ERROR corvane\] panic at <unknown>:0: fatal signal 11 \(Segmentation fault\)\n    stack backtrace:\n       0: )"},
      {"overflow", R"(ERROR corvane\] panic at <unknown>:0: fatal signal 11 \(Segmentation fault\)\n    stack backtrace:\n       0: )"},
  };
  for (const auto& c : cases) {
    // A handler that deadlocks would hang here: the run is bounded.
    const auto done = test::run(probe, {c.mode, "--headless"}, home.env());
    EXPECT_NE(done.code, 0) << c.mode;
    EXPECT_TRUE(std::regex_search(done.err, std::regex(c.pattern))) << c.mode << "\n" << done.err;
    EXPECT_EQ(done.err.find("Corvane hit a fatal error"), std::string::npos) << "no box when headless";
  }
  const auto windowed = test::run(probe, {"panic"}, home.env());
  EXPECT_NE(windowed.err.find("Corvane hit a fatal error:\n\nservice/tests/probes/panic_probe.cpp:"),
            std::string::npos)
      << windowed.err;
  EXPECT_NE(windowed.err.find("Full backtrace is in the log file (Help → Open log folder)."), std::string::npos);
}

}  // namespace
}  // namespace corvane
