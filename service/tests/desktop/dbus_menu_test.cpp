// The menu's wire rules without a bus: labels as dbusmenu reads them, and which change to
// a menu is a layout change and which only changes properties.
#include "desktop/dbus_menu.hpp"

#include <gtest/gtest.h>

namespace corvane::desktop {
namespace {

TEST(DbusMenu, Labels) {
  EXPECT_EQ(menu_label("Quit"), "Quit");
  EXPECT_EQ(menu_label("_Den_"), "__Den__");
  EXPECT_EQ(menu_label("▶ Küche"), "▶ Küche");
  EXPECT_EQ(menu_label("a\xff" "b\xe2\x82"), "a\uFFFDb\uFFFD");
}

TEST(DbusMenu, ChangesAreLayoutOrProperties) {
  const std::vector<MenuEntry> menu{{1, false, "Status", false, std::nullopt},
                                    {2, true, "", true, std::nullopt},
                                    {3, false, "Streaming", true, true}};
  auto with = [&](auto change) {
    auto copy = menu;
    change(copy);
    return menu_change(menu, copy);
  };
  EXPECT_TRUE(menu_change(menu, menu).empty());
  const MenuChange label = with([](auto& m) { m[0].label = "▶ Den"; });
  EXPECT_FALSE(label.layout);
  EXPECT_EQ(label.changed, std::vector<std::int32_t>{1});
  const MenuChange two = with([](auto& m) {
    m[0].enabled = true;
    m[2].checked = false;
  });
  EXPECT_EQ(two.changed, (std::vector<std::int32_t>{1, 3}));
  EXPECT_TRUE(with([](auto& m) { m.pop_back(); }).layout);
  EXPECT_TRUE(with([](auto& m) { m[1].separator = false; }).layout);
  EXPECT_TRUE(with([](auto& m) { m[2].checked.reset(); }).layout);
  EXPECT_TRUE(with([](auto& m) { std::swap(m[0], m[2]); }).layout);

  // What a host is told for a property change: every changed property with its value,
  // defaults included, so that a host never keeps a stale one.
  MenuEntry after = menu[2];
  after.enabled = false;
  after.checked = false;
  const MenuProperties changed = changed_properties(menu[2], after);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_FALSE(changed.at("enabled").get<bool>());
  EXPECT_EQ(changed.at("toggle-state").get<std::int32_t>(), 0);
  EXPECT_TRUE(changed_properties(after, menu[2]).at("enabled").get<bool>());
}

}  // namespace
}  // namespace corvane::desktop
