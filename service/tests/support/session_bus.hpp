// A session bus of the test's own: a dbus-daemon on a socket file in a private home, with no
// service activation (no call starts anything installed on the machine) and monitors
// allowed; ended by its PID. Its address is the socket alone, as a desktop session sets it,
// so that it stays the same when the daemon is restarted.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/process.hpp"

namespace corvane::test {

class SessionBus {
 public:
  // Throws when the daemon does not come up within 10 s.
  SessionBus();
  // Ends the daemon; when `use()` was called, this process's bus address is put back.
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool running() const { return daemon_ != nullptr; }
  const std::string& address() const { return address_; }
  // The environment of a client of this bus: PATH, the private home's folders and
  // DBUS_SESSION_BUS_ADDRESS.
  std::map<std::string, std::string> env() const;
  // This process's session bus is this one until the object goes.
  void use();
  // Ends the daemon now (by its PID), as when the desktop session goes: its clients see the
  // bus go away.
  void stop() { daemon_.reset(); }
  // A new daemon at the same address.
  void restart();
  // Whether a name that begins with `prefix` is on the bus now (asked with dbus-send).
  bool has_name_starting(const std::string& prefix) const;

  const TempHome& home() const { return home_; }

 private:
  TempHome home_;
  std::string socket_;
  std::string config_;
  std::unique_ptr<Child> daemon_;
  std::string address_;
  std::optional<std::string> saved_address_;
  bool using_ = false;
};

}  // namespace corvane::test
