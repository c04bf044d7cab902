// corvane-driver-host: runs the driver `Corvane` on Linux and serves its control device.
//
//   corvane-driver-host [--render FILE.wav | --raw PATH|-] [--stop-at-eof] [--socket PATH]
//                       [--admin-socket PATH] [--simulated-clock] [--strict]
//
// Admin commands, one a line on standard input or the admin socket: play FILE | play -,
// pause, resume, stop, volume MB [CH], volume-pct P, mute 0|1, add-device, remove-device,
// stall MS (0..60000), stats, quit; a line over 4096 bytes is refused. Events are printed
// one a line; "ready" once the control device is served.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <utility>

#include <poll.h>
#include <csignal>

#include "base/log.hpp"
#include "base/text.hpp"
#include "host.h"
#include "pulse.h"

namespace {

using namespace corvane;
using namespace corvane::host;

// Turns text lines from standard input and admin sockets into calls on one driver host, and prints
// the host's events to standard output and to the connected admin clients. The main thread starts
// the host, the control socket, an optional source and bridge, then an admin thread that gives
// each client a thread of its own. Readers cut their input into lines and run them one at a time
// under a shared command lock. A signal or the quit command sets a flag that the loops poll, after
// which the main thread takes everything down in order.
std::mutex g_out_mutex;
// Guarded by g_out_mutex. A descriptor is erased and closed under that lock, so print_line cannot
// send to a number that has been closed or reused.
std::vector<int> g_admin_clients;

// Serves as the host's event sink and so runs on several threads; the lock keeps lines whole.
// Play, pause and resume emit with the host's stream mutex held, so nothing here may call back
// into methods that take it.
void print_line(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  std::string text = line + "\n";
  // MSG_NOSIGNAL turns a vanished peer into an ignored error. The client's own reader removes it
  // from the list when its read ends.
  for (int fd : g_admin_clients) ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// The suffix match is exact, so a name ending in .WAV is opened as raw stereo samples.
Result<std::unique_ptr<RenderSource>> open_source(const std::string& path) {
  if (path == "-" || !path.ends_with(".wav")) return open_raw(path);
  return open_wav(path);
}

// Runs one admin command; false for quit.
bool command(DriverHost& host, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  // Success prints nothing here; play, volume and mute announce themselves through the host's
  // events.
  auto report = [](const Result<void>& r) {
    if (!r) print_line(fmt::format("error {:#}", r.error()));
  };
  if (verb.empty()) return true;
  if (verb == "quit") return false;
  if (verb == "play") {
    std::string path;
    in >> path;
    // The source is opened before the host is touched, so a file that cannot be opened leaves the
    // current stream playing.
    auto source = open_source(path.empty() ? "-" : path);
    if (!source) {
      print_line(fmt::format("error {:#}", source.error()));
    } else {
      report(host.play(std::move(*source)));
    }
  } else if (verb == "pause") {
    host.pause();
  } else if (verb == "resume") {
    host.resume();
  } else if (verb == "stop") {
    host.stop();
  } else if (verb == "volume") {
    // With no channel on the line the extraction leaves -1 in place, the same value volume-pct
    // passes.
    int level = 0, channel = -1;
    if (!(in >> level)) {
      print_line("error usage: volume MB [CH]");
    } else {
      in >> channel;
      report(host.set_volume(level, channel));
    }
  } else if (verb == "volume-pct") {
    // 50 percent gives 96 * 50 - 9600 = -4800 mB, and 100 percent gives 0.
    int percent = 0;
    if (!(in >> percent) || percent < 0 || percent > 100) {
      print_line("error usage: volume-pct 0..100");
    } else {
      // The Windows slider's scale as the program maps it: 96 mB per percent.
      report(host.set_volume(percent == 0 ? -9600 : 96 * percent - 9600, -1));
    }
  } else if (verb == "mute") {
    // A missing or non-numeric argument reads as 0 and unmutes; any other number mutes.
    int muted = 0;
    in >> muted;
    report(host.set_mute(muted != 0));
  } else if (verb == "add-device") {
    report(host.add_device());
  } else if (verb == "remove-device") {
    report(host.remove_device());
  } else if (verb == "stall") {
    // Read as a wide signed number so the range is checked before narrowing: 4294967297 is refused
    // here, where a cast to 32 bits would make it 1.
    long long ms = -1;
    if (!(in >> ms) || ms < 0 || ms > DriverHost::kMaxStallMs) {
      print_line(fmt::format("error usage: stall 0..{} (milliseconds)", DriverHost::kMaxStallMs));
    } else {
      host.stall(static_cast<unsigned>(ms));
    }
  } else if (verb == "stats") {
    print_line(host.stats_line());
  } else {
    print_line("error unknown command: " + sanitize_for_log(verb, 64));
  }
  return true;
}

}  // namespace

namespace {

std::atomic<bool> g_quit{false};
// Lets one command at a time reach the host, whichever input it came from. It is taken before
// g_out_mutex, never while that one is held.
std::mutex g_command_mutex;

// Only stores to an atomic, since little else is allowed inside a signal handler.
void on_signal(int) { g_quit = true; }

// The longest admin line taken; a longer one is refused whole and the next line is read.
constexpr std::size_t kMaxLine = 4096;

void refuse_long_line() { print_line(fmt::format("error line too long (over {} bytes); ignored", kMaxLine)); }

// Reads lines from `fd` and runs them; ends at end of input or quit.
void command_lines(DriverHost& host, int fd) {
  // Carries an unfinished line between reads: "vol" followed by "ume -600\nsta" runs "volume -600"
  // and keeps "sta".
  std::string pending;
  bool skipping = false;  // inside a refused line, up to its end
  char buffer[1024];
  while (!g_quit.load()) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 100);
    // A timeout or an interrupted poll goes back to the loop test, so a quit is noticed within
    // about 100 ms even on a silent input.
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Text left without a newline at end of input is not run.
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (std::exchange(skipping, false)) continue;  // the refused line's tail
      // Catches a line whose newline arrives in the same read that crosses the limit: 4096 bytes
      // pending plus 10 more and the newline make 4106. Exactly 4096 is accepted.
      if (line.size() > kMaxLine) {
        refuse_long_line();
        continue;
      }
      std::lock_guard lock(g_command_mutex);
      if (!command(host, line)) {
        g_quit = true;
        return;
      }
    }
    // No newline is left here, so the size is that of one unfinished line. Clearing it keeps the
    // buffer within 4096 + 1024 bytes, and the flag makes a line of any length give one error.
    if (pending.size() > kMaxLine) {
      if (!skipping) refuse_long_line();
      skipping = true;
      pending.clear();
    }
  }
}

