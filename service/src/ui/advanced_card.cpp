/*
 * Draws the collapsible card of power-user settings anew on each frame, in immediate-mode style. A
 * clickable header decides whether the body is drawn; the body is three groups of rows whose
 * captions come from one shared table, looked up by position. The controller owns the values: each
 * group reads them, lets the widgets edit local copies and hands the results back within the same
 * frame. The caller's card state carries what must outlive a frame, namely whether the card is
 * open and a latency edit still in progress.
 */
#include "ui/advanced_card.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "app/release_fetch.hpp"
#include "ui/fonts.hpp"
#include "ui/widgets.hpp"

namespace corvane::gui {
namespace {

// The dummy item is followed by the style's own item spacing, so that amount is taken off first:
// with a spacing of 4, space(12) submits a dummy 8 high and the cursor moves 12. A height below
// the spacing becomes a dummy of 0, which still moves the cursor by one whole spacing.
void space(float height) { ImGui::Dummy(ImVec2(0, std::max(0.0f, height - ImGui::GetStyle().ItemSpacing.y))); }

struct RowTexts {
  const char* label;
  const char* hint;
  // Left empty for the update row, whose text is built at run time; row_head puts update_help() in
  // its place.
  std::string_view help;
};

// The release service's web domain, for row 7's help text: the prefix without its scheme
// and trailing "/".
std::string release_domain() {
  std::string_view prefix = update::built_in_release_endpoint().web_prefix;
  if (prefix.starts_with("https://")) prefix.remove_prefix(8);
  // Takes off one slash at most.
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  return std::string(prefix);
}

// The text is built on the first call and kept until the program ends, so the view that row_head
// makes of it stays valid and later frames don't format it again.
const std::string& update_help() {
  static const std::string text = fmt::format(
      "Once a day the app fetches the latest release entry from {} \u2014 a plain web request carrying only the app "
      "version, so GitHub sees your IP address as any website would. If a newer version exists, a strip at the top "
      "offers a link to the download page; nothing is downloaded or installed automatically. You can also check on "
      "demand from the ? menu. Development builds never check.",
      release_domain());
  return text;
}

// The position in this table is the row's identity: the row functions pass 0 to 2 for the audio
// tunables, 3 to 5 for AirPlay and 6 to 8 for the preferences, while the comments count from 1.
// Inserting or moving an entry means changing those indices and the special case for 6 in
// row_head.
const RowTexts kRows[] = {
    {"Clock-drift compensation",
     "Try +50 to +100 ppm if audio gradually falls behind; negative if it gradually gets ahead.",
     "Your PC and the speaker each have a tiny crystal oscillator that tracks time, and they drift apart by a few "
     "parts per million. Over many minutes that drift is enough to push audio out of sync. Positive values make the "
     "service produce frames slightly faster than real-time (catches up if the speaker is gaining); negative drops "
     "frames (catches up if the speaker is losing). Most setups need 0; if you notice audio creeping out of sync "
     "after 10\u201320 minutes of continuous play, nudge in steps of \u00B125 ppm until it stays put."},
    {"Silence pacing", "Higher than 10 ms shrinks latency after a pause. Stay below ~30 to avoid dropouts.",
     "When nothing is playing on Windows, the service still sends frames of silence to the speaker (otherwise the "
     "speaker drops the connection). The speaker buffers a bit ahead \u2014 when real audio comes back, that buffer "
     "adds latency before you hear it. Setting this higher than 10 ms makes the silence frames go slower than "
     "real-time, draining the buffer during the quiet passages, so post-pause latency is smaller. Too high (>30) and "
     "the buffer runs dry and you hear dropouts."},
    {"Latency-adjust step", "Larger = the \u2212/+ buttons act faster but produce a louder click.",
     "When you press one of the \u2212/+ buttons in the Latency card, the service adds or drops a few audio frames "
     "each packet until it's caught up the requested amount. This setting controls how many frames per packet. "
     "Larger values reach the target faster but make a louder click; smaller values are smoother but slower. The "
     "default of 4 frames is ~0.09 ms per packet, which most listeners can't hear."},
    {"AirPlay buffer (latency)",
     "Lower = less delay, less margin for Wi-Fi hiccups. 2000 ms is what iTunes uses.",
     "How much audio an AirPlay speaker holds before playing it. This is most of the delay you hear on AirPlay, so "
     "lowering it lowers the delay in step \u2014 but any Wi-Fi hiccup longer than the buffer becomes a dropout. A "
     "recent Apple TV copes with very small values on a good network; AirPort Express and most AirPlay speakers "
     "need roughly 100\u2013350 ms, and a speaker that reports its own minimum is never driven below it. Applies to "
     "AirPlay 1 speakers and the AirPlay 2 realtime stream; below 1000 ms an AirPlay 2 speaker is switched to the "
     "realtime stream automatically. Takes effect the next time you connect."},
    {"AirPlay 2 stream mode", "Realtime \u2248 0.25 s latency; buffered \u2248 1\u20132 s but is what iPhones use.",
     "AirPlay 2 has two stream kinds. Buffered (the default when the speaker supports it) is what iPhones use: the "
     "speaker holds a second or two of audio, riding out Wi-Fi hiccups at the cost of that much latency. Realtime is "
     "the low-latency kind (~250 ms). Some speakers accept the realtime handshake but never actually play it \u2014 "
     "if one mode is silent, try the other. Takes effect the next time you connect to the speaker."},
    {"AirPlay MFi encryption (experimental)",
     "Off = plain audio (the proven mode). On = try iTunes-style et=4 encryption first.",
     "Some speakers (Sonos among them) advertise the MFi encryption mode iTunes uses. Streaming works without it, "
     "but if a speaker connects and stays silent this is worth an experiment: when enabled, the app first tries the "
     "encrypted handshake and falls back to plain audio if the speaker refuses. A refused attempt can make the "
     "speaker unresponsive for up to half a minute, which is why this is off by default. Takes effect the next time "
     "you connect."},
    {"Check for updates", "Asks GitHub once a day whether a newer version exists. Nothing installs by itself.", {}},
    {"Show now-playing on the speaker", "Send the current track's title/artist/album to the speaker's display.",
     "When on, Corvane reads whatever Windows reports as \"now playing\" (the same title/artist the media keys show) "
     "and forwards it to the speaker so it appears on the speaker's screen or in its app. It reads whichever app "
     "currently has media focus. Off by default; works on AirPlay 1 (RAOP) speakers like Sonos in AirPlay mode."},
    {"Privacy mode", "Serve the audio stream only to the speaker you're streaming to.",
     "The speaker fetches your PC's audio from a plain HTTP URL, so by default anyone on your network who knows that "
     "URL can listen to whatever your PC plays. Privacy mode serves the stream only to the speaker you're streaming "
     "to (and this PC itself): its addresses are allowed for as long as its session lasts, and switching to a "
     "different speaker cuts off anything still listening from the previous one. A refused device is named in a "
     "message, so you can tell a phone from a speaker. In a Sonos group the unit that fetches the stream is the "
     "group's coordinator \u2014 pick that one, or turn privacy mode off, if playback breaks. AirPlay speakers are "
     "unaffected either way (audio is pushed to them directly, not fetched from the URL)."},
};

// A row's label with its help, its hint, and the room before its control.
void row_head(const Palette& p, int row) {
  // The index is not checked, so it must be between 0 and 8.
  const RowTexts& texts = kRows[row];
  info_label(texts.label, p, row == 6 ? std::string_view(update_help()) : texts.help);
  space(2);
  // The smaller font covers the hint alone; the pop has to come before the row's control is drawn,
  // or the control would be small too.
  ImGui::PushFont(font(kSmallSize));
  text_wrapped_colored(p.text_secondary, texts.hint);
  ImGui::PopFont();
  space(6);
}

void small_wrapped(Color color, std::string_view text) {
  ImGui::PushFont(font(kSmallSize));
  text_wrapped_colored(color, text);
  ImGui::PopFont();
}

// The header: a 32-point row across the card that flips the card on a click, or on Enter
// or Space while it has the keyboard focus. True when it was flipped.
bool header(const Palette& p, bool open) {
  // Read before the button is submitted, because the button moves the cursor on. The outline, the
  // word and the triangle are later painted over the button from this corner.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  bool flipped = ImGui::InvisibleButton("advanced_toggle", ImVec2(width, kButtonHeight));
  hover_tooltip("Tuning knobs for power users");
  // IsItemFocused speaks of the last submitted item, so no other widget may come between the
  // button and these checks. The second condition hides the outline while the toolkit has its
  // keyboard highlight switched off, as after mouse use.
  const bool focused = ImGui::IsItemFocused() && !GImGui->NavDisableHighlight;
  // Space reaches the row as the toolkit's activation; Enter is taken here.
  if (ImGui::IsItemFocused() && !flipped && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false)) {
    // The key test above ignores key repeat, so holding Enter down flips the card once instead of
    // flickering it open and shut.
    flipped = true;
  }
  // Drawing straight into the window's list submits no items, so the layout cursor stays below the
  // button, where the body starts.
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (focused) {
    draw->AddRect(ImVec2(at.x - 2, at.y - 2), ImVec2(at.x + width + 2, at.y + kButtonHeight + 2), to_u32(p.accent), 4,
                  0, 2);
  }
  ImFont* body = font(kBodySize);
  // Centres the line of text in the row: a font size of 14 in the 32-point row leaves 18, so the
  // text starts 9 below the top.
  const float y = at.y + (kButtonHeight - body->FontSize) / 2;
  constexpr const char* kWord = "Advanced";
  draw->AddText(body, kBodySize, ImVec2(at.x, y), to_u32(p.text), kWord);
  // Measured without a width limit or wrapping, to set the triangle 8 to the right of the word.
  const float word = body->CalcTextSizeA(kBodySize, FLT_MAX, 0, kWord).x;
  // Here open is still the state before this frame's click, so the triangle turns one frame after
  // the body appears or disappears.
  draw->AddText(body, kBodySize, ImVec2(at.x + word + 8, y), to_u32(p.text_secondary), open ? "\u25BE" : "\u25B8");
  return flipped;
}

// Rows 1 to 3: the audio loop's tunables, stored back on every frame, clamped to what the
// command line allows.
void tunable_rows(const Palette& p, WindowController& controller) {
  const AudioTunables before = controller.audio_tunables();
  std::int64_t drift = before.rate_fudge_ppm;
  // Capped before the cast, since an unsigned value above INT64_MAX would otherwise turn negative
  // and end up as the smallest pace.
  std::int64_t pace = static_cast<std::int64_t>(std::min<std::uint64_t>(before.silence_pace_ms, INT64_MAX));
  std::int64_t step = before.adjust_step_frames;
  row_head(p, 0);
  (void)numeric_row("drift", drift, p, -kDriftShown, kDriftShown, " ppm", 0, "0 ppm");
  space(12);
  row_head(p, 1);
  (void)numeric_row("pace", pace, p, 1, kPaceShownMax, " ms", 10, "10 ms");
  space(12);
  row_head(p, 2);
  (void)numeric_row("step", step, p, 1, kStepShownMax, " frames", 4, "4 frames");
  space(12);
  // The clamps work on the 64-bit values before the narrowing casts, so an out-of-range number
  // lands on a limit instead of wrapping. A pace or step of 0 is stored as 1. The stored limits
  // are constants separate from the shown ones handed to the rows.
  controller.set_audio_tunables({static_cast<std::int32_t>(std::clamp(drift, -kDriftStored, kDriftStored)),
                                 static_cast<std::uint64_t>(std::clamp<std::int64_t>(pace, 1, kPaceStoredMax)),
                                 static_cast<std::uint32_t>(std::clamp<std::int64_t>(step, 1, kStepStoredMax))});
}

// Rows 4 to 6: AirPlay settings, stored and saved only when they differ from the stored
// values; the buffer only once its edit has ended.
void airplay_rows(const Palette& p, WindowController& controller, AdvancedCard& card) {
  const AirplaySettings stored = controller.airplay_settings();
  // A pending edit takes precedence over the stored value; without it, each frame would start
  // again from the stored number and lose what the user has entered so far.
  std::int64_t latency =
      card.latency_edit.value_or(std::clamp<std::int64_t>(stored.latency_ms, kLatencyMin, kLatencyMax));
  row_head(p, 3);
  // The 2000 equals the default of airplay_latency_ms in UserConfig; if that default changes, both
  // the number and its text here need to follow.
  const NumericRowEdit edit = numeric_row("airplay_latency", latency, p, kLatencyMin, kLatencyMax, " ms", 2000,
                                          "2000 ms");
  if (edit.editing) {
    // Parked in the card until the next frame, with nothing sent to the controller: going from
    // 2000 to 500 doesn't store the values passed through on the way.
    card.latency_edit = latency;
  } else {
    card.latency_edit.reset();
    // Reached on each frame without an edit, so the comparison is what keeps the setter quiet. A
    // stored value outside the limits was clamped above and therefore differs, so it is written
    // back as the nearest limit the first time the row is drawn idle.
    if (latency != static_cast<std::int64_t>(stored.latency_ms)) controller.set_airplay_latency_ms(static_cast<std::uint32_t>(latency));
  }
  space(12);

  bool realtime = stored.prefer_realtime;
  row_head(p, 4);
  ImGui::Checkbox("Prefer low-latency realtime", &realtime);
  // The checkbox changes only the local copy. Without this comparison the setter would run on
  // every frame the card is open.
  if (realtime != stored.prefer_realtime) controller.set_prefer_realtime_airplay(realtime);
  space(12);

  bool mfi = stored.mfi_encryption;
  row_head(p, 5);
  ImGui::Checkbox("Try et=4 MFi encryption first", &mfi);
  if (mfi != stored.mfi_encryption) controller.set_airplay_mfi_encryption(mfi);
  space(12);
}

// Rows 7 to 9: preferences, whose setters save only on a change.
void preference_rows(const Palette& p, WindowController& controller) {
  bool updates = controller.check_for_updates();
  row_head(p, 6);
  ImGui::Checkbox("Check for updates once a day", &updates);
  // Called on every frame, unlike the guarded calls in airplay_rows; a setter added to this group
  // has to ignore unchanged values itself.
  controller.set_check_for_updates(updates);
  space(12);

  bool now_playing = controller.forward_now_playing();
  row_head(p, 7);
  ImGui::Checkbox("Forward Windows' now-playing info", &now_playing);
  controller.set_forward_now_playing(now_playing);
  space(12);

  bool privacy = controller.privacy_mode();
  row_head(p, 8);
  ImGui::Checkbox("Only the active speaker may fetch the stream", &privacy);
  controller.set_privacy_mode(privacy);
  // Tests the value after the checkbox, so the notes come and go in the same frame as the tick.
  if (privacy) {
    small_wrapped(p.text_secondary, "Switching speakers cuts off any device still receiving the stream from the "
                                    "previous one.");
    if (controller.web_ui_enabled()) {
      small_wrapped(p.warning,
                    "\u26A0  The web UI is on: anyone on your network who can open it can point the stream at another "
                    "device, which defeats privacy mode. Turn one of the two off.");
    }
  }
  space(12);
}

}  // namespace

void advanced_card(const Palette& p, WindowController& controller, AdvancedCard& card) {
  // Keeps the ids used inside, such as "drift" or "pace", apart from equal ones elsewhere in the
  // window. The push and pop sit outside the lambda, so its early return can't leave them
  // unbalanced.
  ImGui::PushID("advanced");
  frame(card_style(p), [&] {
    // Flipped before the test below, so a click shows or hides the body in the same frame.
    if (header(p, card.open)) card.open = !card.open;
    if (!card.open) {
      // An edit still pending when the card closes is dropped without being stored: with 2000
      // stored and 500 pending, reopening the card shows 2000 again.
      card.latency_edit.reset();
      return;
    }
    space(8);
    tunable_rows(p, controller);
    airplay_rows(p, controller, card);
    preference_rows(p, controller);
  });
  ImGui::PopID();
}

}  // namespace corvane::gui
