// The window drawn for real (OpenGL on a private X server) in states the program cannot reach
// on its own yet: a streaming session with a status message, the PIN and password prompts,
// and the close dialog. Screenshots are kept for a person to look at; the tests check the
// colours a user would notice.
#include <cstdlib>
#include <thread>

#include <GLFW/glfw3.h>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "desktop/portal_settings.hpp"
#include "support/fake_renderer.hpp"
#include "ui/fonts.hpp"
#include "ui/gui_app.hpp"
#include "ui/native_window.hpp"
#include "support/session_bus.hpp"
#include "support/x_server.hpp"
#include "ui/support/desktop_session.hpp"
#include "ui/support/headless_frames.hpp"
#include "ui/support/test_controller.hpp"

namespace corvane::gui {
namespace {

using namespace std::chrono_literals;
using Rgb = std::array<int, 3>;

// A window of this process on its own X server and session bus, with the fake portal.
class DrawnWindow : public ::testing::Test {
 protected:
  void open(std::uint32_t color_scheme, std::unique_ptr<TrayIcon> tray = nullptr,
            std::unique_ptr<WindowController> controller = nullptr) {
    portal_ = std::make_unique<corvane::test::FakePortal>(
        bus_, corvane::test::PortalValues{.color_scheme = color_scheme,
                                                    .accent = std::array<double, 3>{0.9, 0.3, 0.1}});
    ::setenv("DISPLAY", x_.display().c_str(), 1);
    bus_.use();
    auto opened = NativeWindow::open(WindowOptions{});
    ASSERT_TRUE(opened) << opened.error().chain();
    window_ = std::move(*opened);
    install_fonts(*ImGui::GetIO().Fonts);
    settings_ = desktop::PortalSettings::start(nullptr);
    actions_ = std::make_unique<NativeWindowActions>(*window_);
    if (!controller) {
      auto owned = std::make_unique<test::TestController>();
      controller_ = owned.get();
      controller = std::move(owned);
    }
    gui_ = std::make_unique<GuiApp>(std::move(controller), *actions_, std::move(tray), settings_.get());
  }
  void TearDown() override {
    gui_.reset();
    actions_.reset();
    settings_.reset();
    window_.reset();
    ::unsetenv("DISPLAY");
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) {
      window_->wait(0ms);
      window_->begin_frame();
      gui_->update();
      window_->end_frame();
    }
  }
  corvane::test::Image shot(const std::string& name) {
    frames(4);
    return x_.screenshot(corvane::test::shot_dir() / (name + ".png"));
  }
  static int count(const corvane::test::Image& image, Rgb colour) {
    int n = 0;
    for (int y = 0; y < 800; ++y) {
      for (int x = 0; x < 720; ++x) n += image.at(x, y) == colour ? 1 : 0;
    }
    return n;
  }

  corvane::test::XServer x_;
  corvane::test::SessionBus bus_;
  std::unique_ptr<corvane::test::FakePortal> portal_;
  std::unique_ptr<NativeWindow> window_;
  std::unique_ptr<desktop::PortalSettings> settings_;
  std::unique_ptr<NativeWindowActions> actions_;
  test::TestController* controller_ = nullptr;
  std::unique_ptr<GuiApp> gui_;
};

const Rgb kAccent{230, 77, 26};

TEST_F(DrawnWindow, StreamingWithAMessageInTheDarkTheme) {
  open(1);
  controller_->session = SessionView{"Kitchen", "192.0.2.7"};
  controller_->audio = true;
  controller_->packets = 1000;
  controller_->seconds = 10;
  controller_->message = "Couldn't connect to speaker: connection refused";
  const auto image = shot("streaming-dark");
  EXPECT_EQ(image.at(5, 795), (Rgb{14, 18, 27}));
  // The state's colour (success) as the card's left bar.
  EXPECT_EQ(image.at(18, 110), (Rgb{108, 210, 149}));
  // The live mark's green arcs in the header.
  EXPECT_GT(count(image, Rgb{34, 197, 94}), 20);
  controller_->audio = false;
  shot("standby-dark");
  // Scrolled down by the wheel: the status line slides in at the top.
  x_.x_tool({"xdotool", "mousemove", "300", "500", "click", "--repeat", "4", "5"});
  for (int i = 0; i < 30; ++i) {
    frames(1);
    std::this_thread::sleep_for(15ms);
  }
  const auto scrolled = shot("status-line-dark");
  // The line's state dot in the standing-by colour, at the top left of the list.
  EXPECT_GT(count(scrolled, Rgb{230, 195, 124}), 40);
}

TEST_F(DrawnWindow, ThePinPromptsPrimaryButtonTakesTheAccent) {
  open(2);
  controller_->pairing = PendingPin{"airplay:AA", "Living Room"};
  const auto image = shot("pin-prompt-light");
  // The "Pair" button: 120 × 32 of accent, less its label.
  EXPECT_GT(count(image, kAccent), 2500);
}

TEST_F(DrawnWindow, ThePasswordPromptMasksAndTheCloseDialogAsks) {
  open(1, std::make_unique<test::StandInTray>());
  gui_->open_password_prompt("airplay:BB", "Lab AirPlay 1", "hunter2");
  shot("password-prompt-dark");
  actions_->cancel_close();
  glfwSetWindowShouldClose(window_->handle(), GLFW_TRUE);
  const auto image = shot("close-dialog-dark");
  EXPECT_TRUE(gui_->close_dialog_open());
  // "Minimise to tray" is the primary button: 170 × 32 of accent, less its label.
  EXPECT_GT(count(image, kAccent), 3500);
}

// Today's controller behind the window: a UPnP speaker on loopback, selected as the web API
// or the tray would, streams; without audio it stands by.
TEST_F(DrawnWindow, TheControllersSessionShowsAsStreamingAndStandingBy) {
  corvane::testing::FakeRenderer peer(
      [](const std::string& request) {
        if (request.starts_with("SUBSCRIBE")) {
          return corvane::testing::FakeReply{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"};
        }
        return corvane::testing::FakeReply{corvane::testing::http_ok("<ok/>")};
      },
      "127.0.0.41");
  Renderer renderer;
  renderer.friendly_name = "Kitchen";
  renderer.ip = boost::asio::ip::make_address("127.0.0.41");
  renderer.udn = "uuid:kitchen";
  renderer.base_url = peer.url("");
  renderer.av_transport_control_url = peer.url("/avt");
  renderer.rendering_control_url = peer.url("/rc");
  renderer.rendering_control_event_url = peer.url("/evt");
  auto renderers = std::make_shared<RendererList>();
  renderers->replace({renderer});
  AppConfig config;
  config.advertise_ip = "127.0.0.1";
  config.bind = {boost::asio::ip::make_address("127.0.0.1"), 0};
  auto app = App::create(config, renderers);
  ASSERT_TRUE(app->select("uuid:kitchen", false));
  app->packets_sent.store(5000);
  open(2, nullptr, app_controller(app));
  const auto live = shot("controller-streaming-light");
  EXPECT_EQ(live.at(18, 110), (Rgb{22, 144, 79}));        // success bar
  EXPECT_GT(count(live, Rgb{34, 197, 94}), 20);          // live arcs in the header mark
  app->audio_active.store(false);
  const auto standby = shot("controller-standby-light");
  EXPECT_EQ(standby.at(18, 110), (Rgb{154, 94, 12}));    // warning bar
  EXPECT_GT(count(standby, Rgb{21, 163, 73}), 20);       // dark green arcs
  gui_.reset();
  if (auto session = app->take_session()) app->stop_session(std::move(*session));
}

}  // namespace
}  // namespace corvane::gui
