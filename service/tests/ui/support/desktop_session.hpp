// What the window tests add to a private X server and session bus (support/x_server.hpp,
// support/session_bus.hpp) to make a desktop of them: the fake settings portal on the bus,
// and the close request a window manager would send.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/process.hpp"
#include "support/session_bus.hpp"

namespace corvane::test {

struct PortalValues {
  std::optional<std::uint32_t> color_scheme;
  std::optional<std::array<double, 3>> accent;
  std::optional<std::uint32_t> contrast;
  int version = 2;  // 1: only the old Read method
};

// The settings portal in /usr/bin/python3 (dbus, gi), on the given bus.
class FakePortal {
 public:
  FakePortal(const SessionBus& bus, const PortalValues& values);
  ~FakePortal();
  // Changes a value as the desktop would, which sends SettingChanged.
  void set_color_scheme(std::uint32_t scheme);
  void set_accent(double red, double green, double blue);

 private:
  std::string bus_address_;
  std::unique_ptr<Child> child_;
};

// What a window manager sends when the user clicks the close button (WM_DELETE_WINDOW);
// xdotool's windowclose destroys the window instead.
void send_close_request(const std::string& display, unsigned long window);

}  // namespace corvane::test
