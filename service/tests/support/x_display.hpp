// An X server of the test's own: Xvfb on a display number it picks itself (-displayfd),
// killed by its PID at the end; with screenshots of the whole screen and xdotool input.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace corvane::test {

class XDisplay {
 public:
  XDisplay(int width, int height);
  bool running() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"
  // Adds DISPLAY to an environment.
  std::map<std::string, std::string> env(std::map<std::string, std::string> base) const;
  // The screen as a PNG file, and its pixels as RGB bytes (rows from the top); empty when
  // the capture failed.
  std::vector<std::uint8_t> screenshot(const std::filesystem::path& png) const;
  // Runs xdotool with these arguments on this display; true when it succeeded.
  bool xdotool(const std::vector<std::string>& args) const;

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_;
  int height_;
  std::optional<Child> server_;
  std::string display_;
};

}  // namespace corvane::test
