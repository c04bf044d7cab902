// The main window as a person meets it, on a private X server with no window manager: its
// title, sizes and icon, its colours with and without the desktop's dark theme, the keys and
// the close button that end it, a display that goes away, and no display at all.
#include <signal.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/session_bus.hpp"
#include "support/x_server.hpp"
#include "ui/support/desktop_session.hpp"
#include "ui/support/window_run.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::Image;
using test::WindowRun;
using test::XServer;

using Rgb = std::array<int, 3>;

// Screenshots until the pixel has the colour (the window repaints within a frame or two).
bool pixel_becomes(const XServer& x, int px, int py, Rgb colour, const std::string& name, Image* last = nullptr) {
  for (int i = 0; i < 30; ++i) {
    const Image image = x.screenshot(test::shot_dir() / (name + ".png"));
    if (last != nullptr) *last = image;
    if (image.at(px, py) == colour) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(Window, OpensWithItsTitleSizesIconAndTheLightLook) {
  XServer x;
  WindowRun run(x);
  const auto window = run.window();
  ASSERT_TRUE(window) << run.log();
  const std::string id = std::to_string(*window);
  const std::string info = x.x_tool({"xwininfo", "-id", id});
  EXPECT_NE(info.find("\"Corvane\""), std::string::npos) << info;
  EXPECT_NE(info.find("Width: 720\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 800\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos) << info;
  const std::string hints = x.x_tool({"xprop", "-id", id, "WM_NORMAL_HINTS", "_NET_WM_ICON"});
  EXPECT_NE(hints.find("program specified minimum size: 580 by 620"), std::string::npos) << hints;
  EXPECT_NE(hints.find("Icon (128 x 128)"), std::string::npos) << hints;

  // No portal: light. The background, the status card's surface and its idle bar.
  Image shot;
  ASSERT_TRUE(pixel_becomes(x, 5, 795, {250, 251, 252}, "window-light", &shot));
  EXPECT_EQ(shot.at(400, 100), (Rgb{255, 255, 255}));
  EXPECT_EQ(shot.at(18, 110), (Rgb{111, 120, 137}));
  run.child().signal(SIGTERM);
  EXPECT_EQ(run.child().wait(10s), 0);
}

TEST(Window, FollowsTheDesktopsDarkThemeAndItsChanges) {
  XServer x;
  test::SessionBus bus;
  test::FakePortal portal(bus, {.color_scheme = 1, .accent = std::array<double, 3>{0.9, 0.3, 0.1}});
  WindowRun run(x, bus.address());
  ASSERT_TRUE(run.window()) << run.log();
  Image shot;
  ASSERT_TRUE(pixel_becomes(x, 5, 795, {14, 18, 27}, "window-dark", &shot));
  EXPECT_EQ(shot.at(400, 100), (Rgb{26, 32, 45}));
  // The desktop switches to light: the next frame is restyled.
  portal.set_color_scheme(2);
  EXPECT_TRUE(pixel_becomes(x, 5, 795, {250, 251, 252}, "window-dark-then-light"));
  run.child().signal(SIGTERM);
  EXPECT_EQ(run.child().wait(10s), 0);
}

TEST(Window, CtrlQAndTheCloseButtonQuitWithoutATray) {
  XServer x;
  {
    WindowRun run(x);
    const auto window = run.window();
    ASSERT_TRUE(window) << run.log();
    const auto pressed = std::chrono::steady_clock::now();
    x.x_tool({"xdotool", "key", "--window", std::to_string(*window), "ctrl+q"});
    EXPECT_EQ(run.child().wait(10s), 0);
    std::printf("Ctrl+Q to exit: %lld ms\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                        std::chrono::steady_clock::now() - pressed)
                                                                        .count()));
    EXPECT_NE(run.log().find("shutdown: complete"), std::string::npos) << run.log();
  }
  {
    WindowRun run(x);
    const auto window = run.window();
    ASSERT_TRUE(window) << run.log();
    std::this_thread::sleep_for(300ms);  // past the first frame, which lets a close through
    test::send_close_request(x.display(), *window);
    EXPECT_EQ(run.child().wait(10s), 0);
    EXPECT_NE(run.log().find("shutdown: complete"), std::string::npos) << run.log();
  }
}

// Without a speaker, resync fails, and the failure shows in the message card right under the
// status card (its surface where the gap between the cards was); Ctrl+R rescans instead.
TEST(Window, CtrlShiftRResyncsAndItsFailureShowsInTheMessageCard) {
  XServer x;
  WindowRun run(x);
  const auto window = run.window();
  ASSERT_TRUE(window) << run.log();
  ASSERT_TRUE(pixel_becomes(x, 400, 172, {250, 251, 252}, "shortcut-before"));
  x.x_tool({"xdotool", "key", "--window", std::to_string(*window), "ctrl+r"});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(pixel_becomes(x, 400, 172, {250, 251, 252}, "shortcut-rescan"));
  // Ctrl+R asks the controller for a rescan (its discovery is off in this run).
  EXPECT_TRUE(run.wait_for_log("trigger_rescan: discovery disabled", 5s)) << run.log();
  x.x_tool({"xdotool", "key", "--window", std::to_string(*window), "ctrl+shift+r"});
  EXPECT_TRUE(pixel_becomes(x, 400, 172, {255, 255, 255}, "shortcut-resync-failed"));
  EXPECT_NE(run.log().find("Resync failed: no active speaker"), std::string::npos) << run.log();
  // Ctrl+Shift+R resynced and did not rescan.
  const std::string log = run.log();
  EXPECT_EQ(log.find("trigger_rescan: discovery disabled"), log.rfind("trigger_rescan: discovery disabled"));
  run.child().signal(SIGTERM);
  EXPECT_EQ(run.child().wait(10s), 0);
}

// Xlib's default handler would exit(1) at once and skip the program's shutdown.
TEST(Window, ALostDisplayTakesTheNormalShutdownPath) {
  XServer x;
  WindowRun run(x);
  ASSERT_TRUE(run.window()) << run.log();
  x.kill();
  EXPECT_EQ(run.child().wait(10s), 0);
  const std::string log = run.log();
  EXPECT_NE(log.find("X connection lost; shutting down"), std::string::npos) << log;
  EXPECT_NE(log.find("shutdown: complete"), std::string::npos) << log;
}

TEST(Window, WithoutADisplayTheToolkitErrorIsShownAndNothingHangs) {
  test::TempHome home;
  auto env = home.env();
  env["DISPLAY"] = ":99999";  // no such server
  const auto done = test::run(CORVANE_BINARY, {"--no-tray", "--source", "sine", "--no-discovery", "--no-airplay",
                                               "--port", "0"},
                              env, 20s);
  EXPECT_EQ(done.code, 0);
  EXPECT_NE(done.err.find("Corvane couldn't open its window:\n\nwindow toolkit: starting the window toolkit: "),
            std::string::npos)
      << done.err;
  const std::string log = test::read_text(home.root() / "state/corvane/corvane.log");
  EXPECT_TRUE(std::regex_search(log, std::regex("ERROR corvane::gui\\] window toolkit: ")));
  EXPECT_NE(log.find("shutdown: complete"), std::string::npos) << log;
}

}  // namespace
}  // namespace corvane
