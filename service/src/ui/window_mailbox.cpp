/*
 * Commands queue up under one mutex, which also covers the wake callback; the callback runs with
 * that lock held, so it must not call into the mailbox.
 */
#include "ui/window_mailbox.hpp"

#include <algorithm>
#include <utility>

namespace corvane::gui {

void WindowMailbox::post(WindowCommand command) {
  std::lock_guard lock(mutex_);
  if (std::find(commands_.begin(), commands_.end(), command) == commands_.end()) commands_.push_back(command);
  // A dropped repeat still wakes the loop.
  if (wake_) wake_();
}

std::vector<WindowCommand> WindowMailbox::drain() {
  std::lock_guard lock(mutex_);
  return std::exchange(commands_, {});
}

void WindowMailbox::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

}  // namespace corvane::gui
