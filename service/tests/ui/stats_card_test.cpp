// The Stats and Web UI cards: the tiles' compact numbers, uptimes, captions and tooltips, the
// resent tile only for AirPlay sessions, and the web UI switch as a person meets it: the
// program's own HTTP server answering the page or the disabled answer, the address from the
// bound port, the privacy warning with both on, and the browser started on exactly that
// address (a stand-in xdg-open on PATH records it).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "http/http_server.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "ui/stats_card.hpp"
#include "ui/support/drawn_window.hpp"

namespace corvane::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DrawnWindow;
using test::Rgb;

TEST(StatsCardRules, CompactCountsAndUptimes) {
  for (const auto& [count, text] : std::vector<std::pair<std::uint64_t, const char*>>{
           {0, "0"}, {1, "1"}, {999, "999"}, {1000, "1.0k"}, {123456, "123.5k"}, {999'949, "999.9k"},
           {2'500'000, "2.5M"}}) {
    EXPECT_EQ(compact_count(count), text) << count;
  }
  for (const auto& [seconds, text] : std::vector<std::pair<std::uint64_t, const char*>>{
           {0, "0s"}, {59, "59s"}, {60, "1m 0s"}, {61, "1m 1s"}, {3599, "59m 59s"}, {3661, "1h 1m"},
           {90061, "25h 1m"}}) {
    EXPECT_EQ(uptime_text(seconds), text) << seconds;
  }
}

TEST(StatsCardRules, TilesTheirCaptionsAndTheResentTileOnlyWithResends) {
  // No session (or a UPnP one): four tiles; nothing sent yet counts "packets".
  auto tiles = stat_tiles({.packets = 0, .seconds_since_start = 0, .listeners = 0, .resends = std::nullopt});
  ASSERT_EQ(tiles.size(), 4u);
  EXPECT_EQ(tiles[0].value, "0");
  EXPECT_EQ(tiles[0].caption, "packets/sec");
  EXPECT_EQ(tiles[1].value, "0");
  EXPECT_EQ(tiles[1].caption, "listeners");
  EXPECT_EQ(tiles[1].tooltip, "Devices currently pulling the audio stream from this PC.");
  EXPECT_EQ(tiles[2].value, "0s");
  EXPECT_EQ(tiles[3].value, "0");
  EXPECT_EQ(tiles[3].caption, "packets");

  tiles = stat_tiles({.packets = 1, .seconds_since_start = 61, .listeners = 1, .resends = std::pair{1u, 3u}});
  ASSERT_EQ(tiles.size(), 5u);
  EXPECT_EQ(tiles[0].value, "0");  // 1 packet in 61 s
  EXPECT_EQ(tiles[1].caption, "listener");
  EXPECT_EQ(tiles[1].tooltip, "1 device is currently pulling the audio stream.");
  EXPECT_EQ(tiles[2].value, "1m 1s");
  EXPECT_EQ(tiles[3].value, "1");
  EXPECT_EQ(tiles[3].caption, "packet");
  EXPECT_EQ(tiles[4].value, "3");
  EXPECT_EQ(tiles[4].caption, "resent");
  EXPECT_TRUE(tiles[4].tooltip.starts_with("Packets the speaker asked to have sent again this session (1 request). "))
      << tiles[4].tooltip;

  // An uptime that cannot be told counts 0 (and the rate's divisor 1).
  tiles = stat_tiles({.packets = 2'500'000, .seconds_since_start = std::nullopt, .listeners = 2,
                      .resends = std::pair{2u, 1500u}});
  EXPECT_EQ(tiles[0].value, "2500000");
  EXPECT_EQ(tiles[2].value, "0s");
  EXPECT_EQ(tiles[3].value, "2.5M");
  EXPECT_EQ(tiles[4].value, "1.5k");
  EXPECT_NE(tiles[4].tooltip.find("(2 requests)"), std::string::npos);
}

class StatsCard : public DrawnWindow {
 protected:
  // Down to the last card, the pointer then parked over the header, where it hovers nothing.
  void scroll_to_the_end() {
    for (int i = 0; i < 3; ++i) {
      x_.x_tool({"xdotool", "mousemove", "300", "400", "click", "--repeat", "8", "5"});
      settle();
    }
    move_to(300, 20);
  }
  // How many tiles stand in the lower part of the window: the runs of the tiles' fill on
  // the line that has the most of it (their top margin, which no text crosses).
  static int tiles_in_a_row(const corvane::test::Image& image, Rgb fill) {
    int best_fill = 0;
    int best_runs = 0;
    for (int y = 500; y < 800; ++y) {
      int runs = 0;
      int filled = 0;
      int length = 0;
      for (int x = 0; x <= 720; ++x) {
        if (x < 720 && image.at(x, y) == fill) {
          ++length;
          ++filled;
        } else {
          runs += length >= 20 ? 1 : 0;
          length = 0;
        }
      }
      if (filled > best_fill) {
        best_fill = filled;
        best_runs = runs;
      }
    }
    return best_runs;
  }
};

const Rgb kLightTileFill{243, 246, 248};
const Rgb kDarkTileFill{35, 43, 59};

TEST_F(StatsCard, AnAirPlaySessionHasTheResentTile) {
  open(2);
  controller_->session = SessionView{"Lab AirPlay 1", "192.0.2.21"};
  controller_->packets = 123456;
  controller_->seconds = 3661;
  controller_->listener_count = 1;
  controller_->resends = std::pair{1u, 3u};
  frames(2);
  scroll_to_the_end();
  EXPECT_EQ(tiles_in_a_row(shot("stats-airplay-light"), kLightTileFill), 5);
  portal_->set_color_scheme(1);
  settle();
  EXPECT_EQ(tiles_in_a_row(shot("stats-airplay-dark"), kDarkTileFill), 5);
}

// The controller's own figures with a UPnP session: no resent tile.
TEST_F(StatsCard, AUpnpSessionHasNoResentTile) {
  test::RendererSession kitchen("127.0.0.62");
  ASSERT_TRUE(kitchen.selected);
  kitchen.app->packets_sent.store(999);
  open(2, nullptr, app_controller(kitchen.app));
  frames(2);
  scroll_to_the_end();
  EXPECT_EQ(tiles_in_a_row(shot("stats-upnp-light"), kLightTileFill), 4);
}

// The program's HTTP server on loopback, reading the controller's flag on every request.
class WebUiCard : public StatsCard {
 protected:
  void SetUp() override {
    app_ = App::create(test::loopback_app_config());
    http_server::HttpServerConfig config;
    config.bind_addr = app_->config().bind;
    config.broadcaster = app_->broadcaster;
    config.web_enabled = app_->web_ui_enabled;
    config.advertise_host = app_->config().advertise_ip;
    auto port = http_server::start(config);
    ASSERT_TRUE(port) << port.error().chain();
    port_ = *port;
    app_->set_http_port(port_);
    open(2, nullptr, app_controller(app_));
    frames(2);
    scroll_to_the_end();
  }
  int get_page() { return corvane::test::round_trip(port_, corvane::test::make_request("GET", "/", port_)).status; }
  bool press(const char* button) { return click("##cards", {"web_ui", button}); }
  // Warm pixels (the warning's colour and its blends) in the card, below its buttons.
  int warning_pixels(const corvane::test::Image& image) {
    const auto buttons = item_rect("##cards", {"web_ui", "Open in browser"});
    if (!buttons) return -1;
    int warm = 0;
    for (int y = static_cast<int>(buttons->Max.y); y < std::min(800, static_cast<int>(buttons->Max.y) + 80); ++y) {
      for (int x = 0; x < 700; ++x) {
        const Rgb pixel = image.at(x, y);
        warm += pixel[0] - pixel[2] > 50 && pixel[0] < 235 ? 1 : 0;
      }
    }
    return warm;
  }

  std::shared_ptr<App> app_;
  std::uint16_t port_ = 0;
};

TEST_F(WebUiCard, TheSwitchServesThePageOrTheDisabledAnswerAndShowsTheAddress) {
  corvane::test::LogCapture log(log::Level::Info);
  EXPECT_EQ(get_page(), 404);
  shot("web-ui-off-light");
  EXPECT_FALSE(item_rect("##cards", {"web_ui", "Open in browser"}));
  ASSERT_TRUE(press("Enable web UI"));
  EXPECT_EQ(get_page(), 200);
  EXPECT_EQ(app_controller(app_)->web_address(), fmt::format("http://127.0.0.1:{}/", port_));
  const auto on = shot("web-ui-on-light");
  EXPECT_EQ(warning_pixels(on), 0);

  // Privacy mode on as well: the warning that the two defeat each other.
  app_->set_privacy_mode(true);
  settle();
  EXPECT_GT(warning_pixels(shot("web-ui-privacy-warning-light")), 100);
  portal_->set_color_scheme(1);
  settle();
  shot("web-ui-privacy-warning-dark");

  ASSERT_TRUE(press("Disable web UI"));
  EXPECT_EQ(get_page(), 404);
  EXPECT_EQ(log.count("INFO  corvane::app] web UI: enabled"), 1) << log.text();
  EXPECT_EQ(log.count("INFO  corvane::app] web UI: disabled"), 1) << log.text();
}

TEST_F(WebUiCard, OpenInBrowserStartsTheBrowserOnThatAddressOrSaysWhyNot) {
  ASSERT_TRUE(press("Enable web UI"));
  const fs::path bin = fs::temp_directory_path() / fmt::format("corvane-web-ui-{}", ::getpid());
  fs::create_directories(bin);
  const fs::path record = bin / "opened.txt";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record.string() + ".part\"\nmv \"" +
                                         record.string() + ".part\" \"" + record.string() + "\"\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
  ASSERT_TRUE(press("Open in browser"));
  for (int i = 0; i < 50 && !fs::exists(record); ++i) std::this_thread::sleep_for(50ms);
  std::stringstream opened;
  opened << std::ifstream(record).rdbuf();
  EXPECT_EQ(opened.str(), fmt::format("http://127.0.0.1:{}/\n", port_));
  EXPECT_EQ(app_->status_message(), std::nullopt);

  // No opener at all: the address stays on show, and the status line says so.
  ::setenv("PATH", "/nonexistent", 1);
  ASSERT_TRUE(press("Open in browser"));
  ::setenv("PATH", saved_path.c_str(), 1);
  EXPECT_EQ(app_->status_message(),
            fmt::format("Couldn't open the browser: starting xdg-open: not found on PATH. URL: http://127.0.0.1:{}/",
                        port_));
  fs::remove_all(bin);
}

}  // namespace
}  // namespace corvane::gui
