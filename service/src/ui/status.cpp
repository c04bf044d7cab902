/*
 * Shows the streaming state as a large card, as a one-line strip and as a message that can be
 * dismissed. read_status copies the controller's state into a StatusView, status_texts turns that
 * into words, a glyph and a colour, and the drawing functions use only this copy. Buttons set
 * local flags while the frame is drawn, and the controller is called after it is closed, so
 * nothing on screen changes halfway. Failures of those calls become the status message.
 */
#include "ui/status.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "ui/fonts.hpp"
#include "ui/widgets.hpp"

namespace corvane::gui {
namespace {

// The toolkit adds its item spacing after the empty item, so that is taken off first. With a
// spacing of 8, space(12) adds an item 4 high; space(2) adds one of no height and still moves the
// cursor by 8.
void space(float height) { ImGui::Dummy(ImVec2(0, std::max(0.0f, height - ImGui::GetStyle().ItemSpacing.y))); }

void text_at(float size, Color color, std::string_view text) {
  ImGui::PushFont(font(size));
  text_colored(color, text);
  ImGui::PopFont();
}

// The main button of the card and of the line: enabling or disabling streaming.
void toggle_streaming(WindowController& controller, const StatusView& view) {
  // The new value is the opposite of what the drawn button was based on, not of the controller's
  // state at this moment, so a click does what its label said.
  if (auto result = controller.set_streaming(!view.streaming_enabled); !result) {
    controller.set_status(fmt::format("Couldn't change streaming state: {}", result.error()));
  }
}

// One line of `text`, cut with "…" to `max_width`.
std::string ellipsized(std::string_view text, float max_width) {
  // Measures in the current font: the caller must have pushed the font the text will be drawn in.
  // Text that fits comes back unchanged.
  if (ImGui::CalcTextSize(text.data(), text.data() + text.size()).x <= max_width) return std::string(text);
  const std::string_view ellipsis = "\u2026";
  // May be negative for a very small width. Then no prefix fits, the loop runs down to 0 and only
  // the ellipsis is returned.
  const float room = max_width - ImGui::CalcTextSize(ellipsis.data(), ellipsis.data() + ellipsis.size()).x;
  std::size_t end = text.size();
  while (end > 0) {
    // Back to the start of a UTF-8 sequence.
    do {
      // Continuation bytes have the form 10xxxxxx, so the step goes on until it meets a byte that
      // starts a character. From the end of "Café", 5 bytes long, it passes the second byte of "é"
      // and stops at 3, leaving "Caf". Cutting between the two would produce invalid UTF-8.
      --end;
    } while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80);
    if (ImGui::CalcTextSize(text.data(), text.data() + end).x <= room) break;
  }
  return std::string(text.substr(0, end)) + std::string(ellipsis);
}

// The states with an Enable or Disable button.
bool has_toggle(StreamState state) {
  // The states left out are connecting and no speaker.
  return state == StreamState::Disabled || state == StreamState::Standby || state == StreamState::Streaming;
}

}  // namespace

// The order of the tests is the priority. A connection attempt hides whatever session still
// exists, and without a session it makes no difference whether streaming is enabled or audio is
// playing. Audio only decides between streaming and standby.
StreamState stream_state(bool connecting, bool has_session, bool streaming_enabled, bool audio_active) {
  if (connecting) return StreamState::Connecting;
  if (!has_session) return StreamState::NoSpeaker;
  if (!streaming_enabled) return StreamState::Disabled;
  return audio_active ? StreamState::Streaming : StreamState::Standby;
}

std::uint64_t packet_rate(std::uint64_t packets, std::optional<std::uint64_t> seconds) {
  // An unknown or zero running time divides by 1, which avoids a division by zero and gives the
  // plain count. 5000 packets in 50 s give 100; fractions are dropped.
  const std::uint64_t divisor = seconds.value_or(0) == 0 ? 1 : *seconds;
  return packets / divisor;
}

