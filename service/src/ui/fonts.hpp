// The window's fonts: DejaVu Sans (DejaVu Sans Bold behind it) for the proportional text and
// DejaVu Sans Mono for the monospace text, each with Symbola merged for the symbols DejaVu
// lacks (⏹ ⏸ ⏵ ⓘ and others), and the toolkit's own font as the last fallback. The files are
// read below $CORVANE_FONT_DIR when it is set, else below /usr/share/fonts/truetype, where
// Debian's fonts-dejavu-core and fonts-symbola put them. ImGui 1.86 bakes each size into the
// atlas, so every text size the window uses is baked once at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <imgui.h>

namespace corvane::gui {

// $CORVANE_FONT_DIR (when set and not empty), else /usr/share/fonts/truetype.
std::filesystem::path font_dir();

// The file's bytes, or nothing after the warning "font {} not loaded ({}); using fallback".
std::optional<std::vector<std::uint8_t>> load_font_file(const std::filesystem::path& path);

// The code points baked for every size: the blocks the window's texts draw from.
const ImWchar* glyph_ranges();

// Bakes the font set into `atlas` (the toolkit's, normally) and makes it the one `font`
// answers from. Missing files are skipped with the warning; the toolkit's font stays.
void install_fonts(ImFontAtlas& atlas);

// The proportional font baked nearest to `size` points (11, 12, 14, 16, 20 or 34).
ImFont* font(float size);
// The monospace font (13 points).
ImFont* monospace_font();

}  // namespace corvane::gui
