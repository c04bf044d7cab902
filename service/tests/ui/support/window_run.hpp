// The program in window mode on a private X server, as a person starts it:
// `corvane --no-tray --source sine --no-discovery --no-airplay --port 0` (with `tray`, the
// same without --no-tray), with its own home (or one that an earlier run left its settings
// in) and, when given, a private session bus.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/x_server.hpp"

namespace corvane::test {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class WindowRun {
 public:
  explicit WindowRun(const XServer& x, std::optional<std::string> bus = std::nullopt,
                     std::vector<std::string> extra = {}, bool tray = false,
                     std::shared_ptr<TempHome> home = std::make_shared<TempHome>())
      : x_(x), home_(std::move(home)) {
    std::map<std::string, std::string> env = home_->env();
    if (bus) env["DBUS_SESSION_BUS_ADDRESS"] = *bus;
    start(std::move(env), std::move(extra), tray);
  }
  // In a home of the caller's, which outlives the run (a restart finds its settings), with
  // variables of the test's own over the home's (a PATH with stand-in programs).
  WindowRun(const XServer& x, std::shared_ptr<TempHome> home, const std::map<std::string, std::string>& variables,
            std::vector<std::string> extra = {})
      : x_(x), home_(std::move(home)) {
    std::map<std::string, std::string> env = home_->env();
    for (const auto& [name, value] : variables) env[name] = value;
    start(std::move(env), std::move(extra), false);
  }

  std::filesystem::path log_path() const { return home_->root() / "state/corvane/corvane.log"; }
  std::string log() const { return read_text(log_path()); }
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The window once its first frame has been painted.
  std::optional<unsigned long> window(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    if (!wait_for_log("first GUI frame painting", timeout)) return std::nullopt;
    return x_.find_window("Corvane", timeout);
  }
  Child& child() { return *child_; }
  const std::shared_ptr<TempHome>& home() const { return home_; }

 private:
  void start(std::map<std::string, std::string> env, std::vector<std::string> extra, bool tray) {
    env["DISPLAY"] = x_.display();
    std::vector<std::string> args{"--source", "sine", "--no-discovery", "--no-airplay", "--port", "0"};
    if (!tray) args.insert(args.begin(), "--no-tray");
    args.insert(args.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(CORVANE_BINARY, args, env);
  }

  const XServer& x_;
  std::shared_ptr<TempHome> home_;
  std::unique_ptr<Child> child_;
};

}  // namespace corvane::test
