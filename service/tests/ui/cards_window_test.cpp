// The getting-started guide, the banners, the help popup and the Advanced card as a person
// meets them: the real program on a private X server, its settings file seeded, clicks
// through xdotool, a stand-in xdg-open on PATH that records what it was asked to open, and
// screenshots whose colours say where things are (the light look: no portal).
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/file_writes.hpp"
#include "support/x_server.hpp"
#include "ui/support/seeded_window.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::ColourPatch;
using test::eventually;
using test::find_colour;
using test::Image;
using Rgb = std::array<int, 3>;

// The light palette's colours that mark things.
constexpr Rgb kAccent{6, 115, 138};          // primary buttons; the theme switch's current segment
constexpr Rgb kAccentWeak{198, 231, 237};    // banner strips and the guide's badges
constexpr Rgb kBorder{225, 230, 235};        // cards; the theme switch's frame
constexpr Rgb kBorderStrong{166, 176, 188};  // secondary buttons and the help button
using test::kBelowHeader;
using Home = test::SeededHome;

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

class CardsWindow : public ::testing::Test {
 protected:
  Image shot(const std::string& name) { return x_.screenshot(test::shot_dir() / (name + ".png")); }
  void click(int x, int y) { ASSERT_TRUE(test::click_at(x_, x, y)); }
  void click(const ColourPatch& patch) { click(patch.centre_x(), patch.centre_y()); }
  // The screenshot once `seen` holds for it.
  Image wait_for(const std::string& name, const std::function<bool(const Image&)>& seen) {
    Image image;
    EXPECT_TRUE(eventually(
        [&] {
          image = shot(name);
          return seen(image);
        },
        5s, 100ms))
        << name;
    return image;
  }
  void quit(test::WindowRun& run) {
    run.child().signal(SIGTERM);
    EXPECT_EQ(run.child().wait(10s), 0);
  }

  // The help button: the only outline of that colour in the header.
  void open_help() { click(find_colour(shot("help-button"), kBorderStrong, 0, kBelowHeader)); }
  // Outlined buttons of one column, top to bottom, as (top edge, bottom edge): rows where at
  // least `least` outline pixels run between the columns `left` and `right`.
  static std::vector<std::pair<int, int>> outlined_buttons(const Image& image, int left, int right, int least) {
    std::vector<int> edges;  // the first row of each run of outline rows
    bool previous = false;
    for (int y = kBelowHeader - 20; y < 800; ++y) {
      int run = 0;
      for (int x = left; x < right; ++x) run += image.at(x, y) == kBorderStrong ? 1 : 0;
      if (run >= least && !previous) edges.push_back(y);
      previous = run >= least;
    }
    std::vector<std::pair<int, int>> buttons;
    for (std::size_t i = 0; i + 1 < edges.size(); i += 2) buttons.emplace_back(edges[i], edges[i + 1]);
    return buttons;
  }
  // The popup's 240-point buttons, at the window's right where it opens under the help button.
  static std::vector<std::pair<int, int>> popup_buttons(const Image& image) {
    return outlined_buttons(image, 300, 720, 200);
  }
  // The Advanced rows' 80-point Reset buttons at the card's right end.
  static std::vector<std::pair<int, int>> reset_buttons(const Image& image) {
    return outlined_buttons(image, 560, 690, 70);
  }
  // Turns the mouse wheel down over the card list.
  void scroll_down(int notches) {
    ASSERT_TRUE(x_.xdotool({"mousemove", "300", "500"}));
    for (int i = 0; i < notches; ++i) ASSERT_TRUE(x_.xdotool({"click", "5"}));
    ASSERT_TRUE(x_.xdotool({"mousemove", "1180", "1014"}));
    std::this_thread::sleep_for(500ms);
  }
  void click_popup_button(const Image& image, std::size_t index) {
    const auto buttons = popup_buttons(image);
    ASSERT_GT(buttons.size(), index);
    click(576, (buttons[index].first + buttons[index].second) / 2);
  }

  test::XServer x_;
};

