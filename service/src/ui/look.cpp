/*
 * Defines the dark and light colour schemes, installs them as the ImGui style and draws the shared
 * widgets with them. palette picks a scheme and applies the accent, and apply_style copies the
 * result into ImGui's colour slots. Colours remain 8-bit and premultiplied until to_vec4 turns
 * them into straight alpha for ImGui. The button kinds differ only in the colours they hand to
 * styled_button. Widgets undo their own style, font and ID pushes before returning, so callers'
 * stacks stay balanced.
 */
#include "ui/look.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "desktop/opener.hpp"
#include "ui/fonts.hpp"
#include "ui/widgets.hpp"

namespace corvane::gui {
namespace {

// The entries follow the member order of Palette, so adding or moving a slot there means changing
// both tables. Three values leave alpha at 255.
constexpr Palette kDark{
    {14, 18, 27},    {26, 32, 45},    {35, 43, 59},    {44, 53, 71},    {42, 50, 66},    {90, 103, 122},
    {22, 59, 68},    {234, 238, 244}, {160, 168, 184}, {144, 160, 184}, {14, 18, 27},    {198, 231, 237},
    {92, 207, 230},  {126, 220, 238}, {29, 79, 91},    {108, 210, 149}, {230, 195, 124}, {230, 126, 128},
    {128, 138, 156}};
constexpr Palette kLight{
    {250, 251, 252}, {255, 255, 255}, {243, 246, 248}, {232, 236, 241}, {225, 230, 235}, {166, 176, 188},
    {224, 243, 247}, {20, 27, 41},    {83, 93, 110},   {107, 116, 136}, {255, 255, 255}, {5, 74, 87},
    {6, 115, 138},   {5, 96, 115},    {198, 231, 237}, {22, 144, 79},   {154, 94, 12},   {200, 55, 55},
    {111, 120, 137}};

// Computed as int so that it stops at the ends instead of wrapping: 240 + 30 gives 255, and 10 -
// 30 gives 0.
std::uint8_t shifted(std::uint8_t channel, int by) {
  return static_cast<std::uint8_t>(std::clamp(int{channel} + by, 0, 255));
}

// Reads ImGui's internal record of the last item, so it must run before another item is submitted.
bool last_item_disabled() { return (GImGui->LastItemData.InFlags & ImGuiItemFlags_Disabled) != 0; }

// The pointer over the last button: a hand when enabled, "not allowed" when disabled.
void button_cursor() {
  // Without this flag ImGui reports a disabled item as not hovered, and the "not allowed" pointer
  // would never show.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    set_cursor(last_item_disabled() ? Cursor::NotAllowed : Cursor::Hand);
  }
}

}  // namespace

bool styled_button(const ButtonLook& look, const char* label, float width) {
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_Button, to_vec4(look.fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, to_vec4(look.hovered));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, to_vec4(look.active));
  ImGui::PushStyleColor(ImGuiCol_Border, to_vec4(look.border));
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(look.label));
  const bool clicked = ImGui::Button(label, ImVec2(width, kButtonHeight));
  // The counts must match the five colours and two variables pushed above, or the style leaks into
  // later widgets.
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar(2);
  button_cursor();
  return clicked;
}

namespace {

// A value to show in the number field's format: the suffix (" ms", with its own space) is
// ours, but a "%" in it must not reach printf as a conversion.
std::string number_format(const char* suffix) {
  std::string format = "%lld";
  if (suffix != nullptr && *suffix != '\0') {
    for (const char* c = suffix; *c != '\0'; ++c) {
      format += *c;
      // Doubled, so that printf shows one: the suffix "%" makes "%lld%%", and 50 appears as "50%".
      // A null or empty suffix leaves the plain number.
      if (*c == '%') format += '%';
    }
  }
  return format;
}

}  // namespace

// The usual sRGB curve with its constants multiplied by 255, so the channel need not be divided
// first. Channels up to 10 lie on the straight part; 255 gives exactly 269.025 / 269.025, which is
// 1.
float linear_from_srgb(std::uint8_t channel) {
  const float c = channel;
  if (c <= 10.0f) return c / 3294.6f;
  return std::pow((c + 14.025f) / 269.025f, 2.4f);
}

// The inverse of linear_from_srgb, rounded to the nearest channel value. Input at or below 0 gives
// 0 and input above 1 gives 255; a NaN fails all three comparisons and also ends at 255.
std::uint8_t srgb_from_linear(float linear) {
  float value = 0.0f;
  if (linear <= 0.0f) {
    value = 0.0f;
  } else if (linear <= 0.0031308f) {
    value = 3294.6f * linear;
  } else if (linear <= 1.0f) {
    value = 269.025f * std::pow(linear, 1.0f / 2.4f) - 14.025f;
  } else {
    value = 255.0f;
  }
  return static_cast<std::uint8_t>(std::clamp(static_cast<int>(value + 0.5f), 0, 255));
}

