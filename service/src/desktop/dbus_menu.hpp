// A flat menu as com.canonical.dbusmenu carries it: the entries a program shows, their
// wire properties, the layout tree under the root (id 0), and what changed between two
// versions of the menu (properties only, or the layout). The wire functions build sd-bus
// values and run on the bus loop's thread; the rest is plain data.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sdbus-c++/Types.h>

namespace corvane::desktop {

struct MenuEntry {
  std::int32_t id = 0;  // above 0, unique; the root is 0
  bool separator = false;
  std::string label;  // as shown; any bytes (see `menu_label`)
  bool enabled = true;
  std::optional<bool> checked;  // a check item, and its state
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// A label as dbusmenu wants it: the bytes read as UTF-8 with each invalid sequence replaced
// by U+FFFD (a bus library refuses other strings), and every "_" doubled, since a single one
// marks the mnemonic letter.
std::string menu_label(std::string_view text);

// How a menu changed: entries added, removed, reordered or of another kind (separator,
// check item) change the layout; otherwise these ids changed one of their properties.
struct MenuChange {
  bool layout = false;
  std::vector<std::int32_t> changed;
  bool empty() const { return !layout && changed.empty(); }
};
MenuChange menu_change(const std::vector<MenuEntry>& before, const std::vector<MenuEntry>& after);

using MenuProperties = std::map<std::string, sdbus::Variant>;
// (id, properties, children): the layout node type, children wrapped in variants.
using MenuLayout = sdbus::Struct<std::int32_t, MenuProperties, std::vector<sdbus::Variant>>;

// An entry's properties that differ from dbusmenu's defaults ("type", "label", "enabled",
// "toggle-type", "toggle-state"), limited to `names` unless that is empty.
MenuProperties menu_properties(const MenuEntry& entry, const std::vector<std::string>& names = {});
// The properties of `after` that differ from `before` (the same entry), with their values
// also where that is the default, for ItemsPropertiesUpdated.
MenuProperties changed_properties(const MenuEntry& before, const MenuEntry& after);
// The layout from `parent` (0 or an entry's id) down `depth` levels (-1: all); none for an
// unknown parent.
std::optional<MenuLayout> menu_layout(const std::vector<MenuEntry>& entries, std::int32_t parent, std::int32_t depth,
                                      const std::vector<std::string>& names);

}  // namespace corvane::desktop
