// The Advanced card in frames of its own with a controller of the tests' own: what it reads
// and writes while closed and open, the buffer saved once an edit ends (never a frame of a
// drag), values from an edited file or the command line, and its checkboxes and notes.
#include <gtest/gtest.h>

#include "ui/advanced_card.hpp"
#include "ui/support/headless_frames.hpp"
#include "ui/support/test_controller.hpp"

namespace corvane::gui {
namespace {

constexpr const char* kWindow = "advanced-test";

class AdvancedCardTest : public ::testing::Test {
 protected:
  // Tall enough for the whole card open.
  AdvancedCardTest() { ImGui::GetIO().DisplaySize = ImVec2(720, 1400); }

  void draw() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(720, 1400));
    ImGui::Begin(kWindow, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    advanced_card(p_, controller_, card_);
    ImGui::End();
  }
  std::function<void()> body() {
    return [this] { draw(); };
  }
  void frames(int n) { imgui_.frames(n, body()); }
  ImGuiID id(std::initializer_list<const char*> path) { return test::HeadlessFrames::item_id(kWindow, path); }
  std::optional<ImRect> locate(std::initializer_list<const char*> path) { return imgui_.locate(kWindow, id(path), body()); }
  void click(std::initializer_list<const char*> path, bool ctrl = false) {
    const auto rect = locate(path);
    ASSERT_TRUE(rect);
    imgui_.click(rect->GetCenter(), body(), ctrl);
  }
  void open() {
    frames(1);
    click({"advanced", "advanced_toggle"});
    ASSERT_TRUE(card_.open);
  }

