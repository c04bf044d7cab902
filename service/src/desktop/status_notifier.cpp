/*
 * Puts an icon with a menu in the desktop's notification area by answering D-Bus calls from one
 * description, the ItemSpec held in State. StatusNotifierItem::start connects, exports both
 * objects while no loop runs yet, then starts the bus thread and blocks until the watcher has
 * answered the registration or a time limit passes. From then on the spec belongs to that thread:
 * hosts' calls read it, and set_icon and set_menu post tasks that compare, replace and signal.
 * Clicks travel the other way, from an exported method through deliver to the event sink.
 */
#include "desktop/status_notifier.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <utility>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "base/log.hpp"
#include "desktop/bus_loop.hpp"

namespace corvane::desktop {
namespace {

using namespace std::chrono_literals;

const log::Target kLog{"corvane::tray"};

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
// The watcher's answer to a registration; hosts read the item's properties meanwhile.
constexpr auto kRegisterTimeout = 5s;

using Pixmaps = std::vector<sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>>;
using ToolTip = sdbus::Struct<std::string, Pixmaps, std::string, std::string>;
using UpdatedProperties = std::vector<sdbus::Struct<std::int32_t, MenuProperties>>;
using RemovedProperties = std::vector<sdbus::Struct<std::int32_t, std::vector<std::string>>>;

// The message can be empty; the error's name then stands in, which keeps a failure from looking
// like the empty string that run_and_register takes for success.
std::string error_text(const sdbus::Error& e) { return e.getMessage().empty() ? e.getName() : e.getMessage(); }

// Handlers run inside the bus library's dispatch, from C code: only its own error type may
// leave them (it becomes an error reply); anything else is turned into one.
template <class F>
auto answer(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const sdbus::Error&) {
    // sdbus::Error is itself a std::exception, so it is caught first and passed on unchanged; the
    // clause below would replace a name such as InvalidArgs with Failed.
    throw;
  } catch (const std::exception& e) {
    throw sdbus::Error(kFailed, e.what());
  }
}

// Numbers the items of this process: the first is "-1", as the convention has it.
std::atomic<int> item_count{0};

}  // namespace

Pixmap pixmap_from_rgba(std::int32_t width, std::int32_t height, std::span<const std::uint8_t> rgba) {
  Pixmap out{width, height, {}};
  out.argb.reserve(rgba.size());
  // Moves each pixel's alpha to the front: 10 20 30 FF becomes FF 10 20 30. An incomplete group at
  // the end is dropped, so 10 bytes give two pixels. Width and height are passed through, so the
  // caller must supply ones that match the bytes.
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out.argb.insert(out.argb.end(), {rgba[i + 3], rgba[i], rgba[i + 1], rgba[i + 2]});
  }
  return out;
}

// Set-up and post run on the caller's thread, the changes and the exported handlers on the bus
// thread. That split is why the spec needs no lock, and new code that touches it after set-up has
// to go through post.
class StatusNotifierItem::State {
 public:
  State(ItemSpec spec, EventSink events, PresenceSink presence, std::unique_ptr<sdbus::IConnection> connection)
      : loop_(std::make_unique<BusLoop>(std::move(connection))),
        spec_(std::move(spec)),
        events_(std::move(events)),
        presence_(std::move(presence)) {}

  ~State() {
    // The loop stops first, so that no handler or queued task meets a half-destroyed object. The
    // match and the pending call go next because their callbacks hold this; the proxy and the
    // objects follow while the connection in loop_ still exists.
    loop_->stop();
    name_watch_.reset();
    pending_register_.cancel();
    watcher_.reset();
    menu_.reset();
    item_.reset();
  }

  // Set-up on the caller's thread, before the loop runs; throws sdbus::Error.
  void export_objects() {
    auto& connection = loop_->connection();
    auto bus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool watcher_present = false;
    // Asked up front, so that a desktop without a watcher fails here, before a bus name is
    // requested or an item number used up.
    bus->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(kWatcherName))
        .withTimeout(kRegisterTimeout)
        .storeResultsTo(watcher_present);
    if (!watcher_present) throw sdbus::Error(kFailed, fmt::format("no {} on the session bus", kWatcherName));