// A fresh settings file shows the guide; "Hide this guide" hides it for good (after a
// restart too); the help popup opens the log folder and the issue page, checks for updates
// and stays open, and its "Show getting-started again" brings the guide back.
TEST_F(CardsWindow, TheGuideHidesForGoodAndTheHelpPopupBringsItBack) {
  Home home;
  auto run = home.start(x_);
  ASSERT_TRUE(run->window()) << run->log();
  const Image fresh = wait_for("guide-fresh", [](const Image& i) { return find_colour(i, kAccentWeak, kBelowHeader).count > 500; });
  const ColourPatch badges = find_colour(fresh, kAccentWeak, kBelowHeader);
  EXPECT_LT(badges.right - badges.left, 30);  // three badges in one column
  EXPECT_GT(badges.bottom - badges.top, 100);
  // "Hide this guide": the one outlined button between the status card and the badges.
  const ColourPatch hide = find_colour(fresh, kBorderStrong, kBelowHeader, badges.top);
  ASSERT_GT(hide.count, 100);
  EXPECT_EQ(hide.right - hide.left + 1, 120);
  click(hide);
  wait_for("guide-hidden", [](const Image& i) { return find_colour(i, kAccentWeak, kBelowHeader).count == 0; });
  EXPECT_TRUE(eventually([&] { return home.settings().value("onboarding_dismissed", false); }, 5s, 100ms));
  quit(*run);

  run = home.start(x_);
  ASSERT_TRUE(run->window()) << run->log();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(find_colour(shot("guide-after-restart"), kAccentWeak, kBelowHeader).count, 0);

  // The popup: "Open log folder", "Report an issue on GitHub", "Check for updates now" and,
  // the guide being dismissed, "Show getting-started again".
  open_help();
  Image popup = wait_for("help-popup", [&](const Image& i) { return popup_buttons(i).size() == 4; });
  click_popup_button(popup, 0);
  EXPECT_TRUE(eventually([&] { return home.opened() == home.state().string() + "\n"; }, 5s, 100ms)) << home.opened();
  wait_for("help-popup-closed", [&](const Image& i) { return popup_buttons(i).empty(); });
  open_help();
  popup = wait_for("help-popup-again", [&](const Image& i) { return popup_buttons(i).size() == 4; });
  click_popup_button(popup, 1);
  EXPECT_TRUE(eventually([&] { return home.opened().ends_with("/issues/new\n"); }, 5s, 100ms)) << home.opened();
  // "Check for updates now" asks the release service (a loopback port where nothing
  // listens, as every test's): the popup stays open and shows the failure.
  open_help();
  popup = wait_for("help-popup-third", [&](const Image& i) { return popup_buttons(i).size() == 4; });
  click_popup_button(popup, 2);
  EXPECT_TRUE(run->wait_for_log("update check failed: ", 10s)) << run->log();
  popup = wait_for("help-popup-check-failed", [&](const Image& i) { return popup_buttons(i).size() == 4; });
  click_popup_button(popup, 3);
  wait_for("guide-back", [](const Image& i) { return find_colour(i, kAccentWeak, kBelowHeader).count > 500; });
  EXPECT_FALSE(home.settings().value("onboarding_dismissed", true));
  const std::string opened = home.opened();
  EXPECT_EQ(opened, home.state().string() + "\nhttps://github.com/corvane/corvane/issues/new\n");
  quit(*run);
}

// A seeded newer release: the update banner, stacked at an inner width of 560 and side by
// side at 600; Download opens exactly its page; Later snoozes three days; then the donation
// banner, whose Donate opens exactly the donation page and snoozes a month.
TEST_F(CardsWindow, TheBannersFollowTheMessageRowRuleAndOpenExactlyTheirAddresses) {
  const std::string page = "https://github.com/corvane/corvane/releases/tag/v0.2.0";
  Home home({{"update_latest_tag", "v0.2.0"},
             {"update_latest_url", page},
             {"update_last_check_unix", unix_now()},
             {"last_speaker_id", "uuid:remembered"},
             {"onboarding_dismissed", true}});
  auto run = home.start(x_);
  const auto window = run->window();
  ASSERT_TRUE(window) << run->log();
  const std::string id = std::to_string(*window);

  // The width inside the strip's frame: the window's less the panel's margins (2 × 16), the
  // list's scroll bar (12, the list being taller than the window), the room the list keeps
  // for it (16) and the frame's margins (2 × 16). The screenshot measures the strip.
  const auto layout = [&](int inner, const std::string& name) {
    EXPECT_TRUE(x_.xdotool({"windowsize", id, std::to_string(inner + 92), "800"}));
    return wait_for(name, [&](const Image& i) {
      const ColourPatch strip = find_colour(i, kAccentWeak, kBelowHeader);
      return strip.count > 1000 && strip.right - strip.left + 1 == inner + 32;
    });
  };
  const auto download_offset = [&](const Image& i) {
    return find_colour(i, kAccent, kBelowHeader).top - find_colour(i, kAccentWeak, kBelowHeader).top;
  };
  const Image stacked = layout(560, "update-banner-560");
  EXPECT_GT(download_offset(stacked), 30);  // below the message
  const Image side = layout(600, "update-banner-600");
  EXPECT_LT(download_offset(side), 20);  // level with it
  const ColourPatch download = find_colour(side, kAccent, kBelowHeader);
  EXPECT_EQ(download.right - download.left + 1, 100 - 2);  // inside its 1-point border
  click(download);
  EXPECT_TRUE(eventually([&] { return home.opened() == page + "\n"; }, 5s, 100ms)) << home.opened();
  // "Later", rightmost, level with Download: the banner snoozes for three days.
  const ColourPatch strip = find_colour(side, kAccentWeak, kBelowHeader);
  click(strip.right - 16 - 36, download.centre_y());
  const Image donation = wait_for("donation-banner-600", [&](const Image& i) {
    const ColourPatch donate = find_colour(i, kAccent, kBelowHeader);
    return donate.count > 0 && donate.right - donate.left + 1 == 96 - 2;
  });
  const auto hidden_until = home.settings().value("update_banner_hidden_until", std::int64_t{0});
  EXPECT_NEAR(static_cast<double>(hidden_until), static_cast<double>(unix_now() + 259200), 30);
  EXPECT_LT(download_offset(donation), 20);
  const Image donation_narrow = layout(560, "donation-banner-560");
  EXPECT_LT(download_offset(donation_narrow), 20);  // the donation banner is side by side from 440

  click(find_colour(donation_narrow, kAccent, kBelowHeader));
  EXPECT_TRUE(eventually([&] { return home.opened() == page + "\nhttps://github.com/sponsors/corvane\n"; }, 5s, 100ms))
      << home.opened();
  wait_for("banners-gone", [](const Image& i) { return find_colour(i, kAccentWeak, kBelowHeader).count == 0; });
  const auto donation_until = home.settings().value("donation_prompt_hidden_until", std::int64_t{0});
  EXPECT_NEAR(static_cast<double>(donation_until), static_cast<double>(unix_now() + 30 * 86400), 30);
  quit(*run);
}