// Collects everything the drawing functions need in one place, so that the card, the strip and the
// message can work from the same view.
StatusView read_status(WindowController& controller) {
  StatusView view;
  view.connecting_to = controller.connecting_to();
  view.session = controller.session_info();
  view.streaming_enabled = controller.streaming_enabled();
  view.audio_active = controller.audio_active();
  view.packets_sent = controller.packets_sent();
  view.seconds_since_start = controller.seconds_since_start();
  view.status_message = controller.status_message();
  return view;
}

StatusTexts status_texts(const StatusView& view, const Palette& p) {
  // Empty without a session; the states whose texts use the name and address come after the
  // session test in stream_state.
  const std::string name = view.session ? view.session->name : std::string();
  const std::string ip = view.session ? view.session->ip : std::string();
  switch (view.state()) {
    case StreamState::Connecting: {
      // Reading the optional without a test relies on this state being reported only while a
      // connection target is set.
      std::string title = fmt::format("Connecting to {}\u2026", *view.connecting_to);
      // The title is used twice, since the strip shows the whole sentence here and not a single
      // word as in the streaming states.
      return {title, "Setting up the session\u2026", "\u27F3", title, p.warning};
    }
    case StreamState::NoSpeaker:
      return {"No speaker selected", "Pick a speaker from the list below to start streaming.", "?",
              "No speaker selected", p.idle};
    case StreamState::Disabled:
      return {fmt::format("Streaming to {} disabled", name),
              fmt::format("{} is free for other apps. Press Enable to resume streaming.", name), "\u23F9", "Disabled",
              p.danger};
    case StreamState::Standby:
      return {fmt::format("Standing by on {}", name), fmt::format("{}  \u00B7  waiting for audio", ip), "\u23F8",
              "Idle", p.warning};
    case StreamState::Streaming:
      return {fmt::format("Streaming to {}", name),
              fmt::format("{}  \u00B7  {} packets/sec", ip, packet_rate(view.packets_sent, view.seconds_since_start)),
              "\u23F5", "Streaming", p.success};
  }
  // Reached only if the state is none of the values above; all texts are then empty.
  return {};
}

void header_title(const Palette& p) {
  ImGui::BeginGroup();
  text_at(kHeadingSize, p.text, "Corvane");
  // CORVANE_VERSION has to be a string literal, because the compiler joins it to the "v" before
  // it.
  text_at(kSmallSize, p.text_muted, "v" CORVANE_VERSION);
  ImGui::EndGroup();
}

