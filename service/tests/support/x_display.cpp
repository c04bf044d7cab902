#include "support/x_display.hpp"

#include <fstream>
#include <iterator>

namespace corvane::test {

XDisplay::XDisplay(int width, int height) : width_(width), height_(height) {
  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  server_.emplace("/usr/bin/Xvfb",
                  std::vector<std::string>{"-displayfd", "1", "-screen", "0",
                                           std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten",
                                           "tcp", "-noreset"},
                  env);
  if (server_->wait_for_stdout("\n", std::chrono::seconds(20))) {
    display_ = ":" + server_->out().substr(0, server_->out().find('\n'));
  }
}

std::map<std::string, std::string> XDisplay::env(std::map<std::string, std::string> base) const {
  base["DISPLAY"] = display_;
  return base;
}

std::vector<std::uint8_t> XDisplay::screenshot(const std::filesystem::path& png) const {
  std::map<std::string, std::string> base;
  if (const char* path = std::getenv("PATH")) base["PATH"] = path;
  const auto shot = run("/usr/bin/import", {"-display", display_, "-window", "root", png.string()}, env(base));
  if (shot.code != 0) return {};
  const std::filesystem::path raw = png.string() + ".rgb";
  const auto converted = run("/usr/bin/convert", {png.string(), "-depth", "8", "rgb:" + raw.string()}, base);
  if (converted.code != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  std::vector<std::uint8_t> pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(raw);
  return pixels;
}

bool XDisplay::xdotool(const std::vector<std::string>& args) const {
  std::map<std::string, std::string> base;
  if (const char* path = std::getenv("PATH")) base["PATH"] = path;
  return run("/usr/bin/xdotool", args, env(base)).code == 0;
}

}  // namespace corvane::test
