// A session bus of the test's own: a dbus-daemon on a socket file in a private folder,
// without service activation (nothing on the machine is started by a call), allowing
// monitors; killed by its PID at the end. `use()` points this process's
// DBUS_SESSION_BUS_ADDRESS at it until the object goes (the previous value comes back).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/process.hpp"

namespace corvane::test {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool running() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  // An environment for a child on this bus (PATH kept).
  std::map<std::string, std::string> env() const;
  // This process's session bus is this one from now on.
  void use();
  // Ends the daemon now (by its PID), as when the desktop session goes.
  void kill() { daemon_.reset(); }

 private:
  std::filesystem::path dir_;
  std::optional<Child> daemon_;
  std::string address_;
  std::optional<std::string> saved_address_;
  bool using_ = false;
};

// The program as a desktop panel runs it beside the icon: a stand-in
// org.kde.StatusNotifierWatcher on the bus (/usr/bin/python3 with dbus and gi), which reads
// each item's properties before it answers the registration, as panels do, and prints
// "ready" and then "registered {service} sender={name} title={Title} menu={Menu}" per item.
class FakeWatcher {
 public:
  explicit FakeWatcher(const PrivateBus& bus);
  bool ready() const { return ready_; }
  // Waits for the n-th registration line (1-based); its text.
  std::optional<std::string> registration(int n, std::chrono::milliseconds timeout);
  // Ends the watcher as a panel that quits (SIGTERM, by its PID) and waits for it.
  void stop();

 private:
  std::optional<Child> child_;
  bool ready_ = false;
};

}  // namespace corvane::test
