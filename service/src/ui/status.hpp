// The top of the window: the header title (name and version), the status card with its state
// glyph, title, detail and buttons, the status message card, and the one-line status that is
// pinned to the top while the status card is scrolled away. Everything is read from the
// controller when the frame is drawn; nothing is kept between frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ui/controller.hpp"
#include "ui/look.hpp"
#include "ui/status_mark.hpp"

namespace corvane::gui {

enum class StreamState { Connecting, NoSpeaker, Disabled, Standby, Streaming };

StreamState stream_state(bool connecting, bool has_session, bool streaming_enabled, bool audio_active);
// Packets per second since start, in whole numbers: 0 seconds, or a time that cannot be
// computed, count as 1.
std::uint64_t packet_rate(std::uint64_t packets, std::optional<std::uint64_t> seconds);

// What one frame reads of the controller, once.
struct StatusView {
  std::optional<std::string> connecting_to;
  std::optional<SessionView> session;
  bool streaming_enabled = true;
  bool audio_active = false;
  std::uint64_t packets_sent = 0;
  std::optional<std::uint64_t> seconds_since_start;
  std::optional<std::string> status_message;

  StreamState state() const {
    return stream_state(connecting_to.has_value(), session.has_value(), streaming_enabled, audio_active);
  }
  StatusMark mark() const { return status_mark(session.has_value(), streaming_enabled, audio_active); }
};
StatusView read_status(WindowController& controller);

// The card's title and detail line for the state (speaker names and addresses filled in).
struct StatusTexts {
  std::string title;
  std::string detail;
  const char* glyph;
  std::string line_word;
  Color color;
};
StatusTexts status_texts(const StatusView& view, const Palette& palette);

void header_title(const Palette& palette);
void status_card(const Palette& palette, WindowController& controller, const StatusView& view);
void status_message_card(const Palette& palette, WindowController& controller, const StatusView& view);
void status_line(const Palette& palette, WindowController& controller, const StatusView& view);

}  // namespace corvane::gui