Palette palette(bool dark, const Accent& accent) {
  Palette p = dark ? kDark : kLight;
  // Without an accent the scheme stays as it is. With one, only the three accent slots change; the
  // colours for text on top of them remain the scheme's.
  if (accent) {
    const auto& [r, g, b] = *accent;
    // Away from the background: a channel of 200 becomes 230 in the dark scheme and 170 in the
    // light one.
    const int by = dark ? 30 : -30;
    p.accent = {r, g, b};
    p.accent_strong = {shifted(r, by), shifted(g, by), shifted(b, by)};
    // The accent at one fifth strength, premultiplied in linear light, with alpha 51 (255 × 0.2).
    // A full channel of 255 becomes 124, which is more than the alpha.
    p.accent_weak = {srgb_from_linear(linear_from_srgb(r) * 0.2f), srgb_from_linear(linear_from_srgb(g) * 0.2f),
                     srgb_from_linear(linear_from_srgb(b) * 0.2f), 51};
  }
  return p;
}

Color scaled(Color color, float strength) {
  // Nothing is clamped, so `strength` has to stay within 0 … 1; half of 255 gives 128.
  auto scale = [strength](std::uint8_t c) { return static_cast<std::uint8_t>(c * strength + 0.5f); };
  return {scale(color.r), scale(color.g), scale(color.b), scale(color.a)};
}

ImVec4 to_vec4(Color color) {
  // Avoids dividing by zero; whatever the channels hold, the result is fully transparent black.
  if (color.a == 0) return ImVec4(0, 0, 0, 0);
  const float unpremultiply = color.a == 255 ? 1.0f : 255.0f / color.a;
  // Channel 40 at alpha 51 becomes 40 × 5 / 255, about 0.78. The cap is needed because a
  // premultiplied channel can exceed its alpha, as in accent_weak.
  auto channel = [unpremultiply](std::uint8_t c) { return std::min(1.0f, c * unpremultiply / 255.0f); };
  return ImVec4(channel(color.r), channel(color.g), channel(color.b), color.a / 255.0f);
}

ImU32 to_u32(Color color) { return ImGui::ColorConvertFloat4ToU32(to_vec4(color)); }

void apply_style(bool dark, const Accent& accent, bool high_contrast) {
  // Built from ImGui's defaults rather than from the live style, so repeated calls do not pile up;
  // changes made to the live style elsewhere are lost.
  ImGuiStyle style;
  if (dark) {
    ImGui::StyleColorsDark(&style);
  } else {
    ImGui::StyleColorsLight(&style);
  }
  // Leaves before the sizes are set too, so spacing and padding are then ImGui's defaults, not the
  // values below.
  if (high_contrast) {
    ImGui::GetStyle() = style;
    return;
  }
  const Palette p = palette(dark, accent);
  // Slots not assigned here keep the colours of ImGui's dark or light style chosen above.
  ImVec4* c = style.Colors;
  c[ImGuiCol_WindowBg] = to_vec4(p.background);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = to_vec4(p.surface);
  c[ImGuiCol_Border] = to_vec4(p.border);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = to_vec4(p.background);
  c[ImGuiCol_FrameBgHovered] = to_vec4(p.surface_hover);
  c[ImGuiCol_FrameBgActive] = to_vec4(p.surface_active);
  c[ImGuiCol_TitleBg] = to_vec4(p.surface);
  c[ImGuiCol_TitleBgActive] = to_vec4(p.surface);
  c[ImGuiCol_TitleBgCollapsed] = to_vec4(p.surface);
  c[ImGuiCol_Text] = to_vec4(p.text);
  c[ImGuiCol_TextDisabled] = to_vec4(p.text_secondary);
  c[ImGuiCol_Button] = to_vec4(p.surface);
  c[ImGuiCol_ButtonHovered] = to_vec4(p.surface_hover);
  c[ImGuiCol_ButtonActive] = to_vec4(p.surface_active);
  c[ImGuiCol_Header] = to_vec4(p.surface_hover);
  c[ImGuiCol_HeaderHovered] = to_vec4(p.surface_hover);
  c[ImGuiCol_HeaderActive] = to_vec4(p.surface_active);
  c[ImGuiCol_CheckMark] = to_vec4(p.accent);
  c[ImGuiCol_SliderGrab] = to_vec4(p.accent);
  c[ImGuiCol_SliderGrabActive] = to_vec4(p.accent_strong);
  c[ImGuiCol_TextSelectedBg] = to_vec4(p.accent_weak);
  c[ImGuiCol_NavHighlight] = to_vec4(p.accent);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = to_vec4(p.border);
  c[ImGuiCol_ScrollbarGrabHovered] = to_vec4(p.border_strong);
  c[ImGuiCol_ScrollbarGrabActive] = to_vec4(p.accent);
  c[ImGuiCol_Separator] = to_vec4(p.border);
  style.WindowRounding = 8;
  style.PopupRounding = 8;
  style.ChildRounding = 8;
  style.FrameRounding = 4;
  style.GrabRounding = 4;
  style.WindowBorderSize = 1;
  style.PopupBorderSize = 1;
  style.FrameBorderSize = 1;
  style.WindowPadding = ImVec2(16, 16);
  style.ItemSpacing = ImVec2(8, 8);
  // Interactive widgets are 32 points high with the 14-point body text.
  style.FramePadding = ImVec2(12, (kButtonHeight - kBodySize) / 2);
  style.ScrollbarSize = 12;
  style.ScrollbarRounding = 4;
  ImGui::GetStyle() = style;
}

