// The tray and the window joined: the tray reaches the window through its command mailbox
// (show, restore, raise and focus; a frame soon) and opens the web page and the log folder
// through the desktop's opener; the window refreshes the tray every frame, asks it whether a
// panel shows it, and drops it at shutdown.
#pragma once

#include <memory>

#include "ui/gui_app.hpp"
#include "ui/tray.hpp"
#include "ui/window_mailbox.hpp"

namespace corvane::gui {

// What the tray's threads may ask of the window; each only posts to the mailbox or starts
// the opener, and returns.
tray::WindowLink window_link(std::shared_ptr<WindowMailbox> mailbox);

// The window's hold on a built tray; none for none.
std::unique_ptr<TrayIcon> hold_tray(std::unique_ptr<tray::TrayHandle> handle);

}  // namespace corvane::gui
