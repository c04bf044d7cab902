/*
 * Turns the arguments into a filled Cli, or into the text and exit code to end with. One table of
 * sources feeds the help text, the check of --source and the final mapping to the enum, so a
 * source added there reaches all three. parse_cli binds the options to fields of a local Cli,
 * whose initial values become the defaults shown in the help, then runs the parser and turns its
 * exceptions into a CliExit. It neither prints nor exits; parse_cli_or_exit does both with the
 * outcome.
 */
#include "app/cli.hpp"

#include <cstdio>
#include <cstdlib>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace corvane {
namespace {

struct SourceName {
  Source value;
  const char* name;
  const char* help;
};

// The rows appear in the help in this order. The default "auto" in parse_cli has to stay a name in
// this table, since the mapping after the parse looks it up here.
constexpr SourceName kSources[] = {
    {Source::Auto, "auto", "Try the kernel driver, falling back to WASAPI loopback if absent"},
    {Source::Driver, "driver", "Force the kernel driver; exit with an error if unavailable"},
    {Source::WasapiLoopback, "wasapi-loopback", "WASAPI loopback (no driver required)"},
    {Source::Sine, "sine", "440 Hz sine test source"},
};

// Appends one line per table row, so the first entry reads "  - auto: Try the kernel driver, ..."
// below the heading.
std::string source_help() {
  std::string text = "Audio source\n\nPossible values:";
  for (const auto& s : kSources) text += fmt::format("\n  - {}: {}", s.name, s.help);
  return text;
}

// strtoull reads "-1" as the largest value; an unsigned option takes no sign.
const CLI::Validator kUnsigned(
    [](std::string& text) {
      // CLI11 takes an empty string as acceptance and other text as the error message. The search
      // covers the whole value, so "4-2" is turned down here as well as "-1", before any
      // conversion to a number.
      return text.find('-') == std::string::npos ? std::string{} : "Value " + text + " must not be negative";
    },
    "");

}  // namespace

