/*
 * Draws the card in immediate mode: speakers_card takes one copy of the speaker list from the
 * controller and passes it through the header, the reconnect checkboxes, the scan line and then
 * either the help text or the rows and the volume slider. Clicks go straight back to the
 * controller, or to the window when a password prompt is needed first. What outlasts a frame sits
 * in the controller, or in the toolkit's own storage for scrolling, focus and a volume drag. Item
 * queries refer to the item submitted last, so the order of calls within a row or slider matters.
 */
#include "ui/speakers_card.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "ui/fonts.hpp"
#include "ui/gui_app.hpp"
#include "ui/widgets.hpp"

namespace corvane::gui {
namespace {

// The drawing in speaker_row and the scroll arithmetic in speaker_rows both depend on this height,
// so a row that grows must grow here.
constexpr float kRowHeight = 44;
// A row, the 6 points after it and the item spacing.
constexpr float kRowPitch = kRowHeight + 6 + 8;
// The tallest the list gets before it scrolls. Three rows need 3 * 58 - 8 = 166 and fit; four need
// 224 and scroll.
constexpr float kListHeight = 190;

// A colour for the draw list that fades with the rest while a dialog disables the window.
ImU32 ink(Color color) { return ImGui::GetColorU32(to_vec4(color)); }

// The buttons are placed first, from the right edge inwards, and the title is written afterwards
// from the saved top left corner. The width given to place must match the width of the button that
// follows it.
void header_row(const Palette& p, WindowController& controller, bool remembered) {
  const ImVec2 top = ImGui::GetCursorScreenPos();
  RightToLeft area;
  area.place(92, 8);
  if (secondary_button(p, "\u21BB  Rescan", 92)) controller.trigger_rescan();
  hover_tooltip("Search the network for speakers now. Otherwise this runs every few minutes. (Ctrl+R)");
  if (remembered) {
    area.place(110, 8);
    if (outline_button(p.border_strong, p.accent, "Forget saved", 110)) controller.forget();
    hover_tooltip(
        "Disconnect from the speaker and clear the saved choice. The next launch will ask you to pick again.");
  }
  ImGui::PushFont(font(kBodySize));
  ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + (kButtonHeight - ImGui::GetTextLineHeight()) / 2));
  text_colored(p.text, "Speakers");
  ImGui::PopFont();
  // The buttons and the title moved the cursor about. Going back to the top and reserving one
  // button height makes the next part of the card start just below this row.
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy(ImVec2(1, kButtonHeight));
}

void reconnect_preferences(WindowController& controller) {
  // The checkbox edits this local copy and returns true only in the frame it is toggled, so the
  // setter runs once per change and not on each frame.
  bool launch = controller.auto_reconnect_on_launch();
  if (ImGui::Checkbox("Auto-connect to this speaker when the app launches", &launch)) {
    controller.set_auto_reconnect_on_launch(launch);
  }
  bool drop = controller.auto_reconnect_on_drop();
  if (ImGui::Checkbox("Reconnect automatically if the connection drops", &drop)) {
    controller.set_auto_reconnect_on_drop(drop);
  }
  hover_tooltip(
      "If the speaker reboots or drops off Wi-Fi mid-stream, reconnect after a few seconds instead of leaving a "
      "dead connection.");
}

void scan_row(const Palette& p, const ScanState& scan, std::uint64_t now_unix) {
  const std::optional<std::string> line = scan_line(scan, now_unix);
  if (!line) return;
  ImGui::PushFont(font(kSmallSize));
  if (scan.scanning) {
    const ImVec2 row = ImGui::GetCursorScreenPos();
    const float text_height = ImGui::GetTextLineHeight();
    ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + std::max(0.0f, (text_height - 12) / 2)));
    spinner(12, p.text_secondary);
    ImGui::SetCursorScreenPos(ImVec2(row.x + 12 + 8, row.y));
  }
  text_colored(p.text_secondary, *line);
  ImGui::PopFont();
}

