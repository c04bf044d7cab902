// The speaker volume of an AirPlay session, either generation: the receiver's level in dB
// for a percentage, and the volume and mute that a session offers the controller (a
// `SessionVolume`), which its own set_volume and set_mute go through too, so that there is
// one stored volume. The request that carries the level is the session's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "base/error.hpp"
#include "volume/session_volume.hpp"

namespace corvane::airplay {

// The receiver's volume in dB for a level 0..100 (above 100 counts as 100): -144 (silent)
// for 0, else (level - 1) x 30/99 - 30 in single precision (30/99 as the float nearest it,
// 0.30303031), so 1 is -30, 80 is -6.060606 and 100 is 0.
float volume_db(std::uint32_t level);

class AirplayVolume final : public SessionVolume {
 public:
  // Sends one level in dB on the session's control connection; it fails once the session
  // has stopped, so that a late request never reaches a torn-down connection.
  using SendDb = std::function<Result<void>(float db)>;

  AirplayVolume(SendDb send, std::uint32_t volume) : send_(std::move(send)), volume_(volume) {}
  // Stores min(level, 100) and sends its dB level.
  Result<void> set_volume(std::uint32_t level) override;
  // -144 dB when muted or at volume 0, else the stored volume's level; the stored volume
  // stays, so unmuting restores it.
  Result<void> set_mute(bool muted) override;
  std::uint32_t volume() const { return volume_.load(); }

 private:
  SendDb send_;
  std::atomic<std::uint32_t> volume_;
};

}  // namespace corvane::airplay
