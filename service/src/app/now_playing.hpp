// Now-playing forwarding: every 2 s the title, artist and album of what the desktop plays
// go to the active AirPlay 1 speaker, once for each change. The reader of the desktop's
// media players (MPRIS, in the desktop layer) and the speaker to send to are handed in, so
// the cycle runs without D-Bus or a session in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace corvane::airplay {
struct SharedRtspConnection;
}

namespace corvane {

// What plays now; each text possibly empty, never all three.
struct NowPlaying {
  std::string title;
  std::string artist;
  std::string album;
  friend bool operator==(const NowPlaying&, const NowPlaying&) = default;
};

// A blocking read of what plays now: none when nothing plays, a read fails, or title,
// artist and album are all empty.
using NowPlayingReader = std::function<std::optional<NowPlaying>()>;
// Sends the three texts to one speaker.
using NowPlayingSend = std::function<Result<void>(const NowPlaying&)>;
// This cycle's speaker: none when forwarding is off or the active session is no AirPlay 1
// session. What it returns (references to the session's connection) is let go at the end
// of the cycle.
using NowPlayingTarget = std::function<std::optional<NowPlayingSend>()>;

// The cycle's memory of what it last handed to a speaker.
class NowPlayingForwarder {
 public:
  NowPlayingForwarder(NowPlayingReader read, NowPlayingTarget target)
      : read_(std::move(read)), target_(std::move(target)) {}

  // One cycle (log target corvane::app): without a speaker nothing is read; what plays is
  // sent when it differs from what was last sent, and a failed send is not repeated until
  // it changes. No speaker, or nothing playing, forgets what was sent, so the next speaker
  // or the same track played again gets it at the next cycle.
  void cycle();

  const std::optional<NowPlaying>& last_sent() const { return last_sent_; }

 private:
  NowPlayingReader read_;
  NowPlayingTarget target_;
  std::optional<NowPlaying> last_sent_;
};

// A cycle every 2 s, slept in 100 ms steps.
inline constexpr std::chrono::milliseconds kNowPlayingCycle{2000};
inline constexpr std::chrono::milliseconds kNowPlayingStep{100};

// The body of `corvane-now-playing`: cycles until `shutdown`, seen within a step (or after
// a read or send in progress).
void run_now_playing(NowPlayingForwarder& forwarder, const std::atomic<bool>& shutdown,
                     Clock& clock = Clock::system());

// The sender for an AirPlay 1 session: its texts as DMAP metadata at the session's current
// RTP time, on the session's own connection (whose lock the send takes).
NowPlayingSend airplay1_now_playing_sender(std::shared_ptr<airplay::SharedRtspConnection> connection,
                                           std::shared_ptr<std::atomic<std::uint32_t>> rtptime);

}  // namespace corvane