void empty_list_help(const Palette& p, std::optional<std::uint64_t> seconds_since_start) {
  space(4);
  // This branch returns early, so it pops its own font; the font pushed further down belongs to
  // the other branch.
  if (still_searching(seconds_since_start)) {
    text_wrapped_colored(p.text_secondary, "Searching the network for speakers\u2026");
    ImGui::PushFont(font(kSmallSize));
    text_wrapped_colored(p.text_muted, "Make sure your PC and the speaker are on the same Wi-Fi or Ethernet network.");
    ImGui::PopFont();
    return;
  }
  text_wrapped_colored(p.text, "Still no speakers found.");
  space(4);
  ImGui::PushFont(font(kSmallSize));
  text_wrapped_colored(p.text_secondary, "Common causes:");
  for (const char* cause : {"Your PC and the speaker are on different Wi-Fi networks (e.g. guest Wi-Fi, VPN).",
                            "Windows Firewall is blocking SSDP / UPnP traffic for this app.",
                            "The speaker is powered off, or hasn't finished booting yet."}) {
    text_wrapped_colored(p.text_secondary, fmt::format("  \u2022  {}", cause));
  }
  space(8);
  text_wrapped_colored(p.text_muted, "Click Rescan above to try again.");
  ImGui::PopFont();
}

// A click, or Space (the toolkit's activation) or Enter while the row has keyboard focus.
bool row_activated(bool clicked) {
  if (clicked) return true;
  // Key presses are global to the window system, so without the focus test one Enter would
  // activate every row drawn in that frame.
  if (!ImGui::IsItemFocused()) return false;
  // The false argument turns key repeat off: holding Enter down activates the row once.
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
}

void activate(GuiApp& window, const SpeakerEntry& entry) {
  WindowController& controller = window.controller();
  // A speaker that needs no password connects at once. For the others only the prompt is opened
  // here, filled with the stored password if there is one.
  if (!controller.wants_airplay_password(entry.id)) {
    controller.select_async(entry.id, true);
    return;
  }
  // Nothing connects until the prompt is confirmed.
  std::optional<std::string> stored = controller.airplay_password(entry.id);
  // Both arms of the conditional become a string_view, so the stored password is passed as a view
  // and no second string is made here.
  window.open_password_prompt(entry.id, entry.label, stored ? *stored : std::string_view());
  // Overwrites the local copy before its memory is released; OPENSSL_cleanse is used because a
  // plain memset just before destruction may be optimised away. The view passed above points at
  // these bytes, so the wipe has to come after that call.
  if (stored) OPENSSL_cleanse(stored->data(), stored->size());
}

// One invisible button covers the whole row and supplies the click, hover and focus. Everything
// visible is painted over it through the draw list, which creates no items, so the button stays
// the last item.
void speaker_row(const Palette& p, GuiApp& window, const SpeakerEntry& entry, float width) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + width, min.y + kRowHeight);
  // All rows use the label "##row"; this pushed identity is what keeps their buttons apart.
  ImGui::PushID(row_identity(entry.id));
  const bool clicked = ImGui::InvisibleButton("##row", ImVec2(width, kRowHeight));
  const bool hovered = ImGui::IsItemHovered();
  // Focus alone is not enough for the outline: the toolkit hides its highlight while the mouse is
  // in use, and the row follows that.
  const bool focused = ImGui::IsItemFocused() && !GImGui->NavDisableHighlight;
  const bool activated = row_activated(clicked);
  ImGui::PopID();

  // The active look wins over the hover look, so pointing at the connected speaker does not change
  // its background.
  if (entry.active) {
    draw->AddRectFilled(min, max, ink(p.highlight), 4);
    draw->AddRect(min, max, ink(p.accent), 4, 0, 1);
  } else if (hovered) {
    draw->AddRectFilled(min, max, ink(p.surface_hover), 4);
    draw->AddRect(min, max, ink(scaled(p.accent, 0.5f)), 4, 0, 1);
  } else {
    draw->AddRect(min, max, ink(p.border), 4, 0, 1);
  }
  if (focused) {
    // The outline lies 2 points outside the row, which is the margin speaker_rows leaves around it
    // so that the child window does not clip it.
    draw->AddRect(ImVec2(min.x - 2, min.y - 2), ImVec2(max.x + 2, max.y + 2), ink(p.accent), 4, 0, 2);
  }

  const float middle = min.y + kRowHeight / 2;
  const ImVec2 mark(min.x + 18, middle);
  draw->AddCircle(mark, 7, ink(entry.active ? p.accent : p.text_muted), 24, 1.5f);
  if (entry.active) draw->AddCircleFilled(mark, 3.5f, ink(p.accent), 16);

  ImGui::PushFont(font(kBodySize));
  const std::string label = ellipsized(entry.label, label_room(width));
  // The vertical position is rounded down to a whole point to keep the glyphs sharp. The explicit
  // end pointer means the text needs no terminating zero.
  draw->AddText(ImVec2(min.x + 34, std::floor(middle - ImGui::GetTextLineHeight() / 2)), ink(p.text),
                label.data(), label.data() + label.size());
  ImGui::PopFont();
  ImGui::PushFont(monospace_font(12));
  // Measured in the font it is drawn in, so that the address can end 18 points before the right
  // edge whatever its length.
  const float ip_width = ImGui::CalcTextSize(entry.ip.data(), entry.ip.data() + entry.ip.size()).x;
  draw->AddText(ImVec2(max.x - 18 - ip_width, std::floor(middle - ImGui::GetTextLineHeight() / 2)),
                ink(p.text_muted), entry.ip.data(), entry.ip.data() + entry.ip.size());
  ImGui::PopFont();

  if (hovered) {
    set_cursor(Cursor::Hand);
    if (entry.hint) hover_tooltip(*entry.hint);
  }
  // Activating the speaker that is already active does nothing. The action comes last, when the
  // row is completely drawn.
  if (activated && !entry.active) activate(window, entry);
}

}  // namespace