    // In process 4321 the first item becomes org.kde.StatusNotifierItem-4321-1 and the next ends
    // in -2. The counter only grows, so a number is not given out again after its item has gone.
    bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++item_count);
    connection.requestName(bus_name_);
    export_item();
    export_menu();
    watcher_ = sdbus::createProxy(connection, kWatcherName, kWatcherPath);
    // Listens to the bus daemon, since a watcher that has gone cannot announce it itself; arg0
    // narrows the match to that one name. The returned slot must be kept, as dropping it removes
    // the match.
    name_watch_ = connection.addMatch(
        fmt::format("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='{}'",
                    kWatcherName),
        [this](sdbus::Message& message) { watcher_changed(message); });
  }

  Result<void> run_and_register() {
    auto started = loop_->start("corvane-tray-bus", [this](const std::string& why) {
      kLog.warn("tray: lost the session bus: {}", why);
      set_registered(false);
    });
    if (!started) return started;
    // Shared, because the callback can outlive this call when the wait below gives up. It also
    // keeps the lambdas copyable, which std::function requires and a promise held directly would
    // prevent.
    auto answered = std::make_shared<std::promise<std::string>>();
    auto outcome = answered->get_future();
    loop_->post([this, answered] {
      register_with_watcher([answered](const std::string& error) { answered->set_value(error); });
    });
    // Seven seconds in all: the call itself gives up after 5 s and reports why through the
    // promise, so the 2 s on top matter only when that report does not arrive.
    if (outcome.wait_for(kRegisterTimeout + 2s) != std::future_status::ready) {
      return fail("{} did not answer the registration", kWatcherName);
    }
    if (const std::string error = outcome.get(); !error.empty()) {
      return fail("registering with {}: {}", kWatcherName, error);
    }
    return {};
  }

  void post(std::function<void()> task) { loop_->post(std::move(task)); }

  void change_icon(Pixmap icon) {
    // The new picture is stored before NewIcon goes out, because the signal carries no data and a
    // host has to read IconPixmap to get it.
    if (icon == spec_.icon) return;
    spec_.icon = std::move(icon);
    auto signal = item_->createSignal(kItemInterface, "NewIcon");
    item_->emitSignal(signal);
  }

  void change_menu(std::vector<MenuEntry> menu) {
    // Compared before the swap, while spec_.menu is still what the hosts know. The old entries
    // then live on in before, since the property update further down needs both sides.
    const MenuChange change = menu_change(spec_.menu, menu);
    if (change.empty()) return;
    const std::vector<MenuEntry> before = std::exchange(spec_.menu, std::move(menu));
    if (change.layout) {
      // Raised before the signal, so that a GetLayout made in response returns the number
      // announced: the first layout change sends revision 2. Parent 0 is the root, so the whole
      // tree is to be read again and changed properties need no signal of their own.
      ++revision_;
      auto signal = menu_->createSignal(kMenuInterface, "LayoutUpdated");
      signal << revision_ << std::int32_t{0};
      menu_->emitSignal(signal);
      return;
    }
    UpdatedProperties updated;
    for (const std::int32_t id : change.changed) {
      // Both lookups are dereferenced directly, so each id in change.changed has to exist in the
      // old and the new menu alike. The revision stays as it is on this path, because the layout
      // did not change.
      const auto old_entry = std::ranges::find(before, id, &MenuEntry::id);
      const auto new_entry = std::ranges::find(spec_.menu, id, &MenuEntry::id);
      updated.emplace_back(id, changed_properties(*old_entry, *new_entry));
    }
    auto signal = menu_->createSignal(kMenuInterface, "ItemsPropertiesUpdated");
    signal << updated << RemovedProperties{};
    menu_->emitSignal(signal);
  }

  // Needs no lock on any thread: export_objects writes the name before the bus thread starts, and
  // nothing changes it later.
  const std::string& bus_name() const { return bus_name_; }
  bool registered() const { return registered_.load(); }

 private:
  void export_item() {
    item_ = sdbus::createObject(loop_->connection(), kItemPath);
    auto text = [this](const char* name, std::string ItemSpec::*field) {
      // The getter holds a pointer to the member, not the value, so a read sees spec_ as it is at
      // that moment. Both captures are copies because the enclosing lambda is gone by the time a
      // host calls.
      item_->registerProperty(name).onInterface(kItemInterface).withGetter([this, field] {
        return answer([&] { return spec_.*field; });
      });
    };
    text("Category", &ItemSpec::category);
    text("Id", &ItemSpec::id);
    text("Title", &ItemSpec::title);
    auto fixed_text = [this](const char* name, std::string value) {
      item_->registerProperty(name).onInterface(kItemInterface).withGetter([value] { return value; });
    };
    fixed_text("Status", "Active");
    fixed_text("IconName", "");
    fixed_text("IconThemePath", "");
    fixed_text("OverlayIconName", "");
    fixed_text("AttentionIconName", "");
    item_->registerProperty("WindowId").onInterface(kItemInterface).withGetter([] { return std::int32_t{0}; });
    item_->registerProperty("ItemIsMenu").onInterface(kItemInterface).withGetter([] { return false; });
    item_->registerProperty("Menu").onInterface(kItemInterface).withGetter([] { return sdbus::ObjectPath(kMenuPath); });
    item_->registerProperty("IconPixmap").onInterface(kItemInterface).withGetter([this] {
      return answer([&] { return pixmaps(spec_.icon); });
    });
    item_->registerProperty("OverlayIconPixmap").onInterface(kItemInterface).withGetter([] { return Pixmaps{}; });
    item_->registerProperty("AttentionIconPixmap").onInterface(kItemInterface).withGetter([] { return Pixmaps{}; });
    item_->registerProperty("ToolTip").onInterface(kItemInterface).withGetter([this] {
      // The fields are icon name, icon pictures, title and body; the text travels as the title.
      return answer([&] { return ToolTip(std::string(), Pixmaps{}, spec_.tooltip, std::string()); });
    });

    auto click = [this](const char* name, ItemEvent::Kind kind) {
      // The last field of the event, menu_id, is 0 for clicks on the icon itself. An exception
      // from the sink reaches the host as an error reply through answer.
      item_->registerMethod(name).onInterface(kItemInterface).withInputParamNames("x", "y").implementedAs(
          [this, kind](std::int32_t x, std::int32_t y) { answer([&] { deliver({kind, x, y, 0}); }); });
    };
    click("Activate", ItemEvent::Kind::Activate);
    click("SecondaryActivate", ItemEvent::Kind::SecondaryActivate);
    click("ContextMenu", ItemEvent::Kind::ContextMenu);
    // Accepted and dropped, so that turning the wheel over the icon gets an ordinary reply instead
    // of an unknown-method error.
    item_->registerMethod("Scroll")
        .onInterface(kItemInterface)
        .withInputParamNames("delta", "orientation")
        .implementedAs([](std::int32_t, const std::string&) {});

    for (const char* name : {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"}) {
      item_->registerSignal(name).onInterface(kItemInterface);
    }
    item_->registerSignal("NewStatus").onInterface(kItemInterface).withParameters<std::string>("status");
    // Puts the object on the bus with what was registered above; new properties, methods and
    // signals have to be added before this call.
    item_->finishRegistration();
  }

  void export_menu() {
    menu_ = sdbus::createObject(loop_->connection(), kMenuPath);
    menu_->registerProperty("Version").onInterface(kMenuInterface).withGetter([] { return std::uint32_t{3}; });
    menu_->registerProperty("TextDirection").onInterface(kMenuInterface).withGetter([] { return std::string("ltr"); });
    menu_->registerProperty("Status").onInterface(kMenuInterface).withGetter([] { return std::string("normal"); });
    menu_->registerProperty("IconThemePath").onInterface(kMenuInterface).withGetter([] {
      return std::vector<std::string>{};
    });

    menu_->registerMethod("GetLayout")
        .onInterface(kMenuInterface)
        .withInputParamNames("parentId", "recursionDepth", "propertyNames")
        .withOutputParamNames("revision", "layout")
        .implementedAs([this](std::int32_t parent, std::int32_t depth, const std::vector<std::string>& names) {
          return answer([&] {
            auto layout = menu_layout(spec_.menu, parent, depth, names);
            if (!layout) throw sdbus::Error(kInvalidArgs, fmt::format("no menu entry {}", parent));
            // The revision and the layout in one reply belong together, because change_menu runs
            // on this same thread and cannot step in between.
            return std::tuple<std::uint32_t, MenuLayout>(revision_, std::move(*layout));
          });
        });
    menu_->registerMethod("GetGroupProperties")
        .onInterface(kMenuInterface)
        .withInputParamNames("ids", "propertyNames")
        .withOutputParamNames("properties")
        .implementedAs([this](const std::vector<std::int32_t>& ids, const std::vector<std::string>& names) {
          return answer([&] {
            UpdatedProperties out;
            for (const MenuEntry& entry : spec_.menu) {
              // An empty id list asks for all entries. Unknown ids are left out without an error:
              // asking for 3 and 99 when only 3 exists returns one element. The result follows the
              // menu's order, not the request's.
              if (ids.empty() || std::ranges::find(ids, entry.id) != ids.end()) {
                out.emplace_back(entry.id, menu_properties(entry, names));
              }
            }
            return out;
          });
        });
    menu_->registerMethod("GetProperty")
        .onInterface(kMenuInterface)
        .withInputParamNames("id", "name")
        .withOutputParamNames("value")
        .implementedAs([this](std::int32_t id, const std::string& name) {
          return answer([&] {
            const auto entry = std::ranges::find(spec_.menu, id, &MenuEntry::id);
            if (entry == spec_.menu.end()) throw sdbus::Error(kInvalidArgs, fmt::format("no menu entry {}", id));
            MenuProperties properties = menu_properties(*entry, {name});
            // Only one name was asked for, so the first element is the answer; an empty map has to
            // be refused before begin() is dereferenced.
            if (properties.empty()) throw sdbus::Error(kInvalidArgs, fmt::format("no property {}", name));
            return properties.begin()->second;
          });
        });
    menu_->registerMethod("Event")
        .onInterface(kMenuInterface)
        .withInputParamNames("id", "eventId", "data", "timestamp")
        .implementedAs([this](std::int32_t id, const std::string& event, const sdbus::Variant&, std::uint32_t) {
          answer([&] { menu_event(id, event); });
        });
    menu_->registerMethod("EventGroup")
        .onInterface(kMenuInterface)
        .withInputParamNames("events")
        .withOutputParamNames("idErrors")
        .implementedAs(
            [this](const std::vector<sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>>& events) {
              return answer([&] {
                std::vector<std::int32_t> unknown;
                for (const auto& event : events) {
                  // An unknown id does not stop the batch: events for 5, 99 and 0 with only 5 in
                  // the menu are handled in turn, and the reply is just 99.
                  if (!menu_event(event.get<0>(), event.get<1>())) unknown.push_back(event.get<0>());
                }
                return unknown;
              });
            });
    // Changes are signalled when they are made, so there is nothing left to refresh when a menu is
    // about to open.
    menu_->registerMethod("AboutToShow")
        .onInterface(kMenuInterface)
        .withInputParamNames("id")
        .withOutputParamNames("needUpdate")
        .implementedAs([](std::int32_t) { return false; });
    menu_->registerMethod("AboutToShowGroup")
        .onInterface(kMenuInterface)
        .withInputParamNames("ids")
        .withOutputParamNames("updatesNeeded", "idErrors")
        .implementedAs([this](const std::vector<std::int32_t>& ids) {
          return answer([&] {
            std::vector<std::int32_t> unknown;
            for (const std::int32_t id : ids) {
              // The root, 0, is a valid id without an entry in spec_.menu, so it must not be
              // reported as unknown.
              if (id != 0 && std::ranges::find(spec_.menu, id, &MenuEntry::id) == spec_.menu.end()) {
                unknown.push_back(id);
              }
            }
            return std::tuple<std::vector<std::int32_t>, std::vector<std::int32_t>>(std::vector<std::int32_t>{},
                                                                                   std::move(unknown));
          });
        });

    menu_->registerSignal("ItemsPropertiesUpdated")
        .onInterface(kMenuInterface)
        .withParameters<UpdatedProperties, RemovedProperties>("updatedProps", "removedProps");
    menu_->registerSignal("LayoutUpdated")
        .onInterface(kMenuInterface)
        .withParameters<std::uint32_t, std::int32_t>("revision", "parent");
    menu_->registerSignal("ItemActivationRequested")
        .onInterface(kMenuInterface)
        .withParameters<std::int32_t, std::uint32_t>("id", "timestamp");
    menu_->finishRegistration();
  }

  static Pixmaps pixmaps(const Pixmap& icon) {
    // No picture gives an empty list rather than one entry without pixels.
    if (icon.argb.empty()) return {};
    return {{icon.width, icon.height, icon.argb}};
  }

  // A click on an enabled entry becomes an event; a disabled one cannot be chosen in a
  // menu, so a host that still sends it is ignored. False for an id the menu lacks.
  bool menu_event(std::int32_t id, const std::string& event) {
    const auto entry = std::ranges::find(spec_.menu, id, &MenuEntry::id);
    if (entry == spec_.menu.end()) return id == 0;
    // Any other event on a known entry, and a click on a separator, delivers nothing yet still
    // counts as handled.
    if (event == "clicked" && entry->enabled && !entry->separator) deliver({ItemEvent::Kind::MenuClicked, 0, 0, id});
    return true;
  }

  void deliver(const ItemEvent& event) {
    // The sink is optional. It runs inside the host's method call, whose reply waits until it
    // returns.
    if (events_) events_(event);
  }

  void set_registered(bool now) {
    // The exchange lets only transitions through: starting from false, calls with true, true and
    // false reach the sink as true and false. The flag changes first, so registered() already
    // agrees when the sink runs.
    if (registered_.exchange(now) != now && presence_) presence_(now);
  }

  // Asynchronous, so that this thread keeps answering the hosts' calls meanwhile.
  void register_with_watcher(std::function<void(const std::string& error)> done) {
    auto call = watcher_->createMethodCall(kWatcherName, "RegisterStatusNotifierItem");
    call << bus_name_;
    // Kept in a member so that ~State can cancel the call while this is still valid.
    pending_register_ = watcher_->callMethod(
        call,
        [this, done = std::move(done)](sdbus::MethodReply&, const sdbus::Error* error) {
          // Comes before done, because done releases the thread waiting in run_and_register: by
          // the time start returns an item, the presence sink has already been told.
          if (!error) set_registered(true);
          if (done) done(error ? error_text(*error) : std::string());
        },
        std::chrono::duration_cast<std::chrono::microseconds>(kRegisterTimeout).count());
  }

  // A panel that restarts takes the watcher's name again: register with the new owner.
  void watcher_changed(sdbus::Message& message) {
    std::string name;
    std::string old_owner;
    std::string new_owner;
    // The signal carries three strings in this order; an empty new owner means that the name was
    // given up.
    message >> name >> old_owner >> new_owner;
    if (name != kWatcherName) return;
    if (new_owner.empty()) {
      kLog.info("tray: {} left the session bus", kWatcherName);
      set_registered(false);
      return;
    }
    kLog.info("tray: {} is back; registering again", kWatcherName);
    // When the name passes straight from one owner to another, the sink thus hears false, then
    // true once the new owner has replied. After a departure reported earlier this changes
    // nothing.
    set_registered(false);
    register_with_watcher([](const std::string& error) {
      if (!error.empty()) kLog.warn("tray: registering again with {} failed: {}", kWatcherName, error);
    });
  }

  // Declared first: the connection outlives the objects made on it.
  std::unique_ptr<BusLoop> loop_;
  ItemSpec spec_;  // what the hosts see; the bus thread's alone once the loop runs
  EventSink events_;
  PresenceSink presence_;
  std::string bus_name_;
  std::uint32_t revision_ = 1;
  std::atomic<bool> registered_{false};
  std::unique_ptr<sdbus::IObject> item_;
  std::unique_ptr<sdbus::IObject> menu_;
  std::unique_ptr<sdbus::IProxy> watcher_;
  sdbus::PendingAsyncCall pending_register_;
  sdbus::Slot name_watch_;
};

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::start(ItemSpec spec, EventSink events,
                                                                     PresenceSink presence) {
  std::unique_ptr<sdbus::IConnection> connection;
  try {
    connection = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    return fail("no session bus: {}", error_text(e));
  }
  // From here on an early return drops the only reference, and ~State takes down whatever the
  // set-up had reached.
  auto state = std::make_shared<State>(std::move(spec), std::move(events), std::move(presence), std::move(connection));
  try {
    state->export_objects();
  } catch (const sdbus::Error& e) {
    return fail("{}", error_text(e));
  }
  if (auto registered = state->run_and_register(); !registered) return std::unexpected(std::move(registered.error()));
  return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(state)));
}

StatusNotifierItem::StatusNotifierItem(std::shared_ptr<State> state) : state_(std::move(state)) {}
StatusNotifierItem::~StatusNotifierItem() = default;

void StatusNotifierItem::set_icon(Pixmap icon) {
  // A raw pointer, so that a queued task neither keeps the state alive nor destroys it on the bus
  // thread; ~State stops the loop before it releases what the task would use.
  state_->post([state = state_.get(), icon = std::move(icon)]() mutable { state->change_icon(std::move(icon)); });
}

void StatusNotifierItem::set_menu(std::vector<MenuEntry> menu) {
  state_->post([state = state_.get(), menu = std::move(menu)]() mutable { state->change_menu(std::move(menu)); });
}

const std::string& StatusNotifierItem::bus_name() const { return state_->bus_name(); }
bool StatusNotifierItem::registered() const { return state_->registered(); }

}  // namespace corvane::desktop
