// The window and its tray icon as a person meets them: the real program
// (`corvane --source sine --no-discovery --no-airplay --port 0`) on a private X server and a
// private session bus, with the stand-in watcher (the menu then clicked as a panel does,
// through dbusmenu Events) or a real panel (Debian's status-notifier-watcher and
// gtk-sni-tray-standalone, used with the mouse). The close button is what a window manager
// sends; the dialog's buttons are clicked with xdotool; the screenshots stay in
// test::shot_dir().
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "support/eventually.hpp"
#include "support/fake_sni_watcher.hpp"
#include "support/session_bus.hpp"
#include "support/x_server.hpp"
#include "ui/support/desktop_session.hpp"
#include "ui/support/window_run.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using Rgb = std::array<int, 3>;

// The portal's accent, which below the header (whose theme switch marks "System" with it)
// only the dialog's primary button ("Minimise to tray") wears.
constexpr std::array<double, 3> kPortalAccent{0.9, 0.3, 0.1};
constexpr Rgb kAccent{230, 77, 26};
constexpr int kBelowHeader = 70;
constexpr Rgb kLightBackground{250, 251, 252};
constexpr int kShowWindow = 12;
constexpr int kQuit = 18;

using Found = test::ColourPatch;
using test::find_colour;

class WindowTray : public ::testing::Test {
 protected:
  void SetUp() override { portal_.emplace(bus_, test::PortalValues{.color_scheme = 2, .accent = kPortalAccent}); }

  // The program with its tray; its window once painted.
  unsigned long start() {
    run_.emplace(x_, bus_.address(), std::vector<std::string>{}, true);
    const auto window = run_->window();
    EXPECT_TRUE(window) << run_->log();
    return window.value_or(0);
  }
  test::Image shot(const std::string& name) { return x_.screenshot(test::shot_dir() / (name + ".png")); }
  std::string map_state(unsigned long window) {
    const std::string info = x_.x_tool({"xwininfo", "-id", std::to_string(window)});
    const auto at = info.find("Map State: ");
    return at == std::string::npos ? "" : info.substr(at + 11, info.find('\n', at) - at - 11);
  }
  // The close button, as a window manager reports it (past the first frame, which lets a
  // close through), and the dialog it opens: its primary button.
  Found close_and_see_the_dialog(unsigned long window, const std::string& name) {
    // The pointer away from the window, so that no button shows its hover colour.
    EXPECT_TRUE(x_.xdotool({"mousemove", std::to_string(x_.width() - 1), "0"}));
    std::this_thread::sleep_for(300ms);
    test::send_close_request(x_.display(), window);
    Found button;
    EXPECT_TRUE(eventually([&] { return (button = find_colour(shot(name), kAccent, kBelowHeader)).count > 3500; }, 10s, 100ms))
        << run_->log();
    return button;
  }
  // A person's click: the pointer goes there, the window draws the hover, then the button.
  void click_at(int x, int y, int button = 1) {
    ASSERT_TRUE(x_.xdotool({"mousemove", std::to_string(x), std::to_string(y)}));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(x_.xdotool({"click", std::to_string(button)}));
  }
  // The dialog's buttons, left to right: "Minimise to tray" (170), 24 apart "Quit" (96).
  void click_minimise(const Found& button) { click_at(button.centre_x(), button.centre_y()); }
  void click_quit(const Found& button) { click_at(button.right + 1 + 24 + 48, button.centre_y()); }

  bool exits_cleanly() {
    const auto code = run_->child().wait(10s);
    EXPECT_EQ(code, 0) << run_->log();
    return code == 0 && run_->log().find("shutdown: complete") != std::string::npos;
  }

  test::XServer x_;
  test::SessionBus bus_;
  std::optional<test::FakePortal> portal_;
  std::optional<test::WindowRun> run_;
};

