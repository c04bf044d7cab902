/*
 * Joins the controller's callbacks to a desktop status notifier item. `build` reads a `Snapshot`,
 * derives the menu entries and the mark from it and starts the item, whose event callback only
 * queues what it receives; the event thread takes events off the queue and runs the matching
 * action. `refresh` compares a new `Snapshot` with the shown one and passes on the differences.
 * The item's callbacks and the event thread hold a plain pointer to `Parts`, so `~TrayHandle` has
 * to stop both before `Parts` goes.
 */
#include "ui/tray.hpp"

#include <atomic>
#include <thread>
#include <utility>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/thread.hpp"
#include "desktop/status_notifier.hpp"
#include "ui/status_mark.hpp"

namespace corvane::tray {
namespace {

const log::Target kLog{"corvane::tray"};

// Events wait here while an action runs; a host clicking faster than that loses the
// surplus rather than holding up the bus thread.
constexpr std::size_t kEventQueue = 64;

constexpr int kIconSize = 32;

// Made once per process, one per mark.
const desktop::Pixmap& icon_pixmap(StatusMark mark) {
  // Indexed by the numeric value of `StatusMark`, so the order must stay Idle (0), Standby (1),
  // Live (2).
  static const desktop::Pixmap pixmaps[] = {
      desktop::pixmap_from_rgba(kIconSize, kIconSize, mark_picture(StatusMark::Idle, kIconSize)),
      desktop::pixmap_from_rgba(kIconSize, kIconSize, mark_picture(StatusMark::Standby, kIconSize)),
      desktop::pixmap_from_rgba(kIconSize, kIconSize, mark_picture(StatusMark::Live, kIconSize))};
  return pixmaps[static_cast<int>(mark)];
}

// Covers a controller operation that was left unset: the result is then `otherwise` instead of the
// exception an empty `std::function` throws.
template <class T>
T read_or(const std::function<T()>& read, T otherwise) {
  return read ? read() : otherwise;
}

void call(const std::function<void()>& f) {
  if (f) f();
}

Snapshot read_snapshot(const Controller& controller) {
  Snapshot now;
  // The values come from separate calls, so they need not belong to the same instant. If the
  // session ends between this call and the next, `has_session` can be true with no speaker name,
  // which `status_text` allows for.
  now.has_session = read_or(controller.has_session, false);
  if (now.has_session && controller.session_name) now.speaker = controller.session_name();
  now.streaming_enabled = read_or(controller.streaming_enabled, true);
  now.web_ui_enabled = read_or(controller.web_ui_enabled, false);
  now.audio_active = read_or(controller.audio_active, false);
  return now;
}

}  // namespace

struct TrayHandle::Parts {
  Controller controller;
  WindowLink window;
  std::unique_ptr<desktop::StatusNotifierItem> item;
  // Written by the item's presence callback and read through `present()` on another thread, hence
  // atomic.
  std::atomic<bool> present{false};
  // What the icon and the menu show (the window's thread alone).
  Snapshot shown;
  // Kept beside the snapshot because a snapshot can change without altering the menu, as when only
  // `audio_active` flips.
  std::vector<desktop::MenuEntry> shown_entries;
  StatusMark shown_mark = StatusMark::Idle;
  // The sender that the destructor closes to end `run_events`; the item's callback holds its own
  // copy.
  std::optional<Sender<desktop::ItemEvent>> events;
  std::thread event_thread;

