// The window's look: the colour scheme (`Palette`, dark and light, optionally tinted by the
// desktop's accent colour), the toolkit style derived from it, and the small widgets every
// card and dialog shares (four kinds of button, the section title, the label with an
// information glyph, the numeric row and the link opener).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "base/error.hpp"
#include "desktop/portal_settings.hpp"

namespace corvane::gui {

// An 8-bit colour; `a` below 255 only where a slot says so (then premultiplied).
struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

using Accent = std::optional<desktop::Rgb>;

struct Palette {
  Color background, surface, surface_hover, surface_active, border, border_strong, highlight, text,
      text_secondary, text_muted, on_accent, on_highlight, accent, accent_strong, accent_weak, success, warning,
      danger, idle;
};

// The palette for (dark, accent); allocates nothing.
Palette palette(bool dark, const Accent& accent);

// The sRGB conversions with the toolkit's constants.
float linear_from_srgb(std::uint8_t channel);
std::uint8_t srgb_from_linear(float linear);

// Each channel, alpha included, times `strength`, plus 0.5, truncated.
Color scaled(Color color, float strength);

// The toolkit's colour: our colours are premultiplied where not opaque; ImGui blends straight
// alpha, so such a colour is divided by its alpha on the way.
ImVec4 to_vec4(Color color);
ImU32 to_u32(Color color);

// Installs the toolkit style for (dark, accent); with high contrast the toolkit's own dark
// or light style, unchanged.
void apply_style(bool dark, const Accent& accent, bool high_contrast);

// The text styles (points).
inline constexpr float kHeadingSize = 20;
inline constexpr float kBodySize = 14;
inline constexpr float kMonospaceSize = 13;
inline constexpr float kButtonSize = 14;
inline constexpr float kSmallSize = 12;
inline constexpr float kButtonHeight = 32;

// Buttons of exactly `width` × 32 points, corner radius 4, a 1-point border; true when
// clicked. `label` is a fixed text (never one from the network), with a "##" id suffix
// where the same text appears twice. The pointer becomes a hand over an enabled button and
// "not allowed" over a disabled one.
bool primary_button(const Palette& palette, const char* label, float width);
bool secondary_button(const Palette& palette, const char* label, float width);
bool outline_button(Color border, Color text, const char* label, float width);
bool danger_button(const Palette& palette, const char* label, float width);
// The colours of a button: the four kinds above are such looks.
struct ButtonLook {
  Color fill, hovered, active, border, label;
};
bool styled_button(const ButtonLook& look, const char* label, float width);

// A card's title at 14 points in `color`, then 8 points of space.
void section_title(std::string_view text, Color color);
// The text in `text`, then "ⓘ" in `accent`, which shows `tooltip` when hovered.
void info_label(std::string_view text, const Palette& palette, std::string_view tooltip);
// Slider, number field and Reset in one row. `id` is a fixed text unique in the window.
// What the user makes of the value is clamped to the range; a value passed in beyond it
// stays as it is until the user changes it.
struct NumericRowEdit {
  bool changed = false;  // the value differs from the one passed in
  bool editing = false;  // the slider is held, or the number is being dragged or typed
};
NumericRowEdit numeric_row(const char* id, std::int64_t& value, const Palette& palette, std::int64_t least,
                           std::int64_t greatest, const char* suffix, std::int64_t default_value,
                           std::string_view default_text);
// Opens an https:// address or an existing absolute folder in the desktop's own program.
Result<void> open_link(std::string_view target);

// Text that never goes through a format string.
void text_colored(Color color, std::string_view text);
void text_wrapped_colored(Color color, std::string_view text);
// A tooltip while the last item is hovered (also when it is disabled).
void hover_tooltip(std::string_view text);

}  // namespace corvane::gui