void status_card(const Palette& p, WindowController& controller, const StatusView& view) {
  const StreamState state = view.state();
  const StatusTexts texts = status_texts(view, p);
  // Asks for another frame every 250 ms while connecting, so the card can follow the attempt even
  // when there is no input.
  if (state == StreamState::Connecting) request_repaint_after(std::chrono::milliseconds(250));
  const bool has_button = has_toggle(state);
  // Set by the buttons inside the frame and acted on at the end of the function.
  bool toggle = false;
  bool resync = false;
  const Rect card = frame(card_style(p), [&] {
    const ImVec2 row = ImGui::GetCursorScreenPos();
    text_at(34, texts.color, texts.glyph);
    const float glyph_right = ImGui::GetItemRectMax().x;
    // Tracks the lowest edge of the glyph, the buttons and the text, because each of the three can
    // be the tallest.
    float row_bottom = ImGui::GetItemRectMax().y;
    ImGui::SetCursorScreenPos(ImVec2(glyph_right + 12, row.y));
    RightToLeft area;
    if (has_button) {
      area.place(140, 12);
      // Grouping the button column makes it one item, so its lower edge can be read with a single
      // query below.
      ImGui::BeginGroup();
      const ImVec2 column = ImGui::GetCursorScreenPos();
      if (state == StreamState::Disabled) {
        toggle = primary_button(p, "Enable streaming", 140);
        hover_tooltip("Reconnect to the last speaker and resume streaming (Ctrl+E)");
      } else {
        toggle = secondary_button(p, "Disable streaming", 140);
        hover_tooltip("Stop streaming and release the speaker for other apps (Ctrl+E)");
      }
      // Resync is offered only with streaming enabled, so it does not appear next to the Enable
      // button.
      if (view.streaming_enabled) {
        space(8);
        const float y = ImGui::GetCursorScreenPos().y;
        // Lines the button up with the right edge of the 140 wide column: it starts at 68 and is
        // 72 wide. The hint is measured so that it ends 8 points before the button.
        ImGui::SetCursorScreenPos(ImVec2(column.x + 140 - 72, y));
        resync = outline_button(p.border_strong, p.accent, "Resync", 72);
        ImGui::PushFont(font(11));
        const char* hint = "Audio not working?";
        const float hint_width = ImGui::CalcTextSize(hint).x;
        ImGui::SetCursorScreenPos(
            ImVec2(column.x + 140 - 72 - 8 - hint_width, y + (kButtonHeight - ImGui::GetTextLineHeight()) / 2));
        text_colored(p.text_secondary, hint);
        ImGui::PopFont();
      }
      ImGui::EndGroup();
      row_bottom = std::max(row_bottom, ImGui::GetItemRectMax().y);
    }
    // The text comes last because it gets the width the buttons left over.
    ImGui::SetCursorScreenPos(ImVec2(area.left(), area.top()));
    ImGui::BeginGroup();
    {
      // The toolkit wants the wrap position relative to the window's content, while the area is in
      // screen coordinates, so the window position is taken off and the scroll offset added. An
      // area from 300 to 500 in a window at 100 wraps at 400.
      ImGui::PushTextWrapPos(area.left() + area.remaining() - ImGui::GetWindowPos().x + ImGui::GetScrollX());
      space(2);
      text_at(16, p.text, texts.title);
      ImGui::PushFont(font(kSmallSize));
      text_colored(p.text_secondary, texts.detail);
      ImGui::PopFont();
      ImGui::PopTextWrapPos();
    }
    ImGui::EndGroup();
    row_bottom = std::max(row_bottom, ImGui::GetItemRectMax().y);
    ImGui::SetCursorScreenPos(row);
    // One item from the top of the row to the lowest edge found, so the frame encloses all three
    // parts whatever order they were placed in.
    ImGui::Dummy(ImVec2(1, row_bottom - row.y));
  });
  // The state's colour as a bar over the card's left edge.
  ImGui::GetWindowDrawList()->AddRectFilled(card.min, ImVec2(card.min.x + 4, card.max.y), to_u32(texts.color), 8,
                                            ImDrawFlags_RoundCornersLeft);
  if (toggle) toggle_streaming(controller, view);
  // Runs after the toggle. A failure replaces the status message and so shows up in the message
  // card.
  if (resync) {
    if (auto result = controller.resync(); !result) controller.set_status(fmt::format("Resync failed: {}", result.error()));
  }
}

void status_message_card(const Palette& p, WindowController& controller, const StatusView& view) {
  // Returns before the gap is added, so without a message the card takes no space.
  if (!view.status_message) return;
  space(8);
  FrameStyle style;
  style.margin = ImVec2(16, 12);
  style.border = scaled(p.danger, 0.6f);
  style.fill = p.surface;
  bool dismiss = false;
  frame(style, [&] {
    const ImVec2 row = ImGui::GetCursorScreenPos();
    ImGui::PushFont(font(16));
    const float glyph_width = ImGui::CalcTextSize("\u26A0").x;
    // Level with the middle of the buttons when the message sits beside them.
    const bool stacked = message_row_stacked(ImGui::GetContentRegionAvail().x - glyph_width - 8, 80);
    // Measured before the font is popped, since the line height must be that of the glyph's 16
    // point font. When the button goes below the message, the glyph stays level with the first
    // line.
    const float drop = stacked ? 0.0f : std::max(0.0f, (kButtonHeight - ImGui::GetTextLineHeight()) / 2);
    ImGui::PopFont();
    ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + drop));
    text_at(16, p.danger, "\u26A0");
    const float glyph_right = ImGui::GetItemRectMax().x;
    ImGui::SetCursorScreenPos(ImVec2(glyph_right + 8, row.y));
    ImGui::BeginGroup();
    // The width of 80 here, the button's own width and the one used for the stacking test above
    // must agree, or the glyph would be aligned for the wrong layout.
    message_row(*view.status_message, p.text, 80,
                [&] { dismiss = outline_button(p.border_strong, p.accent, "Dismiss", 80); });
    ImGui::EndGroup();
  });
  // Clears the message in the controller; this frame still shows the copy in the view.
  if (dismiss) controller.clear_status();
}

