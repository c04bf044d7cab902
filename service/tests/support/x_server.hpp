// An X server of the test's own: Xvfb on a display number it picks itself (-displayfd),
// ended by its PID; screenshots whose pixels a test reads (the PNG kept for a person to look
// at), the X tools (xdotool, xwininfo, xprop) on its display, and a window looked up by name.
// There is no window manager on it.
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

// A screenshot: RGB bytes, rows from the top.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  std::array<int, 3> at(int x, int y) const;
};

// Where the pixels of one colour are in a screenshot: how many, and their bounding box.
struct ColourPatch {
  int count = 0;
  int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
  int centre_x() const { return (left + right) / 2; }
  int centre_y() const { return (top + bottom) / 2; }
};
// Between the rows `from` and `to` (none: to the bottom).
ColourPatch find_colour(const Image& image, std::array<int, 3> colour, int from = 0,
                        std::optional<int> to = std::nullopt);

class XServer {
 public:
  // One screen of this size; throws when the server does not come up within 20 s.
  explicit XServer(int width = 1280, int height = 1024);
  // Ends the server with SIGTERM, so that it removes its lock file and socket.
  ~XServer() { kill(); }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  pid_t pid() const { return server_ ? server_->pid() : -1; }
  int width() const { return width_; }
  int height() const { return height_; }
  // Ends the server now (by its PID), as a crash of the display would.
  void kill();

  // Adds DISPLAY to an environment.
  std::map<std::string, std::string> env(std::map<std::string, std::string> base) const;
  // The whole screen, saved at `png` too; throws when the capture fails.
  Image screenshot(const std::filesystem::path& png) const;
  // Runs an X tool (a program in /usr/bin, or an absolute path) on this display; its
  // standard output.
  std::string x_tool(const std::vector<std::string>& command) const;
  // Runs xdotool with these arguments on this display; true when it succeeded.
  bool xdotool(const std::vector<std::string>& args) const;
  // The id of the top-level window with exactly this name, waiting up to `timeout`.
  std::optional<unsigned long> find_window(const std::string& name, std::chrono::milliseconds timeout) const;

 private:
  int width_;
  int height_;
  std::unique_ptr<Child> server_;
  std::string display_;
};

// Where the tests keep their screenshots for a person to look at: $CORVANE_TEST_SHOTS, else
// the build tree's own folder (so that two checkouts never write into one).
std::filesystem::path shot_dir();

}  // namespace corvane::test
