// The appearance from the desktop's settings portal: read once, then followed through
// SettingChanged; no bus or no portal means light, no accent.
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "desktop/portal_settings.hpp"
#include "support/session_bus.hpp"
#include "ui/support/desktop_session.hpp"

namespace corvane::desktop {
namespace {

using namespace std::chrono_literals;

// Counts the changes the follower reports.
struct Changes {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  void note() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return count >= n; });
  }
};

TEST(PortalSettings, ReadsTheAppearanceAndFollowsItsChanges) {
  test::SessionBus bus;
  test::FakePortal portal(bus, {.color_scheme = 1, .accent = std::array<double, 3>{0.2, 0.4, 1.0}});
  bus.use();
  Changes changes;
  auto settings = PortalSettings::start([&] { changes.note(); });
  EXPECT_TRUE(settings->connected());
  EXPECT_EQ(settings->current(), (Appearance{true, Rgb{51, 102, 255}, false}));

  portal.set_color_scheme(2);
  ASSERT_TRUE(changes.wait_for(1));
  EXPECT_FALSE(settings->current().dark);
  // An accent outside 0..1 means none.
  portal.set_accent(-1, -1, -1);
  ASSERT_TRUE(changes.wait_for(2));
  EXPECT_EQ(settings->current().accent, std::nullopt);
}

TEST(PortalSettings, OlderPortalsAnswerThroughRead) {
  test::SessionBus bus;
  test::FakePortal portal(bus, {.color_scheme = 1, .contrast = 1, .version = 1});
  bus.use();
  auto settings = PortalSettings::start(nullptr);
  // No accent key at all: the default stands.
  EXPECT_EQ(settings->current(), (Appearance{true, std::nullopt, true}));
}

TEST(PortalSettings, NoPortalOrNoBusMeansLightWithoutAccent) {
  {
    // The process has no session bus (the tests clear it) and a private runtime folder.
    auto settings = PortalSettings::start(nullptr);
    EXPECT_FALSE(settings->connected());
    EXPECT_EQ(settings->current(), Appearance{});
  }
  test::SessionBus bus;
  bus.use();
  const auto started = std::chrono::steady_clock::now();
  auto settings = PortalSettings::start(nullptr);
  EXPECT_FALSE(settings->connected());
  EXPECT_EQ(settings->current(), Appearance{});
  // The bus answers "no such service" at once; nothing waits for a time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(PortalSettings, AccentChannelsAndThePackedForm) {
  EXPECT_EQ(accent_from_portal(0, 0.5, 1), (Rgb{0, 128, 255}));
  EXPECT_FALSE(accent_from_portal(0, 1.01, 0));
  EXPECT_FALSE(accent_from_portal(std::nan(""), 0, 0));
  for (const Appearance& a : {Appearance{}, Appearance{true, Rgb{1, 2, 3}, true}, Appearance{false, Rgb{0, 0, 0}, false}}) {
    EXPECT_EQ(unpack(pack(a)), a);
  }
}

}  // namespace
}  // namespace corvane::desktop
