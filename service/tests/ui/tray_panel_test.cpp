// The tray icon in a real panel, as a person sees and uses it: an X server of the test's
// own, a private session bus, Debian's status-notifier-watcher and gtk-sni-tray-standalone
// (a GTK panel that draws StatusNotifierItems and opens their menus through
// libdbusmenu-gtk3). The icon's colours are read off screenshots, and the menu is opened
// and used with the mouse and keys through xdotool. The screenshots stay in test::shot_dir().
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "app/app.hpp"
#include "ui/tray.hpp"
#include "ui/status_mark.hpp"
#include "upnp/ssdp.hpp"
#include "support/eventually.hpp"
#include "support/fake_sonos.hpp"
#include "support/log_capture.hpp"
#include "support/session_bus.hpp"
#include "support/private_env.hpp"
#include "support/x_server.hpp"
#include "support/loopback_app.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::eventually;

using Found = test::ColourPatch;

class TrayPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.running());
    bus_.use();
    auto env = display_.env(bus_.env());
    for (const auto& [name, value] : env_.home().env()) env.try_emplace(name, value);
    env["NO_AT_BRIDGE"] = "1";
    env["GDK_BACKEND"] = "x11";
    watcher_.emplace("/usr/bin/status-notifier-watcher", std::vector<std::string>{}, env);
    ASSERT_TRUE(eventually([this] { return bus_.has_name_starting("org.kde.StatusNotifierWatcher"); }));
    panel_.emplace("/usr/bin/gtk-sni-tray-standalone", std::vector<std::string>{"--top", "-s", "32"}, env);
    ASSERT_TRUE(eventually([this] { return bus_.has_name_starting("org.kde.StatusNotifierHost"); })) << panel_->err();

    AppConfig config = corvane::test::loopback_app_config();
    app_ = App::create(config, renderers_);
  }
  void TearDown() override {
    tray_.reset();
    if (app_) app_->wait_for_session_stops(10s);
  }

  test::Image shot(const std::string& name) {
    return display_.screenshot(test::shot_dir() / fmt::format("tray-{}.png", name));
  }
  // The panel's strip at the top of the screen.
  Found in_panel(const std::string& name, MarkColour colour) {
    return test::find_colour(shot(name), {colour.r, colour.g, colour.b}, 0, 32);
  }

  test::PrivateEnv env_;
  test::LogCapture log_;
  test::XServer display_{480, 640};
  test::SessionBus bus_;
  std::optional<test::Child> watcher_;
  std::optional<test::Child> panel_;
  std::shared_ptr<RendererList> renderers_ = std::make_shared<RendererList>();
  std::optional<testing::FakeSonosPlayer> player_;
  std::shared_ptr<App> app_;
  std::atomic<int> shows_{0};
  std::unique_ptr<tray::TrayHandle> tray_;
};

TEST_F(TrayPanel, APersonSeesTheIconAndUsesItsMenu) {
  tray::WindowLink window;
  window.show_window = [this] { ++shows_; };
  tray_ = tray::start(tray::controller_for(app_), window);
  ASSERT_TRUE(tray_) << log_.text();

  // Idle: the panel shows the laptop and the arcs in indigo.
  Found idle;
  ASSERT_TRUE(eventually([&] { return (idle = in_panel("idle", kMarkIndigo)).count > 40; })) << panel_->err();
  EXPECT_EQ(in_panel("idle", kMarkGreen).count, 0);

  // A left click on the icon brings the window up.
  ASSERT_TRUE(display_.xdotool({"mousemove", std::to_string(idle.centre_x()), std::to_string(idle.centre_y()),
                                "click", "1"}));
  EXPECT_TRUE(eventually([&] { return shows_.load() == 1; }));

  // A speaker plays: the arcs turn green at the next refresh.
  player_.emplace("127.0.0.21", "SINGLE_1", "Den", std::make_shared<const std::string>(""));
  auto renderer = ssdp::fetch_description(player_->location());
  ASSERT_TRUE(renderer) << renderer.error().chain();
  renderers_->replace({*renderer});
  ASSERT_TRUE(app_->select(player_->udn(), false));
  tray::refresh(*tray_);
  EXPECT_TRUE(eventually([&] { return in_panel("live", kMarkGreen).count > 20; }));
  // No audio flows: standing by, dark green.
  app_->audio_active.store(false);
  tray::refresh(*tray_);
  EXPECT_TRUE(eventually([&] { return in_panel("standby", kMarkDarkGreen).count > 20; }));

  // The right button opens the menu; the second enabled entry below "Switch speaker…" is
  // "Trim 100 ms (sync faster)".
  ASSERT_TRUE(display_.xdotool({"mousemove", std::to_string(idle.centre_x()), std::to_string(idle.centre_y()),
                                "click", "3"}));
  std::this_thread::sleep_for(1s);
  (void)shot("menu");
  ASSERT_TRUE(display_.xdotool({"key", "--delay", "150", "Down", "Down", "Down"}));
  std::this_thread::sleep_for(300ms);
  (void)shot("menu-trim-100");
  ASSERT_TRUE(display_.xdotool({"key", "Return"}));
  EXPECT_TRUE(eventually([&] { return log_.count("latency adjust: +100 ms (+4410 frames)") == 1; })) << log_.text();
  EXPECT_EQ(app_->pending_adjust_frames.load(), 4410);
}

}  // namespace
}  // namespace corvane