int row_identity(std::string_view speaker_id) {
  // PushID takes an int, so a hash above the int range becomes a negative number; that is fine, as
  // identities are only compared for equality.
  return static_cast<int>(ImHashData(speaker_id.data(), speaker_id.size()));
}

std::optional<std::string> scan_line(const ScanState& scan, std::uint64_t now_unix) {
  if (scan.scanning) return std::string("Scanning\u2026");
  // A time below 1 counts as no finished scan. The second test must precede the subtraction, which
  // is unsigned and would wrap to a huge number if the clock had been set back. For a scan that
  // ended at 1000 the line shows up to 1004 and is gone at 1005.
  if (scan.last_scan_unix < 1 || now_unix < scan.last_scan_unix || now_unix - scan.last_scan_unix > 4) {
    return std::nullopt;
  }
  if (scan.last_scan_found == 0) return std::string("Scan complete \u2014 no speakers found.");
  if (scan.last_scan_found == 1) return std::string("Scan complete \u2014 1 speaker found.");
  return fmt::format("Scan complete \u2014 {} speakers found.", scan.last_scan_found);
}

bool still_searching(std::optional<std::uint64_t> seconds_since_start) {
  // An age of 9 s still counts as searching, 10 s does not.
  return !seconds_since_start || *seconds_since_start < 10;
}

// A row 400 wide leaves 228 for the label; one 200 wide would leave 28, so it gets 40.
float label_room(float row_width) { return std::max(row_width - 172, 40.0f); }

std::string volume_text(std::optional<std::uint32_t> level) {
  if (!level) return "  ?";
  return fmt::format("{:>3}", *level);
}

void speakers_card(const Palette& p, GuiApp& window) {
  WindowController& controller = window.controller();
  // Taken once, so that the test for an empty list and the rows drawn below see the same speakers.
  const SpeakerList list = controller.speaker_list();
  const bool remembered = controller.remembered_speaker().has_value();
  ImGui::PushID("speakers");
  header_row(p, controller, remembered);
  if (remembered) reconnect_preferences(controller);
  scan_row(p, controller.scan_state(), controller.unix_now());
  space(8);
  if (list.first.empty()) {
    empty_list_help(p, controller.seconds_since_start());
  } else {
    speaker_rows(p, window, list.first);
    // The slider needs both a session and a list that is not empty: while no speakers are listed,
    // the help text takes its place too.
    if (controller.has_session()) {
      space(12);
      separator(p);
      space(12);
      volume_row(p, controller);
    }
  }
  ImGui::PopID();
}

