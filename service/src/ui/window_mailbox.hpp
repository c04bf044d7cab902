// Window commands from other threads. GLFW may be called on the main thread only, so the raise
// request of a second program copy, the tray's thread and the workers post what they want
// here; the frame loop drains the mailbox at the start of each frame. Posting wakes the
// loop (GLFW's empty event, which is safe from any thread) once the window exists.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace corvane::gui {

enum class WindowCommand : std::uint8_t { Show, Hide, Raise, Repaint, Close };

class WindowMailbox {
 public:
  // Any thread. A repeated command waiting in the box is not added twice.
  void post(WindowCommand command);
  void request_repaint() { post(WindowCommand::Repaint); }
  // Main thread: the commands in the order they came.
  std::vector<WindowCommand> drain();

  // Main thread: the wake while the window lives; cleared (under the lock) before the
  // window goes, so that no thread wakes a toolkit that is gone.
  void set_wake(std::function<void()> wake);

 private:
  std::mutex mutex_;
  std::vector<WindowCommand> commands_;
  std::function<void()> wake_;
};

}  // namespace corvane::gui
