// Media players on a private session bus (support/session_bus.hpp) for the now-playing
// tests: Debian's mpv with its MPRIS plugin playing a tagged file, and a scripted player
// (fake_mpris_player.py) that can say what real players seldom do.
// Every process is ended by its PID when its object goes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/session_bus.hpp"

namespace corvane::test {

// The tags of one track.
struct Track {
  std::string title;
  std::string artist;
  std::string album;
};

// mpv playing, in a loop and without sound, 30 s files whose tags hold these texts.
class MpvPlayer {
 public:
  MpvPlayer(const SessionBus& bus, const std::vector<Track>& tracks);
  MpvPlayer(const SessionBus& bus, const std::string& title, const std::string& artist, const std::string& album)
      : MpvPlayer(bus, {Track{title, artist, album}}) {}
  // Pause, Play and Next through MPRIS, as a desktop's media keys do; true when mpv answered.
  bool pause() { return call("Pause"); }
  bool play() { return call("Play"); }
  bool next() { return call("Next"); }

 private:
  bool call(const std::string& method);
  const SessionBus& bus_;
  TempHome home_;
  std::unique_ptr<Child> child_;
};

class FakeMprisPlayer {
 public:
  // Owns org.mpris.MediaPlayer2.{name}; `metadata` as fake_mpris_player.py takes it.
  FakeMprisPlayer(const SessionBus& bus, const std::string& name, const std::string& status,
                  const std::string& metadata, double hang_seconds = 0);

 private:
  std::unique_ptr<Child> child_;
};

}  // namespace corvane::test