void speaker_rows(const Palette& p, GuiApp& window, const std::vector<SpeakerEntry>& speakers) {
  // The last row has no item spacing after it, hence the 8 taken off.
  const float content = static_cast<float>(speakers.size()) * kRowPitch - 8;
  // BeginChild reads both values when the child starts, so they are pushed before it and popped
  // right after, which leaves the rows with the normal style.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 10);
  ImGui::BeginChild("##speaker_rows", ImVec2(0, std::min(content, kListHeight)), false,
                    ImGuiWindowFlags_NoBackground);
  ImGui::PopStyleVar(2);
  // Rows keep 2 points clear on each side for the focus outline.
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // The floor of 1 matters in a very narrow window, because an invisible button must not have a
  // zero width.
  const float width = std::max(ImGui::GetContentRegionAvail().x - 4, 1.0f);
  const float scroll = ImGui::GetScrollY();
  const float visible = ImGui::GetWindowHeight();
  // Only the rows in sight are drawn (and one more on each side, so that the arrow keys
  // can move the focus on and the list scrolls after it).
  const auto count = static_cast<std::ptrdiff_t>(speakers.size());
  // Signed arithmetic keeps the result from wrapping when row 0 is in sight. Scrolled by 100 with
  // 190 visible, first is 1 - 1 = 0 and last is 5 + 2 = 7, so rows 0 to 6 are drawn, as far as
  // they exist.
  const std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(scroll / kRowPitch) - 1);
  const std::ptrdiff_t last =
      std::min<std::ptrdiff_t>(count, static_cast<std::ptrdiff_t>((scroll + visible) / kRowPitch) + 2);
  for (std::ptrdiff_t i = first; i < last; ++i) {
    // Each position is worked out from the row's index and not from the row before it, since the
    // rows above may have been skipped. The start already includes the scroll offset.
    ImGui::SetCursorScreenPos(ImVec2(start.x + 2, start.y + static_cast<float>(i) * kRowPitch + 2));
    speaker_row(p, window, speakers[static_cast<std::size_t>(i)], width);
  }
  // An empty item at the end of the full content tells the child how far it can scroll; without it
  // the range would depend on the rows drawn in this frame.
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + content));
  ImGui::Dummy(ImVec2(1, 0));
  ImGui::EndChild();
}

void volume_row(const Palette& p, WindowController& controller) {
  const std::optional<std::uint32_t> level = controller.speaker_level();
  const ImVec2 row = ImGui::GetCursorScreenPos();
  const float height = ImGui::GetFrameHeight();
  ImGui::PushFont(font(kBodySize));
  ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + (height - ImGui::GetTextLineHeight()) / 2));
  text_colored(p.text, "Volume");
  const float label_right = ImGui::GetItemRectMax().x;
  ImGui::PopFont();

  // While a drag goes on, the toolkit's memory holds its value: nothing is sent until it
  // ends, and the frame in which it ends sends what the drag reached.
  ImGui::SetCursorScreenPos(ImVec2(label_right + 12, row.y));
  // The key of the storage slot that outlives the frame. It holds -1 while no drag goes on, which
  // cannot clash with a slider value from 0 to 100.
  const ImGuiID id = ImGui::GetID("##volume");
  int* dragged = ImGui::GetStateStorage()->GetIntRef(id, -1);
  // A running drag wins over the level the controller reports, so a late report cannot pull the
  // knob back. Without a known level the knob rests at 50, and levels above 100 show as 100.
  int value = *dragged >= 0 ? *dragged : static_cast<int>(std::min<std::uint32_t>(level.value_or(50), 100));
  ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - 68, 80.0f));
  // The empty format hides the slider's built-in number, since the value is written beside it. The
  // clamp flag also holds values typed in by keyboard to the range.
  const bool changed = ImGui::SliderInt("##volume", &value, 0, 100, "", ImGuiSliderFlags_AlwaysClamp);
  std::optional<int> send;
  if (ImGui::IsItemActive()) {
    *dragged = value;
  } else if (*dragged >= 0) {
    // True only if the drag changed the value, so pressing and releasing without moving sends
    // nothing. A drag from 30 to 45 stores each step and sends 45 once.
    if (ImGui::IsItemDeactivatedAfterEdit()) send = *dragged;
    *dragged = -1;
  } else if (changed) {
    send = value;
  }
  const float slider_right = ImGui::GetItemRectMax().x;

  ImGui::PushFont(monospace_font());
  ImGui::SetCursorScreenPos(ImVec2(slider_right + 12, row.y + (height - ImGui::GetTextLineHeight()) / 2));
  // During a drag this keeps showing the reported level; in the frame that sends, it shows the
  // value sent.
  text_colored(p.text_secondary, volume_text(send ? std::optional<std::uint32_t>(*send) : level));
  ImGui::PopFont();
  ImGui::SetCursorScreenPos(row);
  ImGui::Dummy(ImVec2(1, height));
  if (send) controller.set_speaker_volume(static_cast<std::uint32_t>(std::clamp(*send, 0, 100)));
}

}  // namespace corvane::gui
