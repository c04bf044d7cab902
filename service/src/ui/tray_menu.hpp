// What the tray shows, as pure functions of one reading of the controller: the menu's 18
// entries (13 items, 5 separators) and the icon's state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/dbus_menu.hpp"
#include "ui/status_mark.hpp"

namespace corvane::tray {

// One reading of what the menu and the icon depend on.
struct Snapshot {
  bool has_session = false;
  std::optional<std::string> speaker;  // the active session's display name
  bool streaming_enabled = true;
  bool web_ui_enabled = false;
  bool audio_active = false;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The entries' ids on the bus: their place in the menu, from 1.
enum MenuId : std::int32_t {
  kStatus = 1,
  kSwitchSpeaker = 3,
  kTrim25 = 4,
  kTrim100 = 5,
  kPad25 = 6,
  kPad100 = 7,
  kResync = 8,
  kStreaming = 10,
  kShowWindow = 12,
  kWebUi = 13,
  kOpenLogFolder = 15,
  kVersionLine = 16,
  kQuit = 18,
};

// The status line: "▶ {name}" while a session exists, else "No speaker selected".
std::string status_text(const Snapshot& snapshot);

// The 18 entries in their order, with the enabled states and the check mark they have
// for this reading.
std::vector<desktop::MenuEntry> menu_entries(const Snapshot& snapshot);

// Idle unless streaming is enabled and a session exists; then live while audio flows,
// else standing by.
StatusMark icon_mark(const Snapshot& snapshot);

}  // namespace corvane::tray
