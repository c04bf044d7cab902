// The Speakers card: every speaker the program found, the active one marked, a click that
// connects (or asks for the AirPlay password first), Rescan and the scan's progress, Forget
// saved with the two reconnect preferences of the remembered speaker, help while nothing
// is found, and the volume slider while a session exists. Everything is read from the
// controller each frame; the rules of what shows are plain functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/controller.hpp"
#include "ui/look.hpp"

namespace corvane::gui {

class GuiApp;

// A row's identity for the toolkit, from its speaker id (never from the text it shows), so
// that hover and focus stay on the same speaker when the list changes order. The id comes
// from the network: it is hashed as plain bytes, since the toolkit's own hashing of a text
// id starts afresh at "###", which would give two speakers whose ids share such a tail one
// identity.
int row_identity(std::string_view speaker_id);

// The scan line: "Scanning…" while a rescan runs; from 0 to 4 s after the last one ended,
// what it found; otherwise nothing.
std::optional<std::string> scan_line(const ScanState& scan, std::uint64_t now_unix);

// An empty list in the program's first 10 s (or at an age that cannot be told) is still
// being searched for; after that the card explains what may be wrong.
bool still_searching(std::optional<std::uint64_t> seconds_since_start);

// The widest a row's label may be: the row less 34 on the left, 18 on the right and 120 for
// the address, but at least 40.
float label_room(float row_width);

// The volume row's value: the level right-aligned in three characters, "  ?" while unknown.
std::string volume_text(std::optional<std::uint32_t> level);

// The card body (the caller draws the card frame).
void speakers_card(const Palette& palette, GuiApp& window);
// The rows of `speakers` in their order; a click on one connects to it or opens the
// window's password prompt.
void speaker_rows(const Palette& palette, GuiApp& window, const std::vector<SpeakerEntry>& speakers);
// "Volume", the slider and its value; one level goes out per drag, when it ends.
void volume_row(const Palette& palette, WindowController& controller);

}  // namespace corvane::gui