// A stored AirPlay buffer of 5000 ms (an edited file): nothing is written while Advanced is
// closed; opening it shows 3000 and saves that once; holding still writes nothing more. The
// dark theme from the header's switch.
TEST_F(CardsWindow, AdvancedSavesAnOutOfRangeBufferOnceAndIdleWritesNothing) {
  Home home({{"airplay_latency_ms", 5000},
             {"onboarding_dismissed", true},
             {"update_last_check_unix", unix_now()}});
  test::FileWrites writes(home.config());
  auto run = home.start(x_);
  ASSERT_TRUE(run->window()) << run->log();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(writes.count(), 0);
  ASSERT_TRUE(test::open_advanced(x_, test::shot_dir() / "advanced-closed.png"));
  EXPECT_TRUE(eventually([&] { return writes.count() == 1; }, 5s, 100ms)) << writes.count();
  EXPECT_EQ(home.settings().value("airplay_latency_ms", 0), 3000);
  shot("advanced-open");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(writes.count(), 1);

  // Down to the AirPlay rows. Row 4's Reset sets 2000 ms and saves once; the tunables'
  // Resets save nothing; pressed again, none saves.
  scroll_down(4);
  const Image rows = shot("advanced-rows");
  const auto resets = reset_buttons(rows);
  ASSERT_FALSE(resets.empty());
  const auto press_resets = [&] {
    for (const auto& [top, bottom] : resets) click(617, (top + bottom) / 2);
  };
  press_resets();
  EXPECT_TRUE(eventually([&] { return writes.count() == 2; }, 5s, 100ms)) << writes.count();
  EXPECT_EQ(home.settings().value("airplay_latency_ms", 0), 2000);
  press_resets();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(writes.count(), 2);
  scroll_down(30);
  shot("advanced-rows-end");

  // The theme switch reads "Dark", "Light", "System": "Dark" is its first segment.
  const ColourPatch theme = find_colour(shot("theme-switch"), kBorder, 0, kBelowHeader);
  click(theme.left + 28, theme.centre_y());
  const Image dark =
      wait_for("advanced-open-dark", [](const Image& i) { return i.at(5, 795) == Rgb{14, 18, 27}; });
  // The help popup in the dark look, under the help button 8 points right of the switch: a
  // 240-point column that was not there.
  click(theme.right + 8 + 16, theme.centre_y());
  wait_for("help-popup-dark", [&](const Image& i) {
    int changed = 0;
    for (int y = kBelowHeader; y < 300; ++y) {
      for (int x = 400; x < 700; ++x) changed += i.at(x, y) != dark.at(x, y) ? 1 : 0;
    }
    return changed > 5000;
  });
  EXPECT_EQ(writes.count(), 2);
  quit(*run);
}

}  // namespace
}  // namespace corvane
