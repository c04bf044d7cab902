// The window's dialogs as a frame meets them: the PIN prompt that follows the pairing flow,
// the password prompt, the close dialog, and the typed text wiped when a prompt closes.
#include <GLFW/glfw3.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "ui/gui_app.hpp"
#include "ui/support/headless_frames.hpp"
#include "ui/support/test_controller.hpp"

namespace corvane::gui {
namespace {

using test::HeadlessFrames;
using test::NoWindow;
using test::StandInTray;
using test::TestController;

class Dialogs : public ::testing::Test {
 protected:
  Dialogs() {
    auto owned = std::make_unique<TestController>();
    controller_ = owned.get();
    gui_ = std::make_unique<GuiApp>(std::move(owned), window_, nullptr, nullptr);
  }
  void frames(int n = 1) { imgui_.frames(n, [this] { gui_->update(); }); }

  HeadlessFrames imgui_;
  NoWindow window_;
  TestController* controller_ = nullptr;
  std::unique_ptr<GuiApp> gui_;
};

TEST_F(Dialogs, PinPromptRefusesABlankPinSubmitsTheTrimmedOneAndEscapeCancels) {
  controller_->pairing = PendingPin{"airplay:AA", "Den"};
  frames(3);
  ASSERT_TRUE(gui_->pin_prompt());
  // Blank: Enter does nothing, the prompt stays.
  imgui_.type("   ");
  frames();
  imgui_.press(GLFW_KEY_ENTER);
  frames(2);
  EXPECT_TRUE(controller_->pins.empty());
  ASSERT_TRUE(gui_->pin_prompt());
  // The field takes the keyboard again on the next frame.
  frames(2);
  imgui_.type("4821 ");
  frames();
  imgui_.press(GLFW_KEY_ENTER);
  frames(2);
  EXPECT_EQ(controller_->pins, (std::vector<std::optional<std::string>>{"4821"}));
  EXPECT_FALSE(gui_->pin_prompt());

  // Escape cancels, which tells the flow that the user gave up.
  controller_->pairing = PendingPin{"airplay:AA", "Den"};
  frames(3);
  imgui_.press(GLFW_KEY_ESCAPE);
  frames();
  EXPECT_EQ(controller_->pins.back(), std::nullopt);
}

TEST_F(Dialogs, ConfirmAndEscapeInOneFrameSubmitAndAnExpiredPairingSaysSo) {
  controller_->pairing = PendingPin{"airplay:AA", "Den"};
  controller_->pairing_accepts = false;
  frames(3);
  imgui_.type("1234");
  frames();
  imgui_.press(GLFW_KEY_ENTER);
  imgui_.press(GLFW_KEY_ESCAPE);
  frames();
  EXPECT_EQ(controller_->pins, (std::vector<std::optional<std::string>>{"1234"}));
  EXPECT_EQ(controller_->statuses.back(), "The pairing window expired \u2014 select the speaker again to retry.");
}

TEST_F(Dialogs, PasswordPromptConnectsWithTheTrimmedPasswordAndWipesWhatWasTyped) {
  gui_->open_password_prompt("airplay:BB", "Lab AirPlay 1", "");
  frames(3);
  imgui_.type(" hunter2 ");
  frames(2);
  // While typing, the field's own copy holds the text.
  ImGuiInputTextState& state = GImGui->InputTextState;
  ASSERT_NE(std::string(state.TextA.Data, static_cast<std::size_t>(state.TextA.Size)).find("hunter2"),
            std::string::npos);
  imgui_.press(GLFW_KEY_ENTER);
  frames();
  EXPECT_EQ(controller_->passwords, (std::vector<std::pair<std::string, std::string>>{{"airplay:BB", "hunter2"}}));
  EXPECT_EQ(controller_->selections, std::vector<std::string>{"airplay:BB"});
  EXPECT_FALSE(gui_->password_prompt());
  // Nothing of it is left in the toolkit's buffers (text, first value, undo record).
  const auto all_zero = [](const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
  };
  EXPECT_TRUE(all_zero(state.TextA.Data, static_cast<std::size_t>(state.TextA.Size)));
  EXPECT_TRUE(all_zero(state.TextW.Data, static_cast<std::size_t>(state.TextW.Size) * sizeof(ImWchar)));
  EXPECT_TRUE(all_zero(&state.Stb, sizeof(state.Stb)));

  // An empty password confirms (and removes the stored one).
  gui_->open_password_prompt("airplay:BB", "Lab AirPlay 1", "");
  frames(3);
  imgui_.press(GLFW_KEY_ENTER);
  frames();
  EXPECT_EQ(controller_->passwords.back().second, "");
}

TEST_F(Dialogs, ThePinPromptWaitsWhileThePasswordPromptIsOpen) {
  gui_->open_password_prompt("airplay:BB", "Lab", "stored");
  controller_->pairing = PendingPin{"airplay:AA", "Den"};
  frames(2);
  EXPECT_FALSE(gui_->pin_prompt());
  imgui_.press(GLFW_KEY_ESCAPE);
  frames(2);
  EXPECT_FALSE(gui_->password_prompt());
  EXPECT_TRUE(gui_->pin_prompt());
  EXPECT_TRUE(controller_->passwords.empty());
}

TEST_F(Dialogs, WithoutATrayClosingQuitsButNotOnTheFirstFrame) {
  window_.close_request = true;
  frames();
  // The first frame lets a close through (the loop ends on it).
  EXPECT_EQ(window_.cancelled_closes, 0);
  frames();
  EXPECT_EQ(window_.cancelled_closes, 1);
  EXPECT_TRUE(controller_->shutdown);
  EXPECT_TRUE(window_.closed);
  EXPECT_EQ(window_.raises, 1);
}

TEST(CloseDialog, OpensWithATrayAndEscapeCancelsOnlyIt) {
  HeadlessFrames imgui;
  NoWindow window;
  auto owned = std::make_unique<TestController>();
  TestController* controller = owned.get();
  auto tray = std::make_unique<StandInTray>();
  StandInTray* tray_seen = tray.get();
  GuiApp gui(std::move(owned), window, std::move(tray), nullptr);
  const auto frames = [&](int n) { imgui.frames(n, [&] { gui.update(); }); };
  frames(1);
  gui.open_password_prompt("airplay:BB", "Lab", "");
  window.close_request = true;
  frames(2);
  EXPECT_TRUE(gui.close_dialog_open());
  EXPECT_FALSE(controller->shutdown);
  EXPECT_EQ(tray_seen->refreshes, 3);
  imgui.press(GLFW_KEY_ESCAPE);
  frames(1);
  EXPECT_FALSE(gui.close_dialog_open());
  EXPECT_TRUE(gui.password_prompt());  // blocked behind it, so not cancelled
}

// A tray that no panel shows (the panel quit) has nowhere to hide the window: closing quits,
// and the dialog comes back with the panel.
TEST(CloseDialog, ATrayNoPanelShowsLetsTheCloseQuit) {
  for (const bool shown : {false, true}) {
    HeadlessFrames imgui;
    NoWindow window;
    auto owned = std::make_unique<TestController>();
    TestController* controller = owned.get();
    auto tray = std::make_unique<StandInTray>();
    tray->shown = shown;
    GuiApp gui(std::move(owned), window, std::move(tray), nullptr);
    imgui.frames(1, [&] { gui.update(); });
    window.close_request = true;
    imgui.frames(1, [&] { gui.update(); });
    EXPECT_EQ(gui.close_dialog_open(), shown) << shown;
    EXPECT_EQ(controller->shutdown, !shown) << shown;
    EXPECT_EQ(window.closed, !shown) << shown;
  }
}

TEST(Look, TheAccentColoursPrimaryButtons) {
  HeadlessFrames imgui;
  const Palette p = palette(false, desktop::Rgb{10, 200, 30});
  apply_style(false, desktop::Rgb{10, 200, 30}, false);
  // A new window is drawn from its second frame on.
  imgui.frames(2, [&] {
    ImGui::Begin("##look");
    primary_button(p, "Pair", 120);
    ImGui::End();
  });
  EXPECT_TRUE(HeadlessFrames::drew_colour(to_u32(p.accent)));
  imgui.frame([&] {
    ImGui::Begin("##look");
    secondary_button(p, "Cancel", 96);
    ImGui::End();
  });
  EXPECT_FALSE(HeadlessFrames::drew_colour(to_u32(p.accent)));
}

}  // namespace
}  // namespace corvane::gui
