/*
 * Shows an error text on standard error and, where a desktop and a dialog program are found, in a
 * dialog, then waits for that program to end. show_error_box calls the installed replacement if
 * there is one and otherwise starts the dialog with posix_spawn. PreparedErrorBox does its lookup
 * and allocation in the constructor, which leaves show with only system calls on stored data.
 */
#include "platform/message_box.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/paths.hpp"

extern char** environ;

namespace corvane {
namespace {

std::mutex g_box_mutex;
ErrorBoxFn g_box;

// The dialog program's arguments for `message` (an absolute path first), or none without a
// desktop or a dialog program.
std::vector<std::string> dialog_command(const std::string& message) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return {};
  if (auto zenity = find_on_path("zenity"); !zenity.empty()) {
    // Joining the text to its option with "=" keeps a message that starts with a dash from being
    // read as another option.
    return {zenity, "--error", "--no-markup", "--title=Corvane", "--text=" + message};
  }
  if (auto kdialog = find_on_path("kdialog"); !kdialog.empty()) return {kdialog, "--title", "Corvane", "--error", message};
  if (auto xmessage = find_on_path("xmessage"); !xmessage.empty()) {
    return {xmessage, "-title", "Corvane", "-center", "--", message};
  }
  return {};
}

// Runs the program, without a shell, and waits for it.
void run_and_wait(const std::vector<std::string>& args) {
  // These pointers refer into the strings of `args`, which must outlive the spawn; the closing
  // null ends the list.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
  int status = 0;
  // A signal can interrupt the wait, so EINTR retries; giving up there would return with the
  // dialog still open and its process not reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void desktop_box(std::string_view text) {
  const std::string message(text);
  (void)!::write(2, message.data(), message.size());
  (void)!::write(2, "\n", 1);
  if (auto command = dialog_command(message); !command.empty()) run_and_wait(command);
}

}  // namespace

void show_error_box(std::string_view text) {
  ErrorBoxFn box;
  {
    // The function is copied under the lock and called after its release, so a box that itself
    // calls set_error_box does not deadlock.
    std::lock_guard lock(g_box_mutex);
    box = g_box;
  }
  if (box) {
    box(text);
  } else {
    desktop_box(text);
  }
}

ErrorBoxFn set_error_box(ErrorBoxFn box) {
  std::lock_guard lock(g_box_mutex);
  std::swap(g_box, box);
  return box;
}

PreparedErrorBox::PreparedErrorBox(std::string text) {
  args_ = dialog_command(text);
  text_ = std::move(text) + "\n";
  // args_ must be complete by now: argv_ points into its strings, and growing the vector later
  // could leave those pointers dangling. For the same reason the object is not copyable.
  for (auto& a : args_) argv_.push_back(a.data());
  if (!argv_.empty()) argv_.push_back(nullptr);
}

void PreparedErrorBox::show() const noexcept {
  (void)!::write(2, text_.data(), text_.size());
  if (argv_.empty()) return;
  // vfork and execve: no allocation or lock in this process (fork would take malloc's).
  const pid_t pid = ::vfork();
  // The child borrows this process's memory until it execs or exits, so it does nothing else.
  // _exit skips the exit handlers and stream flushing that belong to the parent.
  if (pid == 0) {
    ::execve(argv_[0], argv_.data(), environ);
    ::_exit(127);
  }
  if (pid < 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace corvane
