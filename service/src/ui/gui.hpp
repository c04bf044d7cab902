// The ui/ folder: the user interfaces: the main window (this file and the modules it draws
// with: look, widgets, fonts, dialogs, status, gui_app, native_window, window_mailbox), the
// tray icon (tray, tray_menu, and window_tray, which joins it to the window), what both show
// and call (status_mark, controller) and the console speaker picker (picker).
//
// The main window (title "Corvane"). It runs the window's event loop on the calling thread,
// the process's main thread, until the window closes or the program shuts down.
#pragma once

#include <functional>
#include <memory>

#include "base/error.hpp"

namespace corvane {

class App;

namespace gui {

class TrayIcon;
class WindowMailbox;

// Builds the notification-area icon once the window exists; it refreshes from the window's
// frames and asks for window commands through the mailbox. None when it cannot be built
// (the builder has said why); the window then runs without it and closing it quits.
using TrayBuilder = std::function<std::unique_ptr<TrayIcon>(std::shared_ptr<App>, std::shared_ptr<WindowMailbox>)>;

// With `show_tray`, the tray comes from `build_tray` (unset: there is none in this build).
Result<void> run(std::shared_ptr<App> app, bool show_tray, const TrayBuilder& build_tray);

}  // namespace gui
}  // namespace corvane
