// The command line: one command, 21 long options, no short forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane {

inline constexpr const char* kProductName = "Corvane";
inline constexpr const char* kVersion = CORVANE_VERSION;

enum class Source { Auto, Driver, WasapiLoopback, Sine };

struct Cli {
  Source source = Source::Auto;
  std::uint16_t port = 5901;
  std::optional<std::string> device;
  std::optional<std::string> player;
  bool list_speakers = false;
  bool no_interactive = false;
  bool headless = false;
  bool no_tray = false;
  bool web = false;
  std::uint64_t ssdp_interval = 5;
  std::uint32_t initial_buffer_ms = 50;
  bool no_discovery = false;
  bool no_airplay = false;
  bool no_silence_injection = false;
  std::uint32_t silence_packets_threshold = 50;
  std::string bind = "0.0.0.0";
  std::optional<std::string> advertise_ip;
  std::string log_level = "info";
  std::uint64_t silence_pace_ms = 10;
  std::int32_t rate_fudge_ppm = 0;
  std::uint32_t latency_adjust_step_frames = 4;
};

// What the parser decided when it did not produce a Cli: help and version (exit 0, text
// for standard output) or a usage error (exit 2, text for standard error).
struct CliExit {
  int code = 0;
  std::string out;
  std::string err;
};

using CliOutcome = std::variant<Cli, CliExit>;

// Parses the arguments after the program name.
CliOutcome parse_cli(const std::vector<std::string>& args);

// Parses argv; prints and exits the process for help, version and usage errors.
Cli parse_cli_or_exit(int argc, char** argv);

}  // namespace corvane
