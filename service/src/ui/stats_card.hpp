// The Stats card (five small tiles: packet rate, listeners, uptime, packets sent and, for
// AirPlay sessions, packets resent) and the Web UI card (the web page and JSON API on and
// off, its address, and the warning when it would defeat privacy mode). The texts are
// plain functions of what the controller reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/look.hpp"

namespace corvane::gui {

class GuiApp;

// Below 1000 the number; below a million "{:.1f}k" of thousands; else "{:.1f}M" of millions.
std::string compact_count(std::uint64_t count);
// "59s", "1m 1s", "1h 1m" (seconds dropped from an hour on).
std::string uptime_text(std::uint64_t seconds);

struct StatTile {
  std::string value;
  std::string caption;
  std::string tooltip;
};
struct StatsReading {
  std::uint64_t packets = 0;
  std::optional<std::uint64_t> seconds_since_start;  // none: cannot be computed
  std::size_t listeners = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> resends;  // (requests, resent)
};
// The tiles in their order; the resent tile only with resend statistics.
std::vector<StatTile> stat_tiles(const StatsReading& reading);

// One tile at the cursor: the value over its caption, the tooltip anywhere on it.
void stat_tile(const Palette& palette, const StatTile& tile);
// The whole Stats card, frame included.
void stats_card(const Palette& palette, GuiApp& window);
// The Web UI card body (the caller draws the card frame).
void web_ui_card(const Palette& palette, GuiApp& window);

}  // namespace corvane::gui
