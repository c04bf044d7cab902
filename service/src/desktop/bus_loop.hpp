// The desktop/ folder: the desktop services the window, the tray and the controller use,
// over the session D-Bus (the StatusNotifierItem with its menu in status_notifier, the menu's
// wire form in dbus_menu) and this loop that serves a bus connection.
//
// One named thread that owns a D-Bus connection once it runs: it waits on the connection
// and on a wake-up descriptor, answers what arrives (method calls are answered on it, at
// once), and runs the tasks that other threads post. An sd-bus connection is not safe to use
// from two threads, so after `start` only this thread touches it; set-up happens before.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sdbus-c++/IConnection.h>

#include "base/error.hpp"

namespace corvane::desktop {

class BusLoop {
 public:
  // `on_lost` runs on the loop's thread when the connection fails (the bus went away); the
  // loop then ends.
  explicit BusLoop(std::unique_ptr<sdbus::IConnection> connection);
  ~BusLoop();
  BusLoop(const BusLoop&) = delete;
  BusLoop& operator=(const BusLoop&) = delete;

  // The connection: for set-up before `start`, and for tasks and handlers on the loop.
  sdbus::IConnection& connection() { return *connection_; }

  Result<void> start(std::string thread_name, std::function<void(const std::string& why)> on_lost);
  // Runs `task` on the loop's thread, soon; dropped once the loop has ended. An exception
  // it throws is logged and dropped.
  void post(std::function<void()> task);
  // Ends the loop after the handler or task in flight and joins its thread. Idempotent.
  void stop();
  // Whether the calling thread is the loop's.
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();
  void wake();
  void run_tasks();

  std::unique_ptr<sdbus::IConnection> connection_;
  int wake_fd_ = -1;
  std::function<void(const std::string&)> on_lost_;
  std::atomic<bool> stop_{false};
  std::mutex tasks_mutex_;
  std::vector<std::function<void()>> tasks_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace corvane::desktop
