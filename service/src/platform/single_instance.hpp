// One copy per user. The first copy holds an exclusive lock on "instance.lock" in the
// runtime folder for the life of the process; its window serves "raise.sock" beside it,
// where a second copy asks it to come to the front.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/error.hpp"

namespace corvane {

// Takes the instance lock; returns whether another copy already holds it (and logs
// "singleton: another_instance_running={}"). A failure to take the lock for any other
// reason counts as no other copy. The lock is held until the process ends.
bool acquire_single_instance();

// Asks the first copy's window to come to the front, or logs that it is not findable yet.
void raise_existing_window();

// Serves raise requests for the window: `on_raise` runs on the server's own thread for each
// request from a process of the same user. Stops when the object is destroyed.
class RaiseServer {
 public:
  static Result<std::unique_ptr<RaiseServer>> start(std::function<void()> on_raise);
  ~RaiseServer();
  RaiseServer(const RaiseServer&) = delete;
  RaiseServer& operator=(const RaiseServer&) = delete;

 private:
  struct Impl;
  explicit RaiseServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
