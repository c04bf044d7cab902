/*
 * Turns the controller's counters into short texts and lays them out as tiles that wrap to the
 * card's width, and draws the switch for the web page with its address and warning. stats_card
 * gathers one StatsReading per frame, stat_tiles makes the texts from it without touching the
 * toolkit, and the drawing then works on the finished tiles. A tile's size is computed from its
 * texts before it is drawn, because the line break has to be decided first. The web card reads its
 * switch once per frame and passes clicks to the controller, reporting a failed browser start in
 * the status message.
 */
#include "ui/stats_card.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/opener.hpp"
#include "ui/fonts.hpp"
#include "ui/gui_app.hpp"
#include "ui/status.hpp"
#include "ui/widgets.hpp"

namespace corvane::gui {
namespace {

// Space between a tile's edge and its text, horizontal then vertical; tile_size counts it twice
// per axis.
const ImVec2 kTileMargin{12, 8};

// The toolkit measures in the current font, so the font is switched for the measurement and
// restored before returning.
ImVec2 text_size(float size, const std::string& text) {
  ImGui::PushFont(font(size));
  const ImVec2 measured = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  ImGui::PopFont();
  return measured;
}

// Must match what stat_tile draws: the value, the item spacing and the caption below each other,
// inside the margins. With a value 30 wide and a caption 60 wide the tile is 60 + 24 = 84 wide. A
// change to either function needs the same change in the other.
ImVec2 tile_size(const StatTile& tile) {
  const ImVec2 value = text_size(kBodySize, tile.value);
  const ImVec2 caption = text_size(kSmallSize, tile.caption);
  return {std::max(value.x, caption.x) + 2 * kTileMargin.x,
          value.y + ImGui::GetStyle().ItemSpacing.y + caption.y + 2 * kTileMargin.y};
}

void open_web_page(WindowController& controller, const std::string& address) {
  // Only the page built from the advertised IP address is ever opened.
  auto page = controller.web_page();
  // A missing page and a browser that fails to start end up in the same Result, so one message
  // covers both. The address parameter is only text for that message, so that the user can copy it
  // by hand.
  Result<void> opened = page ? desktop::open_web_page(*page) : Result<void>(std::unexpected(std::move(page.error())));
  if (!opened) controller.set_status(fmt::format("Couldn't open the browser: {:#}. URL: {}", opened.error(), address));
}

}  // namespace

// 999 stays "999", 1000 becomes "1.0k", 12345 becomes "12.3k" and 2500000 becomes "2.5M".
std::string compact_count(std::uint64_t count) {
  if (count < 1000) return fmt::format("{}", count);
  if (count < 1'000'000) return fmt::format("{:.1f}k", static_cast<double>(count) / 1000);
  return fmt::format("{:.1f}M", static_cast<double>(count) / 1'000'000);
}

std::string uptime_text(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m {}s", seconds / 60, seconds % 60);
  // The remainder is taken before the division: 3725 s is 1 hour with 125 s left, which is 2 whole
  // minutes, giving "1h 2m".
  return fmt::format("{}h {}m", seconds / 3600, seconds % 3600 / 60);
}

std::vector<StatTile> stat_tiles(const StatsReading& r) {
  std::vector<StatTile> tiles;
  // Uses the same function as the status card, so both show the same rate. It is the average since
  // the start, not the rate of the last second.
  tiles.push_back({fmt::format("{}", packet_rate(r.packets, r.seconds_since_start)), "packets/sec",
                   "10 ms audio packets sent per second from this PC."});
  if (r.listeners == 1) {
    tiles.push_back({"1", "listener", "1 device is currently pulling the audio stream."});
  } else {
    tiles.push_back(
        {fmt::format("{}", r.listeners), "listeners", "Devices currently pulling the audio stream from this PC."});
  }
  // An unknown running time shows as "0s".
  tiles.push_back({uptime_text(r.seconds_since_start.value_or(0)), "uptime",
                   "How long the Corvane service has been running since launch."});
  tiles.push_back({r.packets == 1 ? std::string("1") : compact_count(r.packets), r.packets == 1 ? "packet" : "packets",
                   "Total audio packets sent since launch."});
  // The test is for the presence of statistics, not for a count above zero: a session that reports
  // no resends yet still gets a tile showing 0.
  if (r.resends) {
    const auto [requests, resent] = *r.resends;
    // The tile shows the packets; the number of requests, which can differ, appears only in the
    // tooltip.
    tiles.push_back({compact_count(resent), "resent",
                     fmt::format("Packets the speaker asked to have sent again this session ({} request{}). A number "
                                 "that keeps climbing means the network isn't keeping up with the AirPlay buffer set "
                                 "in Advanced \u2014 raise the buffer if you hear dropouts.",
                                 requests, requests == 1 ? "" : "s")});
  }
  return tiles;
}

void stat_tile(const Palette& p, const StatTile& tile) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 size = tile_size(tile);
  // The background goes first because the draw list paints in order, and the texts must lie on top
  // of it.
  ImGui::GetWindowDrawList()->AddRectFilled(at, ImVec2(at.x + size.x, at.y + size.y), to_u32(p.surface_hover), 4);
  ImGui::SetCursorScreenPos(ImVec2(at.x + kTileMargin.x, at.y + kTileMargin.y));
  ImGui::BeginGroup();
  text_at(kBodySize, p.text, tile.value);
  text_at(kSmallSize, p.text_secondary, tile.caption);
  ImGui::EndGroup();
  // The whole tile is one item, so that hovering anywhere on it shows the tooltip.
  ImGui::SetCursorScreenPos(at);
  // The tooltip belongs to the item submitted last, so nothing may come between this item and the
  // call after it.
  ImGui::Dummy(size);
  hover_tooltip(tile.tooltip);
}

