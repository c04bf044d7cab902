/*
 * Turns a lost X connection into a flag that stays set and a callback, and logs protocol errors
 * instead of letting Xlib's default handler end the process.
 */
#include "desktop/x_errors.hpp"

#include <X11/Xlib.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "base/log.hpp"

namespace corvane::desktop {
namespace {

const log::Target kLog{"corvane::desktop"};

std::atomic<bool> g_lost{false};
std::mutex g_mutex;
std::function<void()> g_on_lost;

int on_protocol_error(Display* display, XErrorEvent* event) {
  char text[160] = {};
  XGetErrorText(display, event->error_code, text, sizeof(text) - 1);
  kLog.warn("X error: {} (request {}.{}, resource 0x{:x})", text, event->request_code, event->minor_code,
            event->resourceid);
  return 0;
}

// Runs first; Xlib then calls the display's exit handler.
int on_io_error(Display* /*display*/) {
  if (!g_lost.exchange(true)) kLog.warn("X connection lost; shutting down");
  return 0;
}

// Returning from here leaves the display marked broken instead of ending the process.
void on_io_exit(Display* /*display*/, void* /*data*/) {
  g_lost.store(true);
  std::function<void()> callback;
  {
    std::lock_guard lock(g_mutex);
    // Taken out under the lock, so that an installed callback runs at most once, and called after
    // the lock is released, so that it may install handlers again without deadlock.
    callback = std::exchange(g_on_lost, nullptr);
  }
  if (callback) callback();
}

}  // namespace

void install_x_error_handlers(_XDisplay* display, std::function<void()> on_lost) {
  {
    std::lock_guard lock(g_mutex);
    g_on_lost = std::move(on_lost);
  }
  XSetErrorHandler(on_protocol_error);
  XSetIOErrorHandler(on_io_error);
  if (display != nullptr) XSetIOErrorExitHandler(display, on_io_exit, nullptr);
}

// Xlib holds one error handler per process, so a library that sets its own displaces this one
// until it is set again.
void keep_x_error_handler() { XSetErrorHandler(on_protocol_error); }

bool x_connection_lost() { return g_lost.load(); }

}  // namespace corvane::desktop
