// The desktop's "now playing" from its media players over MPRIS on the session bus: the
// player that playerctld follows when it runs, else the first player (by bus name) that
// plays, else the first that is paused; its title, artists (joined with ", ") and album.
// Every D-Bus call is bounded to 1 s; anything of an unexpected type counts as empty.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/now_playing.hpp"

namespace sdbus {
class IConnection;
}

namespace corvane::desktop {

// The most bytes of each text taken from a player.
inline constexpr std::size_t kMaxNowPlayingBytes = 1024;
inline constexpr std::chrono::seconds kMprisCallTimeout{1};

// One reader per thread (a bus connection is not shared between threads). It connects at
// its first read and again after the bus went away.
class MprisReader {
 public:
  // The user's session bus (DBUS_SESSION_BUS_ADDRESS), or (tests) the bus at this address.
  // sdbus-c++ 1.2 leaks the bus object of a connection to an explicit address that fails,
  // so the program itself always takes the session bus from the environment.
  explicit MprisReader(std::optional<std::string> bus_address = std::nullopt);
  ~MprisReader();
  MprisReader(const MprisReader&) = delete;
  MprisReader& operator=(const MprisReader&) = delete;

  // What the current player plays; none without a session bus, without a playing or
  // paused player, or when title, artist and album are all empty.
  std::optional<NowPlaying> read();

 private:
  sdbus::IConnection* connect();
  std::optional<std::string> bus_address_;
  std::unique_ptr<sdbus::IConnection> bus_;
};

// A reader on the user's session bus as the now-playing cycle takes it.
NowPlayingReader make_mpris_reader();

}  // namespace corvane::desktop
