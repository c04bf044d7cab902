/*
 * Writes a start script for a PulseAudio daemon into a temporary home, starts the daemon on it and
 * polls with pactl until it answers. Clients reach it through the socket path that server()
 * derives from the same home, passed on as PULSE_SERVER. Every program runs through Child or
 * run(), which take a path and do no PATH search, hence find_program.
 */
#include "support/pulse_daemon.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace corvane::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  // The bare name is handed on, so a missing program shows up as a failed start and not as an
  // error here.
  return name;
}

PulseDaemon::PulseDaemon(std::vector<NullSink> sinks) {
  const fs::path runtime = home_.root() / "runtime" / "pulse";
  fs::create_directories(runtime);
  const fs::path script = home_.root() / "daemon.pa";
  {
    // The inner block closes the file, so the whole script is on disk before the daemon reads it.
    std::ofstream out(script);
    out << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (runtime / "native").string() << "\n";
    for (const auto& sink : sinks) {
      out << "load-module module-null-sink sink_name=" << sink.name << " rate=" << sink.rate
          << " channels=2 format=" << sink.format << " sink_properties=\"device.description='" << sink.description
          << "'\"\n";
    }
    // Comes after the sinks are loaded, since the default must name an existing one. The
    // constructor uses this last step as its sign of readiness.
    if (!sinks.empty()) out << "set-default-sink " << sinks.front().name << "\n";
  }
  auto env = home_.env();
  env["PULSE_RUNTIME_PATH"] = runtime.string();
  // -n skips the system's default script, so only the modules listed in ours are loaded. The idle
  // time of -1 keeps the daemon up while no client is connected.
  daemon_ = std::make_unique<Child>(
      find_program("pulseaudio"),
      std::vector<std::string>{"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--fail=yes",
                               "--log-target=file:" + (home_.root() / "daemon.log").string(), "-F", script.string()},
      env);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    auto info = run(find_program("pactl"), {"info"}, client_env(), 5s);
    // An answer alone is not enough: the server may reply before the script has finished, with the
    // default sink not yet set.
    if (info.code == 0 && (sinks.empty() || info.out.find("Default Sink: " + sinks.front().name) != std::string::npos)) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  // Records a failure without throwing, so the object still exists and ready() stays false.
  ADD_FAILURE() << "the PulseAudio daemon did not come up";
}

PulseDaemon::~PulseDaemon() { kill(); }

std::string PulseDaemon::server() const {
  return "unix:" + (home_.root() / "runtime" / "pulse" / "native").string();
}

std::map<std::string, std::string> PulseDaemon::client_env() const {
  auto env = home_.env();
  env["PULSE_SERVER"] = server();
  return env;
}

void PulseDaemon::use_in_this_process() const { ::setenv("PULSE_SERVER", server().c_str(), 1); }

std::unique_ptr<Child> PulseDaemon::play_tone(const std::string& sink, double hz, double seconds) const {
  const std::string wav = (home_.root() / ("tone-" + std::to_string(static_cast<int>(hz)) + ".wav")).string();
  // sox runs to its end first, so paplay opens a complete file. A tone of 440.0 Hz goes to
  // tone-440.wav.
  auto made = run(find_program("sox"),
                  {"-n", "-r", "48000", "-c", "2", "-b", "16", wav, "synth", std::to_string(seconds), "sine",
                   std::to_string(hz), "vol", "0.5"},
                  client_env(), 20s);
  // A failed sox marks the test as failed but does not stop it; the player is started all the
  // same.
  EXPECT_EQ(made.code, 0) << made.err;
  return std::make_unique<Child>(find_program("paplay"), std::vector<std::string>{"--device=" + sink, wav},
                                 client_env());
}

void PulseDaemon::kill() {
  // Lets the destructor run after a test has already killed the daemon itself.
  if (!daemon_) return;
  daemon_->signal(SIGKILL);
  // Reaps the process, so the server is really gone when this returns.
  daemon_->wait(10s);
  daemon_.reset();
}

}  // namespace corvane::test
