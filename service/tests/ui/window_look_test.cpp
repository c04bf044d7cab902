// The window drawn for real (OpenGL on a private X server) in states the program cannot reach
// on its own yet: a streaming session with a status message, the PIN and password prompts,
// and the close dialog. Screenshots are kept for a person to look at; the tests check the
// colours a user would notice.
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "ui/support/drawn_window.hpp"

namespace corvane::gui {
namespace {

using namespace std::chrono_literals;

using test::DrawnWindow;
using test::kAccent;
using test::Rgb;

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
  test::RendererSession kitchen("127.0.0.41");
  ASSERT_TRUE(kitchen.selected);
  auto& app = kitchen.app;
  app->packets_sent.store(5000);
  open(2, nullptr, app_controller(app));
  const auto live = shot("controller-streaming-light");
  EXPECT_EQ(live.at(18, 110), (Rgb{22, 144, 79}));        // success bar
  EXPECT_GT(count(live, Rgb{34, 197, 94}), 20);          // live arcs in the header mark
  app->audio_active.store(false);
  const auto standby = shot("controller-standby-light");
  EXPECT_EQ(standby.at(18, 110), (Rgb{154, 94, 12}));    // warning bar
  EXPECT_GT(count(standby, Rgb{21, 163, 73}), 20);       // dark green arcs
}

}  // namespace
}  // namespace corvane::gui
