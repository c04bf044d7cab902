/*
 * Builds the values a D-Bus menu client reads from a flat list of entries, and compares two
 * versions of that list. menu_change first looks for a different shape and lists changed ids only
 * when there is none, so changed_properties can count on both entries being of the same kind.
 * Labels go through menu_label on both the full and the changed path.
 */
#include "desktop/dbus_menu.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace corvane::desktop {
namespace {

bool wanted(const std::vector<std::string>& names, std::string_view name) {
  return names.empty() || std::ranges::find(names, name) != names.end();
}

// What decides the shape of the tree: the order of the ids and each entry's kind.
bool same_kind(const MenuEntry& a, const MenuEntry& b) {
  // Compares whether a check state exists, not its value: ticking a box is a property change,
  // gaining one changes the layout.
  return a.id == b.id && a.separator == b.separator && a.checked.has_value() == b.checked.has_value();
}

}  // namespace

std::string menu_label(std::string_view text) {
  std::string out;
  for (const char c : utf8_lossy(text)) {
    out += c;
    // "a_b" becomes "a__b". Working by byte is enough, as "_" never occurs inside a multi-byte
    // UTF-8 character.
    if (c == '_') out += '_';
  }
  return out;
}

MenuChange menu_change(const std::vector<MenuEntry>& before, const std::vector<MenuEntry>& after) {
  MenuChange change;
  // Lists of different length also fail here, so the loop below can index both with one position.
  if (!std::ranges::equal(before, after, same_kind)) {
    change.layout = true;
    return change;
  }
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (before[i] != after[i]) change.changed.push_back(after[i].id);
  }
  return change;
}

MenuProperties menu_properties(const MenuEntry& entry, const std::vector<std::string>& names) {
  MenuProperties out;
  if (entry.separator) {
    if (wanted(names, "type")) out["type"] = sdbus::Variant(std::string("separator"));
    return out;
  }
  if (wanted(names, "label")) out["label"] = sdbus::Variant(menu_label(entry.label));
  if (!entry.enabled && wanted(names, "enabled")) out["enabled"] = sdbus::Variant(false);
  if (entry.checked) {
    if (wanted(names, "toggle-type")) out["toggle-type"] = sdbus::Variant(std::string("checkmark"));
    if (wanted(names, "toggle-state")) out["toggle-state"] = sdbus::Variant(std::int32_t{*entry.checked ? 1 : 0});
  }
  return out;
}

MenuProperties changed_properties(const MenuEntry& before, const MenuEntry& after) {
  MenuProperties out;
  if (before.label != after.label) out["label"] = sdbus::Variant(menu_label(after.label));
  // Sends true as well, unlike menu_properties: a client that had been told false would otherwise
  // keep the entry greyed out.
  if (before.enabled != after.enabled) out["enabled"] = sdbus::Variant(after.enabled);
  // An entry that loses its check state is left to menu_change, which reports it as a layout
  // change.
  if (before.checked != after.checked && after.checked) {
    out["toggle-state"] = sdbus::Variant(std::int32_t{*after.checked ? 1 : 0});
  }
  return out;
}

std::optional<MenuLayout> menu_layout(const std::vector<MenuEntry>& entries, std::int32_t parent, std::int32_t depth,
                                      const std::vector<std::string>& names) {
  if (parent != 0) {
    const auto entry = std::ranges::find(entries, parent, &MenuEntry::id);
    if (entry == entries.end()) return std::nullopt;
    // Entries have no children, so the depth makes no difference here.
    return MenuLayout(parent, menu_properties(*entry, names), std::vector<sdbus::Variant>{});
  }
  MenuProperties root;
  if (wanted(names, "children-display")) root["children-display"] = sdbus::Variant(std::string("submenu"));
  std::vector<sdbus::Variant> children;
  // The tree has one level, so depth 1 and -1 give the same result; 0 gives the bare root.
  if (depth != 0) {
    for (const MenuEntry& entry : entries) {
      children.emplace_back(MenuLayout(entry.id, menu_properties(entry, names), std::vector<sdbus::Variant>{}));
    }
  }
  return MenuLayout(0, std::move(root), std::move(children));
}

}  // namespace corvane::desktop
