// The collapsible "Advanced" card: nine tuning knobs, closed until the user opens it. Rows 1
// to 3 are the audio loop's run-time tunables (stored on every frame, never saved), rows 4
// to 6 AirPlay settings (stored and saved only when they differ from the stored value), rows
// 7 to 9 controller preferences (handed to their setters, which save only on a change).
// While closed the card reads and writes nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "ui/controller.hpp"
#include "ui/look.hpp"

namespace corvane::gui {

// What the card keeps from frame to frame.
struct AdvancedCard {
  bool open = false;  // flipped by the header; closed at every start
  // The AirPlay buffer while its slider is held or its number dragged or typed: saved once
  // the edit ends (a save writes and syncs the file, so a drag makes one write, not one a
  // frame).
  std::optional<std::int64_t> latency_edit;
};

// The ranges the rows' controls show, and what rows 1 to 3 store back. The store keeps
// what the command line allows (drift up to ±10000 ppm, pacing up to 1000 ms, a step up to
// 4096 frames), so that merely showing the card never changes a start-up value.
inline constexpr std::int64_t kDriftShown = 1000, kDriftStored = 10000;
inline constexpr std::int64_t kPaceShownMax = 100, kPaceStoredMax = 1000;
inline constexpr std::int64_t kStepShownMax = 256, kStepStoredMax = 4096;
inline constexpr std::int64_t kLatencyMin = 20, kLatencyMax = 3000;

void advanced_card(const Palette& palette, WindowController& controller, AdvancedCard& card);

}  // namespace corvane::gui