  void act(std::int32_t id) const;
  void show_window() const { call(window.show_window); }
  void run_events(Receiver<desktop::ItemEvent> events) const;
};

// Runs on the event thread. It uses only `controller` and `window`, which are not reassigned after
// `build`, and leaves the `shown` fields to the window's thread.
void TrayHandle::Parts::act(std::int32_t id) const {
  // Trims pass a positive number and pads a negative one: "Trim 25 ms" gives 25, "Pad 100 ms"
  // gives -100.
  auto adjust = [this](std::int32_t ms) {
    if (controller.adjust_latency) (void)controller.adjust_latency(ms);
  };
  switch (id) {
    case kSwitchSpeaker:  // speakers are chosen in the window
    case kShowWindow:
      show_window();
      break;
    case kTrim25:
      adjust(25);
      break;
    case kTrim100:
      adjust(100);
      break;
    case kPad25:
      adjust(-25);
      break;
    case kPad100:
      adjust(-100);
      break;
    case kResync:
      if (controller.resync) {
        if (auto result = controller.resync(); !result) kLog.warn("tray resync failed: {}", result.error());
      }
      break;
    case kStreaming: {
      if (!controller.set_streaming) {
        kLog.warn("tray toggle failed: {}", "the streaming switch is not available");
        break;
      }
      // The new state is the opposite of what the controller reports now, not of the tick in the
      // menu. If the menu still shows on but streaming has since gone off, the click turns it on.
      const bool enabled = read_or(controller.streaming_enabled, true);
      if (auto result = controller.set_streaming(!enabled); !result) kLog.warn("tray toggle failed: {}", result.error());
      break;
    }
    case kWebUi: {
      // The entry is disabled while the web UI is off; a click that still arrives does nothing.
      if (!read_or(controller.web_ui_enabled, false) || !controller.web_page || !window.open_web_page) break;
      const auto page = controller.web_page();
      if (!page) {
        kLog.warn("failed to open browser: {:#}", page.error());
      } else if (auto opened = window.open_web_page(*page); !opened) {
        kLog.warn("failed to open browser to {}: {:#}", desktop::web_page_address(*page), opened.error());
      }
      break;
    }
    case kOpenLogFolder:
      if (const auto folder = app_data_dir(); folder && window.open_folder) (void)window.open_folder(*folder);
      break;
    case kQuit:
      kLog.info("tray: quit requested");
      // Shutdown is requested before the window is brought up, so that the frames this causes
      // already find the flag set.
      call(controller.request_shutdown);
      call(window.quit ? window.quit : window.show_window);
      break;
    default:
      break;
  }
}

// Handles one event at a time, in queue order, until `recv` returns nothing once the channel is
// closed. A slow action therefore delays the clicks behind it.
void TrayHandle::Parts::run_events(Receiver<desktop::ItemEvent> events) const {
  while (auto event = events.recv()) {
    switch (event->kind) {
      case desktop::ItemEvent::Kind::MenuClicked:
        act(event->menu_id);
        // The action does not touch the icon or the menu itself. The repaint leads to a frame
        // whose `refresh` rereads the controller and shows the result.
        call(window.request_repaint);
        break;
      case desktop::ItemEvent::Kind::Activate:  // the left-button release on the icon
        show_window();
        call(window.request_repaint);
        break;
      case desktop::ItemEvent::Kind::SecondaryActivate:
      case desktop::ItemEvent::Kind::ContextMenu:  // the host opens the exported menu by itself
        break;
    }
  }
}

// Each lambda holds its own `shared_ptr`, so the adapter lives for as long as any copy of these
// functions does.
Controller controller_for(std::shared_ptr<gui::WindowController> controller) {
  Controller c;
  c.has_session = [controller] { return controller->has_session(); };
  c.session_name = [controller]() -> std::optional<std::string> {
    auto session = controller->session_info();
    if (!session) return std::nullopt;
    return std::move(session->name);
  };
  c.streaming_enabled = [controller] { return controller->streaming_enabled(); };
  c.set_streaming = [controller](bool on) { return controller->set_streaming(on); };
  c.web_ui_enabled = [controller] { return controller->web_ui_enabled(); };
  c.audio_active = [controller] { return controller->audio_active(); };
  c.adjust_latency = [controller](std::int32_t ms) { return controller->adjust_latency(ms); };
  c.resync = [controller] { return controller->resync(); };
  c.web_page = [controller] { return controller->web_page(); };
  c.request_shutdown = [controller] { controller->request_shutdown(); };
  return c;
}

Controller controller_for(std::shared_ptr<App> app) {
  // Starts from the complete set over the window's adapter; the two assignments below must follow
  // it, as they replace entries it has filled in.
  Controller c = controller_for(std::shared_ptr<gui::WindowController>(gui::app_controller(app)));
  // The window hands these to the connect worker; the tray's own thread waits for them, so
  // that a failure is logged with the tray's text.
  c.resync = [app] { return app->resync(); };
  c.set_streaming = [app](bool on) { return app->set_streaming(on); };
  return c;
}

Result<std::unique_ptr<TrayHandle>> build(Controller controller, WindowLink window) {
  auto parts = std::make_unique<TrayHandle::Parts>();
  parts->controller = std::move(controller);
  parts->window = std::move(window);
  // Read before the item starts, so the first icon and menu match the `shown` fields that
  // `refresh` later compares against.
  parts->shown = read_snapshot(parts->controller);
  parts->shown_entries = menu_entries(parts->shown);
  parts->shown_mark = icon_mark(parts->shown);

  auto [sender, receiver] = make_channel<desktop::ItemEvent>(kEventQueue);
  desktop::ItemSpec spec;
  spec.id = "corvane";
  spec.title = "Corvane";
  spec.tooltip = "Corvane";
  spec.icon = icon_pixmap(parts->shown_mark);
  spec.menu = parts->shown_entries;
  // Stays valid after `parts` is moved into the handle, since moving a `unique_ptr` leaves the
  // object where it is.
  TrayHandle::Parts* raw = parts.get();
  auto on_event = [events = sender](const desktop::ItemEvent& event) mutable {
    if (events.try_send(event) == TrySend::Full) kLog.debug("tray: an event was dropped (queue full)");
  };
  // Uses only `present` and `window`, both ready before `start` is called, so it does not depend
  // on `item` having been assigned.
  auto on_presence = [raw](bool present) {
    raw->present.store(present);
    if (raw->window.tray_present) raw->window.tray_present(present);
  };
  auto item = desktop::StatusNotifierItem::start(std::move(spec), std::move(on_event), std::move(on_presence));
  // No event thread exists yet, so `Parts` can simply be destroyed here. With a joinable thread in
  // it, its destruction outside `~TrayHandle` would terminate the program.
  if (!item) return std::unexpected(std::move(item.error()).context("creating the tray icon"));
  parts->item = std::move(*item);
  parts->events = std::move(sender);

  // A thread that cannot start leaves the icon and the menu without actions.
  auto thread = spawn_thread("corvane-tray-events", [raw, events = std::make_shared<Receiver<desktop::ItemEvent>>(
                                                           std::move(receiver))]() mutable {
    // The receiver is moved out of the shared holder, so this body can run only once.
    raw->run_events(std::move(*events));
  });
  if (thread) {
    parts->event_thread = std::move(*thread);
  } else {
    kLog.debug("tray: no event thread: {}", thread.error());
  }
  // The constructor is private and `build` is a friend, which `std::make_unique` is not.
  return std::unique_ptr<TrayHandle>(new TrayHandle(std::move(parts)));
}

std::unique_ptr<TrayHandle> start(Controller controller, WindowLink window) {
  auto tray = build(std::move(controller), std::move(window));
  if (tray) return std::move(*tray);
  kLog.warn("tray icon disabled (build failed): {:#}", tray.error());
  return nullptr;
}

// When audio starts during a session, the snapshots differ but the entries are equal, so only the
// icon is sent, going from Standby to Live. Turning streaming off while audio flows changes both
// the tick and the icon.
void refresh(TrayHandle& handle) {
  TrayHandle::Parts& parts = *handle.parts_;
  Snapshot now = read_snapshot(parts.controller);
  if (now == parts.shown) return;
  std::vector<desktop::MenuEntry> entries = menu_entries(now);
  if (entries != parts.shown_entries) {
    // Must come before the move on the next line, which gives up the contents of `entries`.
    parts.item->set_menu(entries);
    parts.shown_entries = std::move(entries);
  }
  if (const StatusMark mark = icon_mark(now); mark != parts.shown_mark) {
    parts.item->set_icon(icon_pixmap(mark));
    parts.shown_mark = mark;
  }
  parts.shown = std::move(now);
}

bool present(const TrayHandle& handle) { return handle.parts_->present.load(); }

TrayHandle::TrayHandle(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

TrayHandle::~TrayHandle() {
  // The bus thread goes first: no event can arrive after it, and the icon leaves the panel.
  parts_->item.reset();
  // Closing makes `recv` return nothing so that the loop ends; without it the join could wait
  // forever. The thread is not joinable if it failed to start. The handle must not be destroyed
  // from an action, because the event thread would then join itself.
  if (parts_->events) parts_->events->close();
  if (parts_->event_thread.joinable()) parts_->event_thread.join();
}

}  // namespace corvane::tray