  test::HeadlessFrames imgui_;
  test::TestController controller_;
  AdvancedCard card_;
  Palette p_ = palette(false, std::nullopt);
};

TEST_F(AdvancedCardTest, ClosedItReadsNothingOpenItShowsTheNineRowsAndClosesAgain) {
  frames(10);
  EXPECT_EQ(controller_.advanced_reads, 0);
  EXPECT_EQ(controller_.tunable_writes, 0);
  EXPECT_FALSE(locate({"advanced", "airplay_latency", "Reset"}));
  open();
  EXPECT_GT(controller_.advanced_reads, 0);
  // The four numeric rows and the five checkboxes.
  for (const char* row : {"drift", "pace", "step", "airplay_latency"}) {
    EXPECT_TRUE(locate({"advanced", row, "##slider"})) << row;
    EXPECT_TRUE(locate({"advanced", row, "Reset"})) << row;
  }
  for (const char* box : {"Prefer low-latency realtime", "Try et=4 MFi encryption first",
                          "Check for updates once a day", "Forward Windows' now-playing info",
                          "Only the active speaker may fetch the stream"}) {
    EXPECT_TRUE(locate({"advanced", box})) << box;
  }
  EXPECT_TRUE(controller_.saves.empty());
  // Closed by its header again: the reads stop.
  click({"advanced", "advanced_toggle"});
  EXPECT_FALSE(card_.open);
  const int reads = controller_.advanced_reads;
  frames(10);
  EXPECT_EQ(controller_.advanced_reads, reads);
}

// An edited file's 5000 ms shows as 3000 and is saved once; command-line tunables beyond the
// rows' ranges stay as they are; a minute of idle frames at the repaint floor writes nothing.
TEST_F(AdvancedCardTest, ShowingTheCardSavesOnlyAClampedBufferAndKeepsStartUpTunables) {
  controller_.airplay.latency_ms = 5000;
  controller_.tunables = {5000, 500, 4096};
  open();
  EXPECT_EQ(controller_.saves, std::vector<std::string>{"airplay_latency_ms"});
  EXPECT_EQ(controller_.airplay.latency_ms, 3000u);
  frames(600);
  EXPECT_EQ(controller_.saves.size(), 1u);
  EXPECT_EQ(controller_.tunables, (AudioTunables{5000, 500, 4096}));
}

TEST_F(AdvancedCardTest, ResetSavesTheBufferOnceAndAgainNothing) {
  controller_.airplay.latency_ms = 350;
  open();
  EXPECT_TRUE(controller_.saves.empty());
  click({"advanced", "airplay_latency", "Reset"});
  EXPECT_EQ(controller_.airplay.latency_ms, 2000u);
  click({"advanced", "airplay_latency", "Reset"});
  EXPECT_EQ(controller_.saves, std::vector<std::string>{"airplay_latency_ms"});
  // Reset on a tunable row sets its default.
  controller_.tunables.silence_pace_ms = 40;
  click({"advanced", "pace", "Reset"});
  EXPECT_EQ(controller_.tunables.silence_pace_ms, 10u);
}

// A drag across the buffer's slider, and a typed value, each make one write when they end.
TEST_F(AdvancedCardTest, ADragOrATypedBufferIsSavedOnceWhenTheEditEnds) {
  open();
  const auto slider = locate({"advanced", "airplay_latency", "##slider"});
  ASSERT_TRUE(slider);
  const float y = slider->GetCenter().y;
  imgui_.pointer(ImVec2(slider->Min.x + 40, y), false);
  frames(1);
  imgui_.pointer(ImVec2(slider->Min.x + 40, y), true);
  for (int i = 0; i < 30; ++i) {
    imgui_.pointer(ImVec2(slider->Min.x + 40 + 8.0f * static_cast<float>(i), y), true);
    frames(1);
  }
  EXPECT_TRUE(controller_.saves.empty());
  EXPECT_EQ(controller_.airplay.latency_ms, 2000u);
  imgui_.pointer(ImVec2(slider->Min.x + 40 + 8.0f * 29, y), false);
  frames(3);
  ASSERT_EQ(controller_.saves.size(), 1u);
  const std::uint32_t dragged = controller_.airplay.latency_ms;
  EXPECT_GT(dragged, 20u);
  EXPECT_LT(dragged, 2000u);

  // Ctrl+click on the number types into it; Enter ends the edit.
  click({"advanced", "airplay_latency", "##number"}, true);
  imgui_.press(GLFW_KEY_END);
  frames(2);
  for (int i = 0; i < 6; ++i) {
    imgui_.press(GLFW_KEY_BACKSPACE);
    frames(2);  // down for a frame, then up
  }
  imgui_.type("1500");
  frames(2);
  EXPECT_EQ(controller_.saves.size(), 1u);
  imgui_.press(GLFW_KEY_ENTER);
  frames(3);
  EXPECT_EQ(controller_.saves.size(), 2u);
  EXPECT_EQ(controller_.airplay.latency_ms, 1500u);
}

TEST_F(AdvancedCardTest, CheckboxesSaveOnEachChangeAndThePrivacyNotesFollowTheWebUi) {
  open();
  click({"advanced", "Prefer low-latency realtime"});
  click({"advanced", "Prefer low-latency realtime"});
  EXPECT_EQ(controller_.saves, (std::vector<std::string>{"prefer_realtime_airplay", "prefer_realtime_airplay"}));
  click({"advanced", "Check for updates once a day"});
  EXPECT_FALSE(controller_.daily_checks);

  const ImU32 warning = to_u32(p_.warning);
  frames(1);
  EXPECT_FALSE(test::HeadlessFrames::drew_colour(warning));
  controller_.web_ui = true;
  frames(1);
  EXPECT_FALSE(test::HeadlessFrames::drew_colour(warning));  // privacy off: no notes
  click({"advanced", "Only the active speaker may fetch the stream"});
  EXPECT_TRUE(controller_.privacy);
  frames(1);
  EXPECT_TRUE(test::HeadlessFrames::drew_colour(warning));
  controller_.web_ui = false;
  frames(1);
  EXPECT_FALSE(test::HeadlessFrames::drew_colour(warning));
}

TEST_F(AdvancedCardTest, TheHeaderFlipsOnEnterOrSpaceWithTheKeyboardFocus) {
  frames(1);
  const ImGuiID header = id({"advanced", "advanced_toggle"});
  ASSERT_TRUE(imgui_.locate(kWindow, header, body()));
  ImGui::FocusWindow(ImGui::FindWindowByName(kWindow));
  ImGui::SetFocusID(header, ImGui::FindWindowByName(kWindow));
  GImGui->NavDisableHighlight = false;
  imgui_.press(GLFW_KEY_ENTER);
  frames(2);
  EXPECT_TRUE(card_.open);
  EXPECT_TRUE(test::HeadlessFrames::drew_colour(to_u32(p_.accent)));  // the focus ring
  imgui_.press(GLFW_KEY_SPACE);
  frames(2);
  EXPECT_FALSE(card_.open);
}

}  // namespace
}  // namespace corvane::gui
