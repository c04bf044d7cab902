// The real program's window over a settings file of the test's own: a home that keeps its
// settings across runs, with a stand-in xdg-open on PATH that records what it was asked to
// open; a person's clicks; and where the cards are in a screenshot (the light look).
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/x_server.hpp"
#include "ui/support/window_run.hpp"

namespace corvane::test {

// The light palette's colours that mark things.
inline constexpr std::array<int, 3> kLightSurface{255, 255, 255};
// The header's bottom: the cards, banners and popups are below it.
inline constexpr int kBelowHeader = 70;

class SeededHome {
 public:
  explicit SeededHome(const nlohmann::json& settings = nlohmann::json::object()) {
    namespace fs = std::filesystem;
    fs::create_directories(config().parent_path());
    if (!settings.empty()) std::ofstream(config()) << settings.dump(2);
    const fs::path bin = home_->root() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened_path().string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    variables_["PATH"] = bin.string() + ":" + (path != nullptr ? path : "/usr/bin");
  }
  std::filesystem::path config() const { return home_->root() / "config/corvane/config.json"; }
  std::filesystem::path state() const { return home_->root() / "state/corvane"; }
  std::filesystem::path opened_path() const { return home_->root() / "opened.txt"; }
  nlohmann::json settings() const { return nlohmann::json::parse(read_text(config())); }
  // What the stand-in was asked to open, a line a call.
  std::string opened() const { return read_text(opened_path()); }
  std::unique_ptr<WindowRun> start(const XServer& x) {
    std::error_code ec;
    std::filesystem::remove(state() / "corvane.log", ec);  // a restart waits for its own first frame
    return std::make_unique<WindowRun>(x, home_, variables_);
  }

 private:
  std::shared_ptr<TempHome> home_ = std::make_shared<TempHome>();
  std::map<std::string, std::string> variables_;
};

// A person's click; the pointer then leaves the window, so that nothing shows its hover.
inline bool click_at(const XServer& x, int px, int py) {
  using namespace std::chrono_literals;
  if (!x.xdotool({"mousemove", std::to_string(px), std::to_string(py)})) return false;
  std::this_thread::sleep_for(250ms);
  if (!x.xdotool({"click", "1"})) return false;
  std::this_thread::sleep_for(100ms);
  if (!x.xdotool({"mousemove", std::to_string(x.width() - 100), std::to_string(x.height() - 10)})) return false;
  std::this_thread::sleep_for(250ms);
  return true;
}

// The cards below the header, top to bottom: the rows where a card's fill runs down its
// left margin (inside its border and corners, left of its content).
inline std::vector<std::pair<int, int>> card_rows(const Image& image, int window_height = 800) {
  std::vector<std::pair<int, int>> cards;
  bool inside = false;
  for (int y = kBelowHeader; y < window_height; ++y) {
    const bool fill = image.at(26, y) == kLightSurface;
    if (fill && !inside) cards.emplace_back(y, y);
    if (fill) cards.back().second = y;
    inside = fill;
  }
  return cards;
}

// Scrolls the card list to its end, where Advanced, the web UI and the stats are the last
// three cards, and opens Advanced by its header; false when the cards are not found.
inline bool open_advanced(const XServer& x, const std::filesystem::path& shot) {
  using namespace std::chrono_literals;
  if (!x.xdotool({"mousemove", "300", "500"})) return false;
  for (int i = 0; i < 30; ++i) {
    if (!x.xdotool({"click", "5"})) return false;
  }
  if (!x.xdotool({"mousemove", std::to_string(x.width() - 100), std::to_string(x.height() - 10)})) return false;
  std::this_thread::sleep_for(1s);
  const auto cards = card_rows(x.screenshot(shot));
  if (cards.size() < 3) return false;
  const auto advanced = cards[cards.size() - 3];
  // Closed, it is its 32-point header row in the card's margins.
  if (advanced.second - advanced.first < 60 || advanced.second - advanced.first > 64) return false;
  return click_at(x, 100, advanced.first + 16 + 16);
}

}  // namespace corvane::test
