/*
 * Runs a private dbus-daemon on a socket in a temporary home and can point the test process at it.
 * The address is fixed once in the constructor, so it stays valid across restart(). use() swaps
 * the process's own session bus variable and the destructor puts the old state back.
 */
#include "support/session_bus.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace corvane::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

SessionBus::SessionBus()
    : socket_((home_.root() / "runtime" / "bus").string()), config_((home_.root() / "bus.conf").string()) {
  // Debian's session.conf would add the machine's service folders: a call to a name nobody
  // owns (the portal in a "no portal" test) could then start a real service.
  std::ofstream(config_) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                            "<busconfig>\n"
                            "  <type>session</type>\n"
                            "  <listen>unix:path="
                         << socket_
                         << "</listen>\n"
                            "  <auth>EXTERNAL</auth>\n"
                            "  <policy context=\"default\">\n"
                            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                            "    <allow eavesdrop=\"true\"/>\n"
                            "    <allow own=\"*\"/>\n"
                            "  </policy>\n"
                            "</busconfig>\n";
  // The stream above was a temporary, closed at the end of its statement, so restart() finds a
  // complete config file.
  address_ = "unix:path=" + socket_;
  restart();
}

SessionBus::~SessionBus() {
  // Without a call to use() the variable was never touched and is left alone. An empty
  // saved_address_ means it was not set before, so it is removed and not set to an empty text.
  if (using_) {
    if (saved_address_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_address_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  daemon_.reset();
}

void SessionBus::restart() {
  // The old daemon must be gone before its socket file is removed and the new one binds the same
  // path.
  daemon_.reset();
  std::error_code ec;
  fs::remove(socket_, ec);  // a daemon that was killed leaves its socket behind
  daemon_ = std::make_unique<Child>(
      "/usr/bin/dbus-daemon", std::vector<std::string>{"--config-file=" + config_, "--nofork", "--print-address=1"},
      home_.env());
  // The daemon prints its address once it listens, so a full line means clients can connect.
  if (!daemon_->wait_for_stdout("\n", 10s)) throw std::runtime_error("dbus-daemon did not start: " + daemon_->err());
}

std::map<std::string, std::string> SessionBus::env() const {
  auto env = home_.env();
  env["DBUS_SESSION_BUS_ADDRESS"] = address_;
  return env;
}

// The opening quote ties the prefix to the start of a name: "org.kde.Status" finds
// org.kde.StatusNotifierWatcher, "StatusNotifier" does not. A failed call prints no names and
// gives false. The reply limit of 2 s lies below the 5 s of run(), so dbus-send gives up by itself
// first.
bool SessionBus::has_name_starting(const std::string& prefix) const {
  const auto listed = run("/usr/bin/dbus-send",
                          {"--session", "--print-reply", "--reply-timeout=2000", "--dest=org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"},
                          env(), 5s);
  // Each name on a line of its own: `string "org.kde.StatusNotifierWatcher"`.
  return listed.out.find("string \"" + prefix) != std::string::npos;
}

void SessionBus::use() {
  // Saves the old value on the first call only; a second call would otherwise save this bus's own
  // address and the destructor would restore that.
  if (!using_) {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_address_ = old;
    using_ = true;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

}  // namespace corvane::test
