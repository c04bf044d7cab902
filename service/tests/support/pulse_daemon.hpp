// A private PulseAudio daemon for one test: its own runtime folder and socket, null sinks
// (no hardware), anonymous access, started and killed by the test, so parallel tests never
// share a server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace corvane::test {

struct NullSink {
  std::string name;         // the server's sink name
  std::string description;  // the name users see
  std::uint32_t rate = 48000;
  std::string format = "s16le";
};

class PulseDaemon {
 public:
  // The first sink becomes the default. Fails the calling test when the server does not
  // come up within 10 s.
  explicit PulseDaemon(std::vector<NullSink> sinks = {{"corvane_test", "Corvane Test Speakers"}});
  ~PulseDaemon();

  bool ready() const { return ready_; }
  // "unix:/…/native"
  std::string server() const;
  // The environment of a client process: a private home plus PULSE_SERVER.
  std::map<std::string, std::string> client_env() const;
  // Points this test process's own audio clients at the daemon.
  void use_in_this_process() const;
  // Plays a generated tone (sox, then paplay) into `sink`; returns the player, which ends
  // with the tone.
  std::unique_ptr<Child> play_tone(const std::string& sink, double hz, double seconds) const;
  // Ends the daemon at once (SIGKILL), as when the audio server crashes.
  void kill();

  const TempHome& home() const { return home_; }

 private:
  TempHome home_;
  std::unique_ptr<Child> daemon_;
  bool ready_ = false;
};

// The full path of a program found in PATH, or the name itself.
std::string find_program(const std::string& name);

}  // namespace corvane::test
