// A notification-area icon as today's Linux desktops show one (KDE Plasma, the GNOME
// AppIndicator extension, XFCE, LXQt, waybar): a StatusNotifierItem at /StatusNotifierItem
// under the bus name org.kde.StatusNotifierItem-{pid}-{n}, with its menu exported over
// com.canonical.dbusmenu at /MenuBar, registered with org.kde.StatusNotifierWatcher.
//
// Everything on the bus happens on the item's own thread (`corvane-tray-bus`): calls are
// answered there at once, and the events they carry go to the sink, which must not block.
// The icon and the menu are changed from any thread; a change is signalled only when
// something differs, so an idle program sends nothing. When the watcher's name gets a new
// owner (a panel restarted), the item registers again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "desktop/dbus_menu.hpp"

namespace corvane::desktop {

// One icon picture for the item: width × height pixels, ARGB32 in network byte order (A,
// R, G, B per pixel), rows from the top.
struct Pixmap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> argb;
  friend bool operator==(const Pixmap&, const Pixmap&) = default;
};
// The same picture from RGBA bytes (straight alpha, rows from the top).
Pixmap pixmap_from_rgba(std::int32_t width, std::int32_t height, std::span<const std::uint8_t> rgba);

struct ItemEvent {
  enum class Kind {
    Activate,           // the primary click (a left-button release on the icon)
    SecondaryActivate,  // the middle click
    ContextMenu,        // a host that does not read the menu asks for one
    MenuClicked,        // an enabled menu entry was chosen
  };
  Kind kind = Kind::Activate;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t menu_id = 0;  // MenuClicked
};

struct ItemSpec {
  std::string id;  // "Id": the program's name for itself
  std::string title;
  std::string tooltip;
  std::string category = "ApplicationStatus";
  Pixmap icon;
  std::vector<MenuEntry> menu;
};

class StatusNotifierItem {
 public:
  // Called on the bus thread; must return at once.
  using EventSink = std::function<void(const ItemEvent&)>;
  // Whether a watcher has the item registered, on each change (bus thread).
  using PresenceSink = std::function<void(bool)>;

  // Connects to the session bus, exports the item and its menu, and registers it with the
  // watcher (waiting for the watcher's answer while the bus thread serves the hosts' calls).
  // Errors: no session bus, no watcher on it, the name or the objects refused, the
  // registration refused or unanswered.
  static Result<std::unique_ptr<StatusNotifierItem>> start(ItemSpec spec, EventSink events,
                                                          PresenceSink presence = nullptr);
  // Takes the item off the bus (hosts drop the icon when its name goes).
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Thread-safe; queued to the bus thread, which signals NewIcon or the menu's changes when
  // the new value differs from what the hosts were shown.
  void set_icon(Pixmap icon);
  void set_menu(std::vector<MenuEntry> menu);

  const std::string& bus_name() const;
  bool registered() const;

  class State;

 private:
  explicit StatusNotifierItem(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace corvane::desktop
