#include "support/x_server.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace corvane::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::map<std::string, std::string> path_only() {
  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  return env;
}

}  // namespace

std::array<int, 3> Image::at(int x, int y) const {
  const std::size_t i =
      (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

ColourPatch find_colour(const Image& image, std::array<int, 3> colour, int from, std::optional<int> to) {
  ColourPatch found;
  for (int y = from; y < to.value_or(image.height); ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (image.at(x, y) != colour) continue;
      ++found.count;
      found.left = std::min(found.left, x);
      found.top = std::min(found.top, y);
      found.right = std::max(found.right, x);
      found.bottom = std::max(found.bottom, y);
    }
  }
  return found;
}

XServer::XServer(int width, int height) : width_(width), height_(height) {
  server_ = std::make_unique<Child>(
      "/usr/bin/Xvfb",
      std::vector<std::string>{"-displayfd", "1", "-screen", "0",
                               std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
                               "-noreset"},
      path_only());
  if (!server_->wait_for_stdout("\n", 20s)) throw std::runtime_error("Xvfb did not start: " + server_->err());
  display_ = ":" + server_->out().substr(0, server_->out().find('\n'));
}

void XServer::kill() {
  if (!server_) return;
  server_->signal(SIGTERM);
  (void)server_->wait(5s);  // killed when it takes longer
  server_.reset();
}

std::map<std::string, std::string> XServer::env(std::map<std::string, std::string> base) const {
  base["DISPLAY"] = display_;
  return base;
}

std::string XServer::x_tool(const std::vector<std::string>& command) const {
  const std::string program = command.front().front() == '/' ? command.front() : "/usr/bin/" + command.front();
  return run(program, std::vector<std::string>(command.begin() + 1, command.end()), env(path_only()), 20s).out;
}

bool XServer::xdotool(const std::vector<std::string>& args) const {
  return run("/usr/bin/xdotool", args, env(path_only()), 20s).code == 0;
}

Image XServer::screenshot(const fs::path& png) const {
  fs::create_directories(png.parent_path());
  const fs::path raw = png.string() + ".rgb";
  const auto shot = run("/usr/bin/import", {"-window", "root", png.string()}, env(path_only()), 20s);
  if (shot.code != 0) throw std::runtime_error("screenshot failed: " + shot.err);
  const auto converted =
      run("/usr/bin/convert", {png.string(), "-depth", "8", "rgb:" + raw.string()}, path_only(), 20s);
  if (converted.code != 0) throw std::runtime_error("screenshot conversion failed: " + converted.err);
  Image image;
  image.width = width_;
  image.height = height_;
  {
    std::ifstream in(raw, std::ios::binary);
    image.rgb.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::remove(raw);
  if (image.rgb.size() != static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 3) {
    throw std::runtime_error("screenshot has an unexpected size");
  }
  return image;
}

std::optional<unsigned long> XServer::find_window(const std::string& name, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    const std::string out = x_tool({"xdotool", "search", "--name", "^" + name + "$"});
    if (!out.empty()) return std::stoul(out);
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

fs::path shot_dir() {
  if (const char* dir = std::getenv("CORVANE_TEST_SHOTS"); dir != nullptr && *dir != '\0') return dir;
#ifdef CORVANE_TEST_SHOTS_DIR
  return CORVANE_TEST_SHOTS_DIR;
#else
  return fs::temp_directory_path() / "corvane-test-shots";
#endif
}

}  // namespace corvane::test
