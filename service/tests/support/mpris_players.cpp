/*
 * Runs media players as child processes on a test's session bus. MpvPlayer first makes its tagged
 * files with sox, then starts mpv on them and steers it through dbus-send. FakeMprisPlayer passes
 * its texts to a Python script and returns only after the script has reported that it is ready;
 * the MpvPlayer constructor has no such wait of its own.
 */
#include "support/mpris_players.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

namespace corvane::test {

using namespace std::chrono_literals;

MpvPlayer::MpvPlayer(const SessionBus& bus, const std::vector<Track>& tracks) : bus_(bus) {
  std::vector<std::string> args{"--no-config",  "--no-terminal", "--no-video", "--ao=null", "--loop-playlist=inf",
                                "--script=/usr/lib/mpv-mpris/mpris.so"};
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const std::string file = (home_.root() / fmt::format("track{}.ogg", i)).string();
    const auto& t = tracks[i];
    // "-n" stands for no input file: the sound is a synthesised 440 Hz tone. "--comment" replaces
    // the default comment and "--add-comment" adds to it, so all three tags are kept.
    const auto made = run("/usr/bin/sox", {"-n", "-r", "44100", "-c", "2", "--comment", "TITLE=" + t.title,
                                           "--add-comment", "ARTIST=" + t.artist, "--add-comment", "ALBUM=" + t.album,
                                           file, "synth", "30", "sine", "440"},
                          home_.env());
    if (made.code != 0) throw std::runtime_error("sox could not make a track: " + made.err);
    args.push_back(file);
  }
  child_ = std::make_unique<Child>("/usr/bin/mpv", args, bus.env());
}

bool MpvPlayer::call(const std::string& method) {
  // With --print-reply dbus-send waits for the answer, so its exit code tells whether the call
  // succeeded. Its 2 s reply limit runs out before the 5 s limit on the process.
  const auto done = run("/usr/bin/dbus-send", {"--session", "--print-reply", "--reply-timeout=2000",
                                               "--dest=org.mpris.MediaPlayer2.mpv", "/org/mpris/MediaPlayer2",
                                               "org.mpris.MediaPlayer2.Player." + method},
                        bus_.env(), 5s);
  return done.code == 0;
}

FakeMprisPlayer::FakeMprisPlayer(const SessionBus& bus, const std::string& name, const std::string& status,
                                 const std::string& metadata, double hang_seconds) {
  child_ = std::make_unique<Child>(
      "/usr/bin/python3",
      std::vector<std::string>{CORVANE_TEST_SUPPORT_DIR "/fake_mpris_player.py", name, status, metadata,
                               fmt::format("{}", hang_seconds)},
      bus.env());
  // If this throws, the finished member child_ is still destroyed.
  if (!child_->wait_for_stdout("ready\n", 10s)) throw std::runtime_error("the fake player did not start: " + child_->err());
}

}  // namespace corvane::test
