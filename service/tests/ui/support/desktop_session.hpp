// A desktop of the tests' own: a private X server (Xvfb on a display it chooses itself,
// ended by its PID), the fake settings portal on a private session bus
// (support/session_bus.hpp), screenshots whose pixels a test reads, and the close request a
// window manager would send.
#pragma once

#include <sys/types.h>

#include <array>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace corvane::test {

class XServer {
 public:
  // Starts Xvfb with one 1280 × 1024 screen; throws when it does not come up in 10 s.
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  // Ends the server now (as a crash of the display would).
  void kill();

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct PortalValues {
  std::optional<std::uint32_t> color_scheme;
  std::optional<std::array<double, 3>> accent;
  std::optional<std::uint32_t> contrast;
  int version = 2;  // 1: only the old Read method
};

// The settings portal in /usr/bin/python3 (dbus, gi), on the given bus.
class FakePortal {
 public:
  FakePortal(const std::string& bus_address, const PortalValues& values);
  ~FakePortal();
  // Changes a value as the desktop would, which sends SettingChanged.
  void set_color_scheme(std::uint32_t scheme);
  void set_accent(double red, double green, double blue);

 private:
  std::string bus_address_;
  std::unique_ptr<Child> child_;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  std::array<int, 3> at(int x, int y) const;
};

// A picture of the root window (saved as a PNG at `png` too, for a person to look at).
Image screenshot(const std::string& display, const std::filesystem::path& png);

// Runs an X tool with DISPLAY set; its standard output.
std::string x_tool(const std::string& display, const std::vector<std::string>& command);

// The id of the top-level window with exactly this name, waiting up to `timeout`.
std::optional<unsigned long> find_window(const std::string& display, const std::string& name,
                                         std::chrono::milliseconds timeout);

// What a window manager sends when the user clicks the close button (WM_DELETE_WINDOW);
// xdotool's windowclose destroys the window instead.
void send_close_request(const std::string& display, unsigned long window);

// The folder for artefacts a person looks at (screenshots): $CORVANE_TEST_ARTIFACTS, else
// /tmp/corvane-ui-shots.
std::filesystem::path artifact_dir();

}  // namespace corvane::test