void status_line(const Palette& p, WindowController& controller, const StatusView& view) {
  const StreamState state = view.state();
  const StatusTexts texts = status_texts(view, p);
  const bool has_button = has_toggle(state);
  bool toggle = false;
  FrameStyle style;
  style.margin = ImVec2(16, 8);
  style.rounding = 4;
  style.border = p.border;
  style.fill = p.surface;
  const ImVec2 strip = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImDrawListSplitter splitter;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The backdrop must lie under the strip, but its height is known only once the strip is drawn.
  // Two channels solve this: the strip goes into channel 1 now, the backdrop into channel 0
  // afterwards, and the merge puts channel 0 first.
  splitter.Split(draw, 2);
  splitter.SetCurrentChannel(draw, 1);
  frame(style, [&] {
    const ImVec2 row = ImGui::GetCursorScreenPos();
    // At least 10 high, the diameter of the dot.
    const float line = std::max(ImGui::GetFrameHeight(), 10.0f);
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(row.x + 5, row.y + line / 2), 5, to_u32(texts.color));
    ImGui::SetCursorScreenPos(ImVec2(row.x + 10 + 12, row.y));
    RightToLeft area;
    if (has_button) {
      area.place(88, 12);
      if (state == StreamState::Disabled) {
        toggle = secondary_button(p, "Enable", 88);
        hover_tooltip("Reconnect and resume streaming (Ctrl+E)");
      } else {
        toggle = secondary_button(p, "Disable", 88);
        hover_tooltip("Stop streaming and release the speaker (Ctrl+E)");
      }
    }
    // Pushed before the name is shortened, because ellipsized measures in the current font.
    ImGui::PushFont(font(kSmallSize));
    const float text_y = row.y + (line - ImGui::GetTextLineHeight()) / 2;
    float x = area.left();
    if (view.session) {
      // Keeps 96 free for the dot and the state word after the name, but gives the name at least
      // 60: 300 remaining leaves 204, and 120 remaining gives 60 instead of 24.
      const std::string name = ellipsized(view.session->name, std::max(area.remaining() - 96, 60.0f));
      ImGui::SetCursorScreenPos(ImVec2(x, text_y));
      text_colored(p.text, name);
      x = ImGui::GetItemRectMax().x + 8;
      ImGui::SetCursorScreenPos(ImVec2(x, text_y));
      text_colored(p.text_muted, "\u00B7");
      x = ImGui::GetItemRectMax().x + 8;
    }
    ImGui::SetCursorScreenPos(ImVec2(x, text_y));
    // Without a session the word stands alone and takes the main text colour; after a name it is
    // secondary.
    text_colored(view.session ? p.text_secondary : p.text, texts.line_word);
    ImGui::PopFont();
    ImGui::SetCursorScreenPos(row);
    ImGui::Dummy(ImVec2(1, line));
  });
  // Added before the backdrop is painted, so the gap under the strip is covered as well.
  space(6);
  splitter.SetCurrentChannel(draw, 0);
  draw->AddRectFilled(strip, ImVec2(strip.x + width, ImGui::GetCursorScreenPos().y), to_u32(p.background));
  // Puts the two channels back into one list in order; it has to happen before anything else is
  // drawn in this window.
  splitter.Merge(draw);
  if (toggle) toggle_streaming(controller, view);
}

}  // namespace corvane::gui