// A panel's host: clicks in the item's exported menu.
class MenuHost {
 public:
  MenuHost(const std::string& bus_address, const std::string& item)
      : connection_(sdbus::createSessionBusConnectionWithAddress(bus_address)),
        menu_(sdbus::createProxy(*connection_, item, "/MenuBar")) {}
  void click(std::int32_t id) {
    menu_->callMethod("Event")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(id, std::string("clicked"), sdbus::Variant(std::int32_t{0}), std::uint32_t{0});
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> menu_;
};

class WindowWithWatcher : public WindowTray {
 protected:
  // The program with its tray registered: the menu's host.
  MenuHost start_with_tray(unsigned long& window) {
    window = start();
    const auto line = watcher_.registration(1, 10s);
    EXPECT_TRUE(line) << run_->log();
    return MenuHost(bus_.address(), line ? test::registration_field(*line, "registered ") : "");
  }

  test::FakeWatcher watcher_{bus_};
};

TEST_F(WindowWithWatcher, TheCloseDialogHidesToTheTrayAndShowWindowBringsItBack) {
  ASSERT_TRUE(watcher_.ready());
  unsigned long window = 0;
  MenuHost host = start_with_tray(window);
  ASSERT_NE(window, 0u);

  // Closing asks: "Close Corvane?" with "Minimise to tray", "Quit" and "Cancel".
  const Found button = close_and_see_the_dialog(window, "tray-window-close-dialog");
  EXPECT_EQ(map_state(window), "IsViewable");
  click_minimise(button);
  EXPECT_TRUE(eventually([&] { return map_state(window) == "IsUnMapped"; }, 5s, 100ms)) << map_state(window);
  shot("tray-window-hidden");

  // "Show window" in the tray's menu maps it again, without the dialog.
  host.click(kShowWindow);
  EXPECT_TRUE(eventually([&] { return map_state(window) == "IsViewable"; }, 5s, 100ms)) << map_state(window);
  test::Image shown;
  EXPECT_TRUE(eventually(
      [&] {
        shown = shot("tray-window-shown-again");
        return shown.at(5, 795) == kLightBackground;
      },
      5s, 100ms));
  EXPECT_EQ(find_colour(shown, kAccent, kBelowHeader).count, 0);

  // Closing again, and this time "Quit": the program ends.
  click_quit(close_and_see_the_dialog(window, "tray-window-close-dialog-again"));
  EXPECT_TRUE(exits_cleanly()) << run_->log();
}

TEST_F(WindowWithWatcher, QuitInTheTrayEndsTheProgramWhileTheWindowIsHidden) {
  ASSERT_TRUE(watcher_.ready());
  unsigned long window = 0;
  MenuHost host = start_with_tray(window);
  ASSERT_NE(window, 0u);
  click_minimise(close_and_see_the_dialog(window, "tray-quit-close-dialog"));
  ASSERT_TRUE(eventually([&] { return map_state(window) == "IsUnMapped"; }, 5s, 100ms));

  host.click(kQuit);
  EXPECT_TRUE(exits_cleanly()) << run_->log();
  EXPECT_NE(run_->log().find("INFO  corvane::tray] tray: quit requested"), std::string::npos) << run_->log();
}

// The dialog's check box "Always minimise to tray. Don't ask again." is kept in the
// settings: the next run hides the window at the close button without asking.
TEST_F(WindowWithWatcher, AlwaysMinimiseFromTheCloseDialogHoldsForTheNextRun) {
  ASSERT_TRUE(watcher_.ready());
  unsigned long window = 0;
  MenuHost host = start_with_tray(window);
  ASSERT_NE(window, 0u);
  const Found button = close_and_see_the_dialog(window, "tray-always-close-dialog");
  // The check box sits above the button row, 16 points up, at its left edge.
  click_at(button.left + 12, button.top - 16 - 13);
  std::this_thread::sleep_for(300ms);
  shot("tray-always-checked");
  click_minimise(button);
  ASSERT_TRUE(eventually([&] { return map_state(window) == "IsUnMapped"; }, 5s, 100ms));
  host.click(kQuit);
  ASSERT_TRUE(exits_cleanly()) << run_->log();
  const std::shared_ptr<test::TempHome> home = run_->home();
  EXPECT_NE(test::read_text(home->root() / "config/corvane/config.json").find("\"always_minimise_to_tray\": true"),
            std::string::npos);

  // The next run: the close button hides the window, no dialog.
  run_.reset();
  run_.emplace(x_, bus_.address(), std::vector<std::string>{}, true, home);
  const auto again = run_->window();
  ASSERT_TRUE(again) << run_->log();
  ASSERT_TRUE(watcher_.registration(2, 10s)) << run_->log();
  std::this_thread::sleep_for(300ms);
  test::send_close_request(x_.display(), *again);
  EXPECT_TRUE(eventually([&] { return map_state(*again) == "IsUnMapped"; }, 5s, 100ms)) << map_state(*again);
  EXPECT_EQ(find_colour(shot("tray-always-hidden"), kAccent).count, 0);
  run_->child().signal(SIGTERM);
  EXPECT_TRUE(exits_cleanly());
}

// No panel on the bus: the warning, the window alone, and closing it quits at once.
TEST_F(WindowTray, WithoutAWatcherTheWindowRunsAloneAndClosingQuits) {
  const unsigned long window = start();
  ASSERT_NE(window, 0u);
  EXPECT_NE(run_->log().find("WARN  corvane::tray] tray icon disabled (build failed): creating the tray icon: no "
                             "org.kde.StatusNotifierWatcher on the session bus"),
            std::string::npos)
      << run_->log();
  std::this_thread::sleep_for(300ms);
  test::send_close_request(x_.display(), window);
  EXPECT_TRUE(exits_cleanly()) << run_->log();
}

// A real panel at the bottom of the screen, below the window: the person hides the window
// into it, brings it back with a left click on the icon, and quits from its menu.
TEST_F(WindowTray, APersonHidesTheWindowInThePanelAndQuitsFromItsMenu) {
  auto env = x_.env(bus_.env());
  env["NO_AT_BRIDGE"] = "1";
  env["GDK_BACKEND"] = "x11";
  test::Child watcher("/usr/bin/status-notifier-watcher", {}, env);
  ASSERT_TRUE(eventually([&] { return bus_.has_name_starting("org.kde.StatusNotifierWatcher"); }));
  test::Child panel("/usr/bin/gtk-sni-tray-standalone", {"--bottom", "-s", "32"}, env);
  ASSERT_TRUE(eventually([&] { return bus_.has_name_starting("org.kde.StatusNotifierHost"); })) << panel.err();

  const unsigned long window = start();
  ASSERT_NE(window, 0u);
  // The idle icon in the panel's strip: indigo laptop and arcs.
  const int strip = x_.height() - 32;
  Found icon;
  const auto icon_shows = [&] {
    icon = find_colour(shot("panel-window-and-icon"), Rgb{84, 92, 196}, strip);
    return icon.count > 40;
  };
  ASSERT_TRUE(eventually(icon_shows, 10s, 200ms))
      << panel.err();

  click_minimise(close_and_see_the_dialog(window, "panel-close-dialog"));
  ASSERT_TRUE(eventually([&] { return map_state(window) == "IsUnMapped"; }, 5s, 100ms));
  shot("panel-window-hidden");

  // A left click on the icon shows the window again.
  click_at(icon.centre_x(), icon.centre_y());
  EXPECT_TRUE(eventually([&] { return map_state(window) == "IsViewable"; }, 5s, 100ms)) << map_state(window);
  shot("panel-window-back");

  // The right button opens the menu (upwards, from a bottom panel); End takes the keyboard
  // to its last entry, "Quit".
  click_at(icon.centre_x(), icon.centre_y(), 3);
  std::this_thread::sleep_for(1s);
  shot("panel-menu");
  ASSERT_TRUE(x_.xdotool({"key", "End"}));
  std::this_thread::sleep_for(300ms);
  shot("panel-menu-quit");
  ASSERT_TRUE(x_.xdotool({"key", "Return"}));
  EXPECT_TRUE(exits_cleanly()) << run_->log();
  EXPECT_NE(run_->log().find("tray: quit requested"), std::string::npos) << run_->log();
}

}  // namespace
}  // namespace corvane