bool primary_button(const Palette& p, const char* label, float width) {
  return styled_button({p.accent, p.accent_strong, p.accent_strong, p.accent_strong, p.on_accent}, label, width);
}

bool secondary_button(const Palette& p, const char* label, float width) {
  return styled_button({p.surface, p.surface_hover, p.surface_active, p.border_strong, p.text}, label, width);
}

bool outline_button(Color border, Color text, const char* label, float width) {
  const Color hover{text.r, text.g, text.b, 0};
  return styled_button({{0, 0, 0, 0}, scaled(hover, 1.0f), scaled(hover, 1.0f), border, text}, label, width);
}

bool danger_button(const Palette& p, const char* label, float width) {
  return styled_button({p.surface, p.surface_hover, p.surface_active, p.danger, p.danger}, label, width);
}

void text_colored(Color color, std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(color));
  // The end pointer is passed because a string_view need not end in a null character.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

void text_wrapped_colored(Color color, std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(color));
  // Zero wraps at the right edge of the available content, not at a fixed column.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// Acts on the item submitted last, so it has to be called directly after the widget it describes.
void hover_tooltip(std::string_view text) {
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  ImGui::BeginTooltip();
  // Wraps at 30 font sizes, 420 points for 14-point text.
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

void section_title(std::string_view text, Color color) {
  ImGui::PushFont(font(kBodySize));
  text_colored(color, text);
  ImGui::PopFont();
  // The dummy's own spacing counts towards the 8 points: it is 0 high with a spacing of 8, and 4
  // high with a spacing of 4.
  ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y));
}

void info_label(std::string_view text, const Palette& p, std::string_view tooltip) {
  text_colored(p.text, text);
  ImGui::SameLine();
  text_colored(p.accent, "\u24D8");
  // Only the glyph is the last item here, so hovering the text before it shows nothing.
  if (ImGui::IsItemHovered()) {
    set_cursor(Cursor::Help);
    hover_tooltip(tooltip);
  }
}

// All three controls edit `value` in place, one after the other, so a move of the slider already
// shows in the number field in the same frame.
NumericRowEdit numeric_row(const char* id, std::int64_t& value, const Palette& p, std::int64_t least,
                           std::int64_t greatest, const char* suffix, std::int64_t default_value,
                           std::string_view default_text) {
  ImGui::PushID(id);
  const std::int64_t before = value;
  NumericRowEdit edit;
  // The 200 points are the rest of the row: a gap of 12, the 96-point number, another 12 and the
  // 80-point Reset. In a narrow window the slider keeps 80 and the row runs over.
  const float slider_width = std::max(ImGui::GetContentRegionAvail().x - 200.0f, 80.0f);
  ImGui::SetNextItemWidth(slider_width);
  // Both controls clamp what the user makes of the value, and leave an untouched one alone:
  // a start-up value beyond the range is shown as it is, not pulled into it.
  ImGui::SliderScalar("##slider", ImGuiDataType_S64, &value, &least, &greatest, "", ImGuiSliderFlags_AlwaysClamp);
  // Read before the next control is submitted, since IsItemActive looks at the last item only.
  edit.editing = ImGui::IsItemActive();
  ImGui::SameLine(0, 12);
  ImGui::SetNextItemWidth(96);
  const std::string format = number_format(suffix);
  // A quarter per pixel: dragging 4 pixels changes the value by 1.
  ImGui::DragScalar("##number", ImGuiDataType_S64, &value, 0.25f, &least, &greatest, format.c_str(),
                    ImGuiSliderFlags_AlwaysClamp);
  edit.editing = edit.editing || ImGui::IsItemActive();
  ImGui::SameLine(0, 12);
  // The default is written without clamping, so it should lie within the range.
  if (secondary_button(p, "Reset", 80)) value = default_value;
  hover_tooltip(fmt::format("Reset to {}", default_text));
  ImGui::PopID();
  // Compared at the end, so Reset on a value already at its default reports no change.
  edit.changed = value != before;
  return edit;
}

Result<void> open_link(std::string_view target) { return desktop::open_target(target); }

}  // namespace corvane::gui
