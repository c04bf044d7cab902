// The volume/ folder: the speaker volume as the UPnP and AirPlay sessions, the volume worker
// and the controller share it: what a session offers (session_volume) and the echo
// suppression between the computer's and the speaker's volume (this file).
//
// Echo suppression between the Windows volume and the speaker's volume. Each side's change
// is passed to the other, and the report that only echoes such a change (the same level
// within 250 ms) is dropped, so the two never chase each other. Volume only; mute reports
// pass without it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.hpp"

namespace corvane {

class VolumeSync {
 public:
  // A report within this time of our own change at the same level is its echo.
  static constexpr std::chrono::milliseconds kEchoWindow{250};

  struct Decision {
    bool apply = false;       // pass the level to the other side
    std::uint32_t level = 0;  // the report limited to 100
    friend bool operator==(const Decision&, const Decision&) = default;
  };

  // `clock` must outlive the object.
  explicit VolumeSync(Clock& clock = Clock::system()) : clock_(clock) {}

  // Windows reports a volume (percent); apply = set it on the speaker.
  Decision on_windows_volume(std::uint32_t percent);
  // The speaker reports a volume (percent); apply = set it in Windows.
  Decision on_speaker_volume(std::uint32_t percent);
  // The speaker's level became known otherwise (read from it, or set by our own slider).
  void set_speaker_level(std::uint32_t level);
  // The known speaker level, none until one is known. Every level pushed into Windows and
  // every Windows level passed on to the speaker becomes it, so it is also the last of
  // those: the level a mute push into Windows carries.
  std::optional<std::uint32_t> speaker_level() const;

  // The computer's volume as the driver last reported it (every Windows report) or as it
  // was last pushed into the driver; none until then, and always none without a driver (the
  // sine and capture sources). A new AirPlay session starts at it.
  std::optional<std::uint32_t> endpoint_level() const;
  // A level pushed into the driver (limited to 100).
  void set_endpoint_level(std::uint32_t level);

 private:
  struct Stamp {
    std::uint32_t level;
    Clock::Instant at;
  };
  Decision pass_on(std::uint32_t percent, std::string_view side, const std::optional<Stamp>& set_on_this_side,
                   std::optional<Stamp>& set_on_other_side);

  Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> speaker_level_;  // none until known
  std::optional<std::uint32_t> endpoint_level_;
  std::optional<Stamp> set_on_speaker_;
  std::optional<Stamp> set_in_windows_;
};

}  // namespace corvane
