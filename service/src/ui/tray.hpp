// The tray icon: the program's icon in the desktop's notification area, with its tooltip
// and menu (the status line, latency trims and pads, resync, the streaming switch, the
// window, the web UI, the log folder, the version and Quit). Built once by the window;
// refreshed every frame, which changes the bus only when what it shows changed; dropped
// when the program shuts down, which removes the icon.
//
// Menu and icon events arrive on the bus thread, which answers at once; the actions run on
// `corvane-tray-events`, which calls the controller directly and then asks the window to
// repaint. A user action's failure is logged, never shown in a dialog.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "base/error.hpp"
#include "desktop/opener.hpp"
#include "ui/controller.hpp"
#include "ui/tray_menu.hpp"

namespace corvane::tray {

// What the tray needs of the window. Each is called from the tray's threads and must only
// post to the window's command mailbox and return; an unset one does nothing.
struct WindowLink {
  // Shows the window when hidden, restores it when minimised, raises and focuses it.
  std::function<void()> show_window;
  // Wakes the frame loop for a frame soon.
  std::function<void()> request_repaint;
  // After "Quit" has set the shutdown flag: bring the window up so that its frame loop
  // runs, drops the tray and closes (unset: `show_window`).
  std::function<void()> quit;
  // Whether a panel shows the icon, on each change (true once built; false while no
  // watcher has it, say between a panel's exit and its return). Closing the window can
  // offer to hide it to the tray only while it is true.
  std::function<void(bool)> tray_present;
  // The desktop's opener: the program's web page in the default browser, the log folder in
  // the file manager (no shell, detached).
  std::function<Result<void>(const desktop::WebPage& page)> open_web_page;
  std::function<Result<void>(const std::filesystem::path& folder)> open_folder;
};

// The controller operations the tray reads and calls, gathered so that they are wired in
// one place (`controller_for`) and a test can replace any of them.
struct Controller {
  std::function<bool()> has_session;
  std::function<std::optional<std::string>()> session_name;  // the active speaker's display name
  std::function<bool()> streaming_enabled;
  std::function<OperationResult(bool)> set_streaming;  // unset: the switch is not available
  std::function<bool()> web_ui_enabled;
  std::function<bool()> audio_active;
  std::function<std::int64_t(std::int32_t ms)> adjust_latency;
  std::function<OperationResult()> resync;
  std::function<Result<desktop::WebPage>()> web_page;  // the advertised address and the bound port
  std::function<void()> request_shutdown;
};

// The tray's view of the controller: the window's adapter (`gui::app_controller`) read and
// called from the tray's threads.
Controller controller_for(std::shared_ptr<gui::WindowController> controller);
// The same over `app`, except that resync and the streaming switch run on the calling
// thread (the window's adapter runs them on the connect worker).
Controller controller_for(std::shared_ptr<App> app);

class TrayHandle;

// Builds the icon and its menu from one reading of the controller and starts the event
// thread. Errors: "creating the tray icon: {why}" (no session bus, no StatusNotifierWatcher,
// the registration refused).
Result<std::unique_ptr<TrayHandle>> build(Controller controller, WindowLink window);
// The window's way to build it: on failure the warning "tray icon disabled (build failed):
// {}" and none, and the window goes on without a tray.
std::unique_ptr<TrayHandle> start(Controller controller, WindowLink window);

// Called by the frame loop every frame: reads the controller and changes the icon and the
// menu where they differ from what is shown. Never fails; nothing is sent when nothing
// changed.
void refresh(TrayHandle& handle);

// Whether a panel shows the icon now.
bool present(const TrayHandle& handle);

class TrayHandle {
 public:
  // Removes the icon, then ends the event thread after the action in flight.
  ~TrayHandle();
  TrayHandle(const TrayHandle&) = delete;
  TrayHandle& operator=(const TrayHandle&) = delete;

  struct Parts;

 private:
  friend Result<std::unique_ptr<TrayHandle>> build(Controller controller, WindowLink window);
  friend void refresh(TrayHandle& handle);
  friend bool present(const TrayHandle& handle);
  explicit TrayHandle(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace corvane::tray
