// The program as a desktop panel runs it beside the icon: a stand-in
// org.kde.StatusNotifierWatcher on the bus (fake_sni_watcher.py on /usr/bin/python3 with
// dbus and gi), which reads each item's properties before it answers the registration, as
// panels do, and prints "ready" and then "registered {service} sender={name} title={Title}
// menu={Menu}" per item. Ended by its PID.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "support/process.hpp"
#include "support/session_bus.hpp"

namespace corvane::test {

class FakeWatcher {
 public:
  explicit FakeWatcher(const SessionBus& bus);
  bool ready() const { return ready_; }
  // Waits for the n-th registration line (1-based); its text.
  std::optional<std::string> registration(int n, std::chrono::milliseconds timeout);
  // Ends the watcher as a panel that quits (SIGTERM, by its PID) and waits for it.
  void stop();

 private:
  std::optional<Child> child_;
  bool ready_ = false;
};

// The field after `key` in a registration line ("registered " gives the item's service,
// "sender=" its unique name); empty when the line has no such key.
std::string registration_field(const std::string& line, const std::string& key);

}  // namespace corvane::test
