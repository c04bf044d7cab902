// The getting-started guide, the banners and the help popup in the window's own frames with
// a controller of the tests' own: the popup's status line by the release check's state, its
// buttons and when it closes, the theme switch, the guide's dismissal and return, and which
// banner shows and what its buttons ask of the controller.
#include <GLFW/glfw3.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include "ui/banners.hpp"
#include "ui/gui_app.hpp"
#include "ui/help_popup.hpp"
#include "ui/support/headless_frames.hpp"
#include "ui/support/test_controller.hpp"

namespace corvane::gui {
namespace {

using test::HeadlessFrames;
using test::TestController;
using Snapshot = update::UpdateCheckSlot::Snapshot;

update::LatestRelease release(std::string tag) {
  return {std::move(tag), "https://github.com/corvane/corvane/releases/tag/v0.2.0", std::nullopt, SemVer{0, 2, 0, {}, {}}};
}

TEST(HelpStatus, TheLineFollowsTheReleaseCheck) {
  const auto finished = [](update::UpdateStatus status) { return Snapshot{std::pair{std::move(status), 1u}, false}; };
  const std::string long_failure(200, 'x');
  struct Case {
    std::string_view version;
    Snapshot status;
    bool daily;
    HelpStatus expected;
  };
  const Case cases[] = {
      {" \t", {}, true, {"Development build \u2014 update checks are off.", true}},
      {"0.1.9", {std::nullopt, true}, true, {"Checking for updates\u2026", true}},
      {"0.1.9", {}, true, {"Updates: not checked yet since launch.", false}},
      {"0.1.9", {}, false, {"Automatic update checks are off (Advanced).", false}},
      {"0.1.9", finished(update::UpToDate{}), true, {"You have the latest version.", false}},
      {"0.1.9", finished(update::Available{release("v0.2.0")}), true, {"v0.2.0 is available.", false}},
      {"0.1.9", finished(update::DevelopmentBuild{}), true, {"Development build \u2014 update checks are off.", false}},
      {"0.1.9", finished(update::Failed{long_failure}), false,
       {"Couldn't check for updates: " + std::string(90, 'x'), false}},
      // Ninety characters, not bytes.
      {"0.1.9", finished(update::Failed{std::string(100, 'x') + "\u00e9"}), true,
       {"Couldn't check for updates: " + std::string(90, 'x'), false}},
      {"0.1.9", finished(update::Failed{std::string(89, 'x') + "\u00e9\u00e9"}), true,
       {"Couldn't check for updates: " + std::string(89, 'x') + "\u00e9", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(help_status(c.version, c.status, c.daily), c.expected) << c.expected.text;
}

TEST(UpdateBanner, TheMessageNamesTheTagAsShownAndThisVersion) {
  EXPECT_EQ(update_banner_message("v0.2.0"), "\u2B06  Corvane v0.2.0 is available \u2014 you have v0.1.9.");
  // A tag from the network is text (never a format) and cut to what is shown.
  EXPECT_EQ(update_banner_message("{} %s"), "\u2B06  Corvane {} %s is available \u2014 you have v0.1.9.");
  EXPECT_EQ(update_banner_message(std::string(100, 'v')),
            "\u2B06  Corvane " + std::string(64, 'v') + " is available \u2014 you have v0.1.9.");
}

class WindowCards : public ::testing::Test {
 protected:
  WindowCards() {
    auto owned = std::make_unique<TestController>();
    controller_ = owned.get();
    gui_ = std::make_unique<GuiApp>(std::move(owned), window_, nullptr, nullptr);
  }
  std::function<void()> body() {
    return [this] { gui_->update(); };
  }
  void frames(int n = 1) { imgui_.frames(n, body()); }
  // An item of the header (the central panel) or of the cards (its scroll area), by the
  // ids pushed before it.
  std::optional<ImRect> locate(std::initializer_list<const char*> path) {
    return imgui_.locate(kPanel, HeadlessFrames::item_id(kPanel, path), body());
  }
  std::optional<ImRect> locate_card(std::initializer_list<const char*> path) {
    const char* cards = nullptr;
    for (ImGuiWindow* w : GImGui->Windows) {
      if (std::string_view(w->Name).starts_with("##central_panel/##cards")) cards = w->Name;
    }
    if (cards == nullptr) return std::nullopt;
    return imgui_.locate(cards, HeadlessFrames::item_id(cards, path), body());
  }
  // An item of the open help popup.
  std::optional<ImRect> locate_in_popup(const char* label) {
    if (GImGui->OpenPopupStack.empty()) return std::nullopt;
    const char* name = GImGui->OpenPopupStack.back().Window->Name;
    return imgui_.locate(name, HeadlessFrames::item_id(name, {label}), body());
  }
  void click(const std::optional<ImRect>& rect) {
    ASSERT_TRUE(rect);
    imgui_.click(rect->GetCenter(), body());
  }
  bool popup_open() const { return !GImGui->OpenPopupStack.empty(); }
  // The help button, found while no popup has the focus (finding an item focuses its window).
  void open_popup() {
    if (!help_button_) help_button_ = locate({"?##help"});
    click(help_button_);
    frames(2);  // the toolkit sizes a new popup in its first frame
    ASSERT_TRUE(popup_open());
  }

  static constexpr const char* kPanel = "##central_panel";
  HeadlessFrames imgui_;
  test::NoWindow window_;
  TestController* controller_ = nullptr;
  std::unique_ptr<GuiApp> gui_;
  std::optional<ImRect> help_button_;
};

TEST_F(WindowCards, TheHelpPopupOpensClosesAndChecksForUpdatesWhileStayingOpen) {
  frames(2);
  open_popup();
  EXPECT_TRUE(locate_in_popup("Open log folder"));
  EXPECT_TRUE(locate_in_popup("Report an issue on GitHub"));
  // The guide was not dismissed for good: nothing to show again.
  EXPECT_FALSE(locate_in_popup("Show getting-started again"));
  click(locate_in_popup("Check for updates now"));
  EXPECT_EQ(controller_->manual_checks, 1);
  EXPECT_TRUE(popup_open());
  // While the check runs there is no button for another one.
  EXPECT_FALSE(locate_in_popup("Check for updates now"));
  // Escape closes it, and so does a second click on the help button.
  imgui_.press(GLFW_KEY_ESCAPE);
  frames(2);
  EXPECT_FALSE(popup_open());
  open_popup();
  click(help_button_);
  frames(2);
  EXPECT_FALSE(popup_open());
}

TEST_F(WindowCards, HidingTheGuideIsForGoodAndTheHelpPopupBringsItBack) {
  frames(2);
  ASSERT_TRUE(locate_card({"guide", "Hide this guide"}));
  click(locate_card({"guide", "Hide this guide"}));
  EXPECT_TRUE(gui_->guide_hidden());
  EXPECT_EQ(controller_->saves, std::vector<std::string>{"onboarding_dismissed"});
  EXPECT_FALSE(locate_card({"guide", "Hide this guide"}));

  open_popup();
  click(locate_in_popup("Show getting-started again"));
  frames(2);
  EXPECT_FALSE(popup_open());
  EXPECT_FALSE(controller_->onboarding);
  EXPECT_FALSE(gui_->guide_hidden());
  EXPECT_TRUE(locate_card({"guide", "Hide this guide"}));
}

TEST_F(WindowCards, TheThemeSwitchSetsThePreference) {
  frames(2);
  EXPECT_EQ(gui_->theme(), ThemePreference::System);
  click(locate({"theme_switch", "Dark"}));
  EXPECT_EQ(gui_->theme(), ThemePreference::Dark);
  frames(2);
  // The next frames are drawn dark: the panel's background.
  EXPECT_TRUE(HeadlessFrames::drew_colour(to_u32(palette(true, std::nullopt).background)));
  click(locate({"theme_switch", "Light"}));
  EXPECT_EQ(gui_->theme(), ThemePreference::Light);
}

// Both due: only the update banner, until it is snoozed; then the donation banner.
TEST_F(WindowCards, TheUpdateBannerComesFirstAndEachButtonAsksTheController) {
  controller_->onboarding = true;
  controller_->release = release("v0.2.0");
  controller_->donation_due = true;
  frames(2);
  EXPECT_TRUE(locate_card({"update_banner", "Download"}));
  EXPECT_FALSE(locate_card({"donation_banner", "Donate"}));
  click(locate_card({"update_banner", "Later"}));
  EXPECT_EQ(controller_->update_snoozes, std::vector<std::uint64_t>{3});
  EXPECT_FALSE(locate_card({"update_banner", "Download"}));
  click(locate_card({"donation_banner", "Not now"}));
  EXPECT_EQ(controller_->donation_snoozes, std::vector<std::uint64_t>{7});
  EXPECT_FALSE(locate_card({"donation_banner", "Donate"}));

  controller_->release = release("v0.2.1");
  frames(1);
  click(locate_card({"update_banner", "Skip this version"}));
  EXPECT_EQ(controller_->skipped, std::vector<std::string>{"v0.2.1"});
}

}  // namespace
}  // namespace corvane::gui
