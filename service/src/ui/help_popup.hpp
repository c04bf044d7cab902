// The right end of the window's header: the help button "?" with its popup (name and
// version, the log folder, an issue report, the release check's status with a manual check,
// and the way back to the getting-started guide), and beside it the theme switch
// "System" / "Light" / "Dark".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/update_check.hpp"
#include "ui/controller.hpp"
#include "ui/look.hpp"

namespace corvane::gui {

// Which look the window takes; `System` follows the desktop. Not saved: every start begins
// with `System`.
enum class ThemePreference : std::uint8_t { System = 0, Light = 1, Dark = 2 };

// The new-issue page of the program's repository: a build-time https address.
std::string_view issue_page();

// The popup's line about the release check, and whether a check is under way (or cannot
// be made), when "Check for updates now" is not offered.
struct HelpStatus {
  std::string text;
  bool busy = false;
  friend bool operator==(const HelpStatus&, const HelpStatus&) = default;
};
HelpStatus help_status(std::string_view own_version, const update::UpdateCheckSlot::Snapshot& status,
                       bool daily_checks);

// What the header's right end needs of the window object.
struct HeaderControls {
  ThemePreference& theme;
  bool& guide_hidden;
};

// The help button and the theme switch, right-aligned from the cursor over the available
// width, vertically centred in a row `row_height` high; and the popup while it is open.
void help_and_theme(const Palette& palette, WindowController& controller, HeaderControls window, float row_height);

}  // namespace corvane::gui