// The options hold references to cli and source, so both must stay alive until the parse is over.
// An option left out keeps the field's initial value, and the std::optional fields stay empty,
// which tells "not given" apart from an empty text.
CliOutcome parse_cli(const std::vector<std::string>& args) {
  CLI::App app{"Corvane — streams Windows audio to UPnP/OpenHome network speakers.", "corvane"};
  app.set_version_flag("-V,--version", fmt::format("corvane {}", kVersion));
  app.get_formatter()->column_width(40);

  Cli cli;
  // --source is parsed as text and mapped to the enum after the parse. The initial value is what
  // applies when the option is left out.
  std::string source = "auto";
  std::vector<std::string> source_names;
  for (const auto& s : kSources) source_names.emplace_back(s.name);

  app.add_option("--source", source, source_help())
      ->type_name("SOURCE")
      ->check(CLI::IsMember(source_names).description(""))  // the values are listed in the help text
      ->capture_default_str();
  // The field has 16 bits, so 65535 is the largest port; 70000 fails the conversion and ends as a
  // usage error. capture_default_str reads the field at the moment of the call, so the default has
  // to be in place before this point.
  app.add_option("--port", cli.port,
                 "TCP port for the optional web UI / API and for serving the audio stream URL the speaker pulls from")
      ->check(kUnsigned)
      ->type_name("PORT")
      ->capture_default_str();
  app.add_option("--device", cli.device,
                 "Specific WASAPI device name (substring match). Only used for the wasapi-loopback source")
      ->type_name("DEVICE");
  app.add_option("--player", cli.player,
                 "Speaker to send to: friendly name substring, IP, or omit to be prompted (in a terminal) / pick "
                 "the first one (non-interactive)")
      ->type_name("PLAYER");
  app.add_flag("--list-speakers", cli.list_speakers, "Print discovered speakers and exit");
  app.add_flag("--no-interactive", cli.no_interactive,
               "Skip the interactive picker even when stdin is a TTY — useful for running as a Windows service");
  app.add_flag("--headless", cli.headless,
               "Run in headless mode (no GUI window, no system tray). Audio loop runs on the main thread, "
               "lifecycle is the same as before the GUI was added");
  app.add_flag("--no-tray", cli.no_tray, "Hide the system tray icon (only relevant in GUI mode)");
  app.add_flag("--web", cli.web,
               "Enable the HTTP / JSON API and built-in web UI. The audio stream itself (`/stream.raw`) is always "
               "served — Sonos needs it — but the rest of the endpoints (`/`, `/api/*`) are only registered when "
               "this flag is set. Off by default to close the LAN-side hole");
  app.add_option("--ssdp-interval", cli.ssdp_interval, "Interval between SSDP re-discoveries (minutes)")
      ->check(kUnsigned)
      ->type_name("SSDP_INTERVAL")
      ->capture_default_str();
  app.add_option("--initial-buffer-ms", cli.initial_buffer_ms,
                 "Initial buffer hint sent to the speaker in DIDL metadata (ms)")
      ->check(kUnsigned)
      ->type_name("INITIAL_BUFFER_MS")
      ->capture_default_str();
  app.add_flag("--no-discovery", cli.no_discovery, "Skip SSDP discovery; serve HTTP only");
  app.add_flag("--no-airplay", cli.no_airplay,
               "Skip AirPlay (mDNS) discovery. SSDP/UPnP is unaffected. Use this if mDNS is noisy / blocked on "
               "the local network or if you only ever stream to Sonos via UPnP and want to skip the background "
               "browse traffic");
  app.add_flag("--no-silence-injection", cli.no_silence_injection,
               "Disable silence injection (will send literal zeros during silence)");
  app.add_option("--silence-packets-threshold", cli.silence_packets_threshold,
                 "Number of consecutive silent packets before entering quiescence")
      ->check(kUnsigned)
      ->type_name("SILENCE_PACKETS_THRESHOLD")
      ->capture_default_str();
  app.add_option("--bind", cli.bind,
                 "Bind address for the HTTP server. Default 0.0.0.0; consider 127.0.0.1 + a speaker on the "
                 "loopback alias")
      ->type_name("BIND")
      ->capture_default_str();
  // The text is stored without a check of its form, so a malformed address is not a usage error
  // here.
  app.add_option("--advertise-ip", cli.advertise_ip,
                 "Local IP to give every speaker (stream URI, callbacks, AirPlay) and to search for speakers from. "
                 "Default: per speaker, the address this PC uses to reach that speaker, and discovery on every "
                 "interface")
      ->type_name("ADVERTISE_IP");
  // Unknown levels pass the parser too: init_logging falls back to info for text it cannot read.
  app.add_option("--log-level", cli.log_level, "Log level: error, warn, info, debug, trace")
      ->type_name("LOG_LEVEL")
      ->capture_default_str();
  app.add_option("--silence-pace-ms", cli.silence_pace_ms,
                 "Silence-injection pacing (wall-clock ms per 10 ms silence packet). Default 10 = real-time; >10 "
                 "drains the speaker's prebuffer")
      ->check(kUnsigned)
      ->type_name("SILENCE_PACE_MS")
      ->capture_default_str();
  // Signed, so it goes without the kUnsigned check: -20 is a valid value.
  app.add_option("--rate-fudge-ppm", cli.rate_fudge_ppm,
                 "Rate-fudge ppm for clock-skew compensation. Positive over-produces")
      ->type_name("RATE_FUDGE_PPM")
      ->capture_default_str();
  app.add_option("--latency-adjust-step-frames", cli.latency_adjust_step_frames,
                 "Max frames added/dropped per packet for runtime latency adjust")
      ->check(kUnsigned)
      ->type_name("LATENCY_ADJUST_STEP_FRAMES")
      ->capture_default_str();

  // CLI11 wants the arguments last-first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // The parser takes arguments from the back of the vector: {"--port", "80"} has to arrive as
    // {"80", "--port"}. Help and version requests also leave this call as exceptions. Both types
    // derive from ParseError, so their handlers must stand before the general one, or --help would
    // end with code 2.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, app.help(), ""};
  } catch (const CLI::CallForVersion&) {
    return CliExit{0, fmt::format("corvane {}\n", kVersion), ""};
  } catch (const CLI::ParseError& e) {
    // CLI11 has its own code for each kind of error; they are all folded into 2 here.
    return CliExit{2, "", fmt::format("error: {}\n\nFor more information, try '--help'.\n", e.what())};
  }
  // IsMember has already limited the text to names in the table, so one row matches, with "auto"
  // matching when the option was left out.
  for (const auto& s : kSources) {
    if (source == s.name) cli.source = s.value;
  }
  return cli;
}

// Returns on success alone; for help, version and usage errors the process ends here, so the
// caller needs no error path.
Cli parse_cli_or_exit(int argc, char** argv) {
  // Skips the program name. With argc 3 the vector holds argv[1] and argv[2]; with argc 0 the
  // range is empty and nothing is read from argv.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto outcome = parse_cli(args);
  if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const auto& exit = std::get<CliExit>(outcome);
  // parse_cli fills one of the two texts and leaves the other empty, so one of these calls writes
  // nothing.
  std::fputs(exit.out.c_str(), stdout);
  std::fputs(exit.err.c_str(), stderr);
  std::fflush(stdout);
  std::exit(exit.code);
}

}  // namespace corvane