// The reading and the tiles are made before the frame is opened, so the layout inside deals with
// finished texts only.
void stats_card(const Palette& p, GuiApp& window) {
  WindowController& controller = window.controller();
  StatsReading reading;
  reading.packets = controller.packets_sent();
  reading.seconds_since_start = controller.seconds_since_start();
  reading.listeners = controller.listeners();
  reading.resends = controller.resend_stats();
  const std::vector<StatTile> tiles = stat_tiles(reading);
  ImGui::PushID("stats");
  frame(card_style(p), [&] {
    section_title("Stats", p.text);
    // Left to right, wrapping onto further lines where the tiles do not fit.
    const ImVec2 start = ImGui::GetCursorScreenPos();
    // The right edge is fixed before the first tile, since the available width shrinks as the
    // cursor moves.
    const float right = start.x + ImGui::GetContentRegionAvail().x;
    const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
    ImVec2 at = start;
    float line_height = 0;
    float bottom = start.y;
    for (const StatTile& tile : tiles) {
      const ImVec2 size = tile_size(tile);
      // The first test keeps a tile at the start of a line where it is, even if it is wider than
      // the card; otherwise an empty line would precede it. In a card 300 wide with tiles of 100
      // and a spacing of 8, the third would end at 316 and goes to the next line.
      if (at.x > start.x && at.x + size.x > right) {
        at = ImVec2(start.x, at.y + line_height + spacing.y);
        line_height = 0;
      }
      ImGui::SetCursorScreenPos(at);
      stat_tile(p, tile);
      at.x += size.x + spacing.x;
      // The tallest tile sets the height of its line, so tiles of different heights do not overlap
      // the line below.
      line_height = std::max(line_height, size.y);
      bottom = std::max(bottom, at.y + size.y);
    }
    ImGui::SetCursorScreenPos(start);
    // The tiles were placed by moving the cursor by hand. This item claims the whole area from the
    // first line to the lowest tile, so that what follows starts below it.
    ImGui::Dummy(ImVec2(1, bottom - start.y));
  });
  ImGui::PopID();
}

void web_ui_card(const Palette& p, GuiApp& window) {
  WindowController& controller = window.controller();
  // Read once: a click shows from the next frame on. The privacy flag matters only while
  // the page is served.
  const bool on = controller.web_ui_enabled();
  const bool privacy = on && controller.privacy_mode();
  // One copy serves the tooltip, the error message and the line of text, so they agree within a
  // frame.
  const std::string address = controller.web_address();
  ImGui::PushID("web_ui");
  section_title("Web UI", p.text);
  text_wrapped_colored(p.text_secondary,
                       "Browser-based control panel + JSON API. Lets you switch speakers, adjust latency, and read "
                       "stats from another device on your LAN (e.g. your phone).");
  space(12);
  // Exactly one of the two sets of buttons is drawn, chosen by the value read above; the switch
  // itself goes through the controller.
  if (on) {
    if (outline_button(p.border_strong, p.accent, "Open in browser", 150)) open_web_page(controller, address);
    hover_tooltip(fmt::format("Open {} in your default browser", address));
    ImGui::SameLine();
    if (secondary_button(p, "Disable web UI", 140)) controller.set_web_ui(false);
    hover_tooltip("Stop serving the web UI");
  } else {
    if (secondary_button(p, "Enable web UI", 140)) controller.set_web_ui(true);
    hover_tooltip("Turn on the web control panel. The audio stream stays available either way.");
  }
  if (on && privacy) {
    space(8);
    text_wrapped_colored(p.warning,
                         "\u26A0  Privacy mode is on, but anyone on your network who can open this web UI can switch "
                         "the stream to another device \u2014 which defeats it. Turn one of the two off.");
  }
  if (on) {
    space(8);
    ImGui::PushFont(monospace_font());
    text_colored(p.text_muted, address);
    ImGui::PopFont();
  }
  ImGui::PopID();
}

}  // namespace corvane::gui