// Returns the listening descriptor, or -1 on failure. An existing file at the path is removed
// first, because bind refuses a name already present.
int admin_listen(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, since the terminating zero needs a byte of its own.
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  ::chmod(path.c_str(), 0600);
  return fd;
}

}  // namespace

// Exit codes: 0 for a normal end or help, 1 when a required part fails to start, 2 for bad
// arguments, 3 for leftovers under --strict.
int main(int argc, char** argv) {
  CLI::App app{"Runs the Corvane virtual audio driver and serves its control device"};
  std::string render, raw, socket_path, admin_socket;
  HostOptions options;
  bool strict = false;
  bool pulse = false;
  std::string log_level = "warn";
  app.add_option("--render", render, "WAV file to play (16-bit 44100 Hz, mono or stereo)");
  app.add_option("--raw", raw, "raw s16le stereo from a FIFO, a file or - (standard input)");
  app.add_flag("--stop-at-eof", options.stop_at_eof, "stop the stream at the end of the data");
  app.add_option("--socket", socket_path, "control socket (default: the runtime folder's driver.sock)");
  app.add_option("--admin-socket", admin_socket, "admin socket for commands and events");
  app.add_flag("--simulated-clock", options.simulated_clock, "run time as fast as the client reads");
  app.add_option("--counter-frequency", options.counter_frequency, "performance counter frequency in Hz");
  app.add_flag("--pulse", pulse, "bridge the PulseAudio sink \"Corvane\" (loaded when absent)");
  app.add_flag("--strict", strict, "exit non-zero when the driver leaves anything behind");
  app.add_option("--log-level", log_level, "error, warn, info, debug or trace");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 delivers --help as an exception as well, with exit code 0; this call prints the help
    // or the error text.
    int code = app.exit(e);
    return e.get_exit_code() == 0 ? 0 : (code == 0 ? 0 : 2);
  }
  log::Config config;
  config.filter.global = log::parse_level(log_level).value_or(log::Level::Warn);
  log::init(config);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);

  DriverHost host(options);
  // Set before start, because emit drops a line while there is no sink.
  host.on_event(print_line);
  if (auto ok = host.start(); !ok) {
    std::fprintf(stderr, "corvane-driver-host: %s\n", fmt::format("{:#}", ok.error()).c_str());
    return 1;
  }
  if (socket_path.empty()) {
    auto path = default_socket_path();
    if (!path) {
      std::fprintf(stderr, "corvane-driver-host: %s\n", fmt::format("{:#}", path.error()).c_str());
      return 1;
    }
    socket_path = *path;
  }
  ControlServer server;
  if (auto ok = server.listen(socket_path); !ok) {
    std::fprintf(stderr, "corvane-driver-host: %s\n", fmt::format("{:#}", ok.error()).c_str());
    host.shutdown();
    return 1;
  }
  if (!render.empty() || !raw.empty()) {
    // When both options are given, --render wins.
    auto source = render.empty() ? open_raw(raw) : open_wav(render);
    if (!source) {
      std::fprintf(stderr, "corvane-driver-host: %s\n", fmt::format("{:#}", source.error()).c_str());
      server.stop();
      host.shutdown();
      return 1;
    }
    // A source that opens but cannot play is only reported; the process stays up and can take
    // another play command.
    if (auto ok = host.play(std::move(*source)); !ok) print_line(fmt::format("error {:#}", ok.error()));
  }
  std::unique_ptr<PulseBridge> bridge;
  if (pulse) {
    auto started = PulseBridge::start(host);
    if (!started) {
      std::fprintf(stderr, "corvane-driver-host: %s\n", fmt::format("{:#}", started.error()).c_str());
      server.stop();
      host.shutdown();
      return 1;
    }
    bridge = std::move(*started);
  }
  std::thread admin;
  int admin_fd = admin_socket.empty() ? -1 : admin_listen(admin_socket);
  if (!admin_socket.empty() && admin_fd < 0) std::fprintf(stderr, "corvane-driver-host: admin socket %s failed\n", admin_socket.c_str());
  if (admin_fd >= 0) {
    admin = std::thread([&] {
      std::vector<std::thread> clients;
      while (!g_quit.load()) {
        pollfd p{admin_fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int client = ::accept4(admin_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        {
          std::lock_guard lock(g_out_mutex);
          // Listed before its reader starts, so the client also receives the output of its own
          // first command.
          g_admin_clients.push_back(client);
        }
        // The descriptor is captured by value, since the local variable ends with this pass of the
        // loop.
        clients.emplace_back([&host, client] {
          command_lines(host, client);
          std::lock_guard lock(g_out_mutex);
          std::erase(g_admin_clients, client);
          ::close(client);
        });
      }
      // Each client's loop sees the quit within its poll period.
      for (auto& t : clients) t.join();
    });
  }
  print_line("ready");
  // Standard input takes commands unless it carries the audio.
  if (raw != "-") {
    // End of input returns without setting the quit flag, so a host started with closed input
    // keeps running until a signal or an admin quit.
    command_lines(host, 0);
  }
  while (!g_quit.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (admin.joinable()) admin.join();
  if (admin_fd >= 0) ::close(admin_fd);
  // The bridge was given the host at its start, so it goes before the stream is stopped and the
  // driver unloaded.
  bridge.reset();
  {
    std::lock_guard lock(g_command_mutex);
    host.stop();
  }
  // The socket server stops before shutdown unloads the driver whose control device it serves.
  server.stop();
  std::vector<std::string> left = host.shutdown();
  for (const auto& what : left) std::fprintf(stderr, "corvane-driver-host: left behind: %s\n", what.c_str());
  if (!admin_socket.empty()) ::unlink(admin_socket.c_str());
  return strict && !left.empty() ? 3 : 0;
}
