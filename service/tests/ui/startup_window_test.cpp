// The single instance in window mode, on a private X server: a second copy brings the first
// one's window back and to the front, and exits.
#include <signal.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/x_server.hpp"
#include "ui/support/window_run.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kQuiet = {"--no-discovery", "--no-airplay", "--source", "sine", "--port", "0"};

// Polls up to 100 times with 50 ms between tries, so a false result takes at least 5 seconds. Map
// state and focus come from two separate tool calls, and both must match in the same pass.
bool window_state(const test::XServer& x, unsigned long window, const std::string& map_state, bool focused) {
  for (int i = 0; i < 100; ++i) {
    const std::string info = x.x_tool({"xwininfo", "-id", std::to_string(window)});
    const std::string focus = x.x_tool({"xdotool", "getwindowfocus"});
    // The empty check comes first because std::stoul throws on an empty string; no output
    // therefore counts as not focused, which satisfies a caller passing false.
    const bool has_focus = !focus.empty() && std::stoul(focus) == window;
    if (info.find("Map State: " + map_state) != std::string::npos && has_focus == focused) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(Startup, SecondWindowCopyRaisesTheFirstAndExits) {
  test::XServer x;
  test::TempHome home;
  auto env = home.env();
  env["DISPLAY"] = x.display();
  std::vector<std::string> args = kQuiet;
  args.push_back("--no-tray");
  test::Child first(CORVANE_BINARY, args, env);
  const auto log_path = home.root() / "state/corvane/corvane.log";
  // Waits up to 400 × 50 ms, about 20 seconds, for the first frame to be logged. Running out of
  // tries does not fail here; the test goes on to the window search, which has its own limit.
  for (int i = 0; i < 400 && test::read_text(log_path).find("first GUI frame painting") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const auto window = x.find_window("Corvane", 20s);
  ASSERT_TRUE(window);
  // Hidden away, as in the tray, with the focus elsewhere.
  x.x_tool({"xdotool", "windowunmap", "--sync", std::to_string(*window)});
  // Confirming the hidden, unfocused state first means the later IsViewable check can only pass
  // through a change made after this point.
  ASSERT_TRUE(window_state(x, *window, "IsUnMapped", false));

  // The same environment gives this copy the first one's home and display. Both write to the one
  // log under that home, so the checks below find the second copy's exit message and the first
  // copy's raise message in the same text.
  const auto second = test::run(CORVANE_BINARY, args, env);
  EXPECT_EQ(second.code, 0);
  EXPECT_TRUE(window_state(x, *window, "IsViewable", true));
  const std::string log = test::read_text(log_path);
  EXPECT_NE(log.find("singleton: another_instance_running=true"), std::string::npos) << log;
  EXPECT_NE(log.find("another instance is running; raising its window and exiting"), std::string::npos);
  EXPECT_NE(log.find("raise requested by a second copy"), std::string::npos) << log;

  // A headless copy beside it runs on.
  std::vector<std::string> headless_args = kQuiet;
  headless_args.push_back("--headless");
  // Started while the first copy is still running, since it is expected to report another instance
  // and yet reach its audio loop; the first is therefore stopped last.
  test::Child headless(CORVANE_BINARY, headless_args, env);
  EXPECT_TRUE(headless.wait_for_stderr("singleton: another_instance_running=true", 10s)) << headless.err();
  EXPECT_TRUE(headless.wait_for_stderr("audio loop: source = sine-440", 10s));
  headless.signal(SIGINT);
  EXPECT_EQ(headless.wait(10s), 0);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(10s), 0);

  // Both window-mode starts left their trace line.
  const std::string trace = test::read_text(home.root() / "state/corvane/startup.txt");
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 3) << trace;
}

}  // namespace
}  // namespace corvane
