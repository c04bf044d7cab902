/*
 * Runs a dbus-daemon on a socket in a temporary folder, and a Python watcher on that bus.
 * PrivateBus takes the address from the daemon's first output line; env() hands it to children,
 * while use() puts it into this process's environment until the destructor undoes that.
 * FakeWatcher follows its script's output, first for readiness and then for registrations. A child
 * that stays silent does not make either constructor throw, so callers check running() or ready().
 */
#include "support/private_bus.hpp"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace corvane::test {
namespace fs = std::filesystem;

namespace {
constexpr const char* kWatcherScript = CORVANE_TEST_SUPPORT_DIR "/fake_sni_watcher.py";
}

PrivateBus::PrivateBus() {
  // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
  // real path.
  std::string pattern = (fs::temp_directory_path() / "corvane-bus-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  const fs::path config = dir_ / "bus.conf";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the daemon reads it.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:path="
                        << (dir_ / "bus").string()
                        << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  // "--nofork" keeps the daemon in the process started here, whose PID is later killed;
  // "--print-address=1" writes the address to standard output.
  daemon_.emplace("/usr/bin/dbus-daemon",
                  std::vector<std::string>{"--config-file=" + config.string(), "--nofork", "--print-address=1"}, env);
  // On a time-out address_ stays empty, which is what running() tests.
  if (daemon_->wait_for_stdout("\n", std::chrono::seconds(10))) {
    address_ = daemon_->out().substr(0, daemon_->out().find('\n'));
  }
}

PrivateBus::~PrivateBus() {
  if (using_) {
    // A variable that was unset before is removed again, not left as an empty string.
    if (saved_address_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_address_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  daemon_.reset();  // killed by its PID
  // The error code keeps remove_all from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::map<std::string, std::string> PrivateBus::env() const {
  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  env["DBUS_SESSION_BUS_ADDRESS"] = address_;
  return env;
}

void PrivateBus::use() {
  if (!using_) {
    // Saved on the first call only: a second one would take this bus's own address for the
    // previous value.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_address_ = old;
    using_ = true;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

FakeWatcher::FakeWatcher(const PrivateBus& bus) {
  child_.emplace("/usr/bin/python3", std::vector<std::string>{kWatcherScript}, bus.env());
  ready_ = child_->wait_for_stdout("ready\n", std::chrono::seconds(10));
}

std::optional<std::string> FakeWatcher::registration(int n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each pass counts from the start of the output, so asking twice for the same n finds the same
    // line.
    const std::string& out = child_->out();
    std::size_t at = 0;
    int found = 0;
    while ((at = out.find("registered ", at)) != std::string::npos) {
      if (++found == n) {
        const auto end = out.find('\n', at);
        // The line may have come only in part; without its line break the search stops and waits
        // for more.
        if (end != std::string::npos) return out.substr(at, end - at);
        break;
      }
      // Steps over "registered ", 11 characters, to look for the next one.
      at += 11;
    }
    // Checked after the search, so even a zero time-out finds a line already read. Waits last at
    // most 100 ms: 250 ms left means about 100, 100 and 50.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Reads on until a line it does not yet have arrives, or the time is up.
    (void)child_->wait_for_stdout("\x01 never printed", std::min(left, std::chrono::milliseconds(100)));
  }
}

void FakeWatcher::stop() {
  if (!child_) return;
  child_->signal(SIGTERM);
  (void)child_->wait(std::chrono::seconds(10));
  child_.reset();
}

}  // namespace corvane::test
