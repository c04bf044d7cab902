/*
 * Derives the menu, its status text and the icon's mark from a `Snapshot` alone. Nothing is stored
 * or read from the controller, so equal snapshots give equal results and `refresh` can compare
 * entries to decide whether to send a menu.
 */
#include "ui/tray_menu.hpp"

#include <fmt/format.h>

#include "app/cli.hpp"

namespace corvane::tray {

std::string status_text(const Snapshot& snapshot) {
  if (snapshot.has_session && snapshot.speaker) return "▶ " + *snapshot.speaker;
  return "No speaker selected";
}

// The ids come back as `menu_id` in a click and select the case in `act`. The literal ids belong
// to separators, for which `act` does nothing; ids must stay unique within the list.
std::vector<desktop::MenuEntry> menu_entries(const Snapshot& snapshot) {
  const bool session = snapshot.has_session;
  auto item = [](std::int32_t id, std::string label, bool enabled = true) {
    return desktop::MenuEntry{id, false, std::move(label), enabled, std::nullopt};
  };
  auto separator = [](std::int32_t id) { return desktop::MenuEntry{id, true, "", true, std::nullopt}; };
  return {
      item(kStatus, status_text(snapshot), false),
      separator(2),
      item(kSwitchSpeaker, "Switch speaker…"),
      item(kTrim25, "Trim 25 ms (sync faster)", session),
      item(kTrim100, "Trim 100 ms (sync faster)", session),
      item(kPad25, "Pad 25 ms (more buffer)", session),
      item(kPad100, "Pad 100 ms (more buffer)", session),
      item(kResync, "Resync speaker", session),
      separator(9),
      desktop::MenuEntry{kStreaming, false, "Streaming enabled", session, snapshot.streaming_enabled},
      separator(11),
      item(kShowWindow, "Show window"),
      item(kWebUi,
           snapshot.web_ui_enabled ? "Open web UI in browser" : "Open web UI (turn it on in the main window first)",
           snapshot.web_ui_enabled),
      separator(14),
      item(kOpenLogFolder, "Open log folder"),
      item(kVersionLine, fmt::format("{} v{}", kProductName, kVersion), false),
      separator(17),
      item(kQuit, "Quit"),
  };
}

// With a session and streaming on, audio decides between Live and Standby; without either of them
// the mark is Idle, even if audio is flowing.
StatusMark icon_mark(const Snapshot& snapshot) {
  return status_mark(snapshot.has_session, snapshot.streaming_enabled, snapshot.audio_active);
}

}  // namespace corvane::tray
