// The Latency card: how much of a requested trim or pad is still under way, the four fixed
// steps (each adds to the controller's pending count, which the audio loop works off), and
// Resync speaker while a session exists.
#pragma once

#include <cstdint>
#include <string>

#include "ui/look.hpp"

namespace corvane::gui {

class GuiApp;

// The adjustment indicator: "In sync" (muted), or "Trimming {} ms…" / "Padding {} ms…"
// (warning) with the pending frames in whole milliseconds, truncated toward zero.
struct LatencyIndicator {
  std::string text;
  bool pending = false;
};
LatencyIndicator latency_indicator(std::int64_t pending_frames);

// The card body (the caller draws the card frame).
void latency_card(const Palette& palette, GuiApp& window);

}  // namespace corvane::gui
