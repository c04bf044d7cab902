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

extern char** environ;

namespace corvane {
namespace {

std::mutex g_box_mutex;
ErrorBoxFn g_box;

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::filesystem::path dir(std::string(rest.substr(0, colon)));
    if (::access((dir / program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// Runs argv[0] found on PATH, without a shell, and waits for it.
bool run_and_wait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

void desktop_box(std::string_view text) {
  const std::string message(text);
  (void)!::write(2, message.data(), message.size());
  (void)!::write(2, "\n", 1);
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return;
  if (on_path("zenity")) {
    run_and_wait({"zenity", "--error", "--no-markup", "--title=Corvane", "--text=" + message});
  } else if (on_path("kdialog")) {
    run_and_wait({"kdialog", "--title", "Corvane", "--error", message});
  } else if (on_path("xmessage")) {
    run_and_wait({"xmessage", "-title", "Corvane", "-center", "--", message});
  }
}

}  // namespace

void show_error_box(std::string_view text) {
  ErrorBoxFn box;
  {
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

}  // namespace corvane
