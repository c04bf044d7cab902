/*
 * Checks the command line from the argument list to the stored settings. parse_cli gives either a
 * Cli or a CliExit with a code and text; two helpers unwrap the one a test expects and record a
 * failure on the other. Values that do not fit an option end with code 2, but audio tunables
 * outside their working range still parse. They are clamped later, when App::set_audio_tunables
 * stores them.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

#include "app/app.hpp"

namespace corvane {
namespace {

// ADD_FAILURE, since gtest's fatal assertions need a function returning void. The default Cli lets
// the test go on, where std::get would throw on the wrong alternative.
Cli parse_ok(std::vector<std::string> args) {
  auto outcome = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&outcome)) {
    ADD_FAILURE() << "unexpected exit " << exit->code << ": " << exit->err;
    return {};
  }
  return std::get<Cli>(outcome);
}

CliExit parse_exit(std::vector<std::string> args) {
  auto outcome = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&outcome)) return *exit;
  ADD_FAILURE() << "parsed without an exit";
  return {};
}

TEST(Cli, DefaultsWithoutArguments) {
  const Cli cli = parse_ok({});
  EXPECT_EQ(cli.source, Source::Auto);
  EXPECT_EQ(cli.port, 5901);
  EXPECT_FALSE(cli.device);
  EXPECT_FALSE(cli.player);
  EXPECT_FALSE(cli.list_speakers || cli.no_interactive || cli.headless || cli.no_tray || cli.web ||
               cli.no_discovery || cli.no_airplay || cli.no_silence_injection);
  EXPECT_EQ(cli.ssdp_interval, 5u);
  EXPECT_EQ(cli.initial_buffer_ms, 50u);
  EXPECT_EQ(cli.silence_packets_threshold, 50u);
  EXPECT_EQ(cli.bind, "0.0.0.0");
  EXPECT_FALSE(cli.advertise_ip);
  EXPECT_EQ(cli.log_level, "info");
  EXPECT_EQ(cli.silence_pace_ms, 10u);
  EXPECT_EQ(cli.rate_fudge_ppm, 0);
  EXPECT_EQ(cli.latency_adjust_step_frames, 4u);
}

// Each value differs from its default, so an option that is parsed but not stored shows up. The
// tunables 5000, -25000 and 100000 are out of range on purpose and must come through unchanged.
TEST(Cli, EveryOptionIsRead) {
  const Cli cli = parse_ok({"--source", "sine", "--port", "0", "--device", "Speakers", "--player", "Kitchen",
                            "--list-speakers", "--no-interactive", "--headless", "--no-tray", "--web",
                            "--ssdp-interval", "7", "--initial-buffer-ms", "80", "--no-discovery", "--no-airplay",
                            "--no-silence-injection", "--silence-packets-threshold", "9", "--bind", "localhost",
                            "--advertise-ip", "10.0.0.2", "--log-level", "verbose", "--silence-pace-ms", "5000",
                            "--rate-fudge-ppm", "-25000", "--latency-adjust-step-frames", "100000"});
  EXPECT_EQ(cli.source, Source::Sine);
  EXPECT_EQ(cli.port, 0);
  EXPECT_EQ(cli.device, "Speakers");
  EXPECT_EQ(cli.player, "Kitchen");
  EXPECT_TRUE(cli.list_speakers && cli.no_interactive && cli.headless && cli.no_tray && cli.web &&
              cli.no_discovery && cli.no_airplay && cli.no_silence_injection);
  EXPECT_EQ(cli.ssdp_interval, 7u);
  EXPECT_EQ(cli.initial_buffer_ms, 80u);
  EXPECT_EQ(cli.silence_packets_threshold, 9u);
  EXPECT_EQ(cli.bind, "localhost");  // interpreted later, not by the parser
  EXPECT_EQ(cli.advertise_ip, "10.0.0.2");
  EXPECT_EQ(cli.log_level, "verbose");
  EXPECT_EQ(cli.silence_pace_ms, 5000u);
  // The leading minus is read as part of the number, not as the start of another option.
  EXPECT_EQ(cli.rate_fudge_ppm, -25000);
  EXPECT_EQ(cli.latency_adjust_step_frames, 100000u);
}

TEST(Cli, SourceNames) {
  const std::pair<const char*, Source> cases[] = {
      {"auto", Source::Auto}, {"driver", Source::Driver}, {"wasapi-loopback", Source::WasapiLoopback},
      {"sine", Source::Sine}};
  for (const auto& [name, source] : cases) EXPECT_EQ(parse_ok({"--source", name}).source, source) << name;
}

// 65536 is one above the highest port, 4294967296 one above the unsigned 32-bit maximum, and
// 3000000000 exceeds the signed one, 2147483647. A shortened source name and a short option form
// are refused as well.
TEST(Cli, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port", "abc"},
      {"--rate-fudge-ppm", "3000000000"},
      {"--initial-buffer-ms", "4294967296"},
      {"--silence-pace-ms", "-1"},
      {"--source", "wasapi"},
      {"--frobnicate"},
      {"--port"},
      {"-p", "1"},
  };
  for (const auto& args : cases) {
    const CliExit exit = parse_exit(args);
    EXPECT_EQ(exit.code, 2) << args[0];
    EXPECT_FALSE(exit.err.empty()) << args[0];
  }
}

TEST(Cli, BadSourceNamesTheFourValues) {
  const CliExit exit = parse_exit({"--source", "wasapi"});
  for (const char* name : {"auto", "driver", "wasapi-loopback", "sine"}) {
    EXPECT_NE(exit.err.find(name), std::string::npos) << exit.err;
  }
}

TEST(Cli, HelpAndVersionExitZero) {
  const CliExit version = parse_exit({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "corvane 0.1.9\n");

  const CliExit help = parse_exit({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Corvane — streams Windows audio to UPnP/OpenHome network speakers."), std::string::npos);
  EXPECT_NE(help.out.find("440 Hz sine test source"), std::string::npos);
  EXPECT_NE(help.out.find("--latency-adjust-step-frames"), std::string::npos);
  // Options appear in declaration order.
  EXPECT_LT(help.out.find("--source"), help.out.find("--port"));
  // A missing text gives npos, the largest value, so a missing left side fails the comparison. A
  // missing right side would pass it, but the loop below requires that option to be present.
  EXPECT_LT(help.out.find("--log-level"), help.out.find("--silence-pace-ms"));
  // Each option with a value shows its default.
  for (const char* shown : {"--source SOURCE=auto", "--port PORT=5901", "--ssdp-interval SSDP_INTERVAL=5",
                            "--initial-buffer-ms INITIAL_BUFFER_MS=50",
                            "--silence-packets-threshold SILENCE_PACKETS_THRESHOLD=50", "--bind BIND=0.0.0.0",
                            "--log-level LOG_LEVEL=info", "--silence-pace-ms SILENCE_PACE_MS=10",
                            "--rate-fudge-ppm RATE_FUDGE_PPM=0",
                            "--latency-adjust-step-frames LATENCY_ADJUST_STEP_FRAMES=4"}) {
    EXPECT_NE(help.out.find(shown), std::string::npos) << shown << "\n" << help.out;
  }
  // No default to show: a space follows the placeholder instead of an equals sign.
  EXPECT_NE(help.out.find("--device DEVICE "), std::string::npos);
}

TEST(Cli, TunablesAreClampedWhenStored) {
  struct Case {
    std::uint64_t pace;
    std::int32_t ppm;
    std::uint32_t step;
    std::uint64_t want_pace;
    std::int32_t want_ppm;
    std::uint32_t want_step;
  };
  // One row below the ranges, one above, the defaults, and one on the bounds, which are kept. The
  // ranges are 1 to 1000 for the pace, -10000 to 10000 for the ppm and 1 to 4096 for the step, so
  // 5000, 20000 and 100000 become 1000, 10000 and 4096.
  const Case cases[] = {
      {0, -25000, 0, 1, -10000, 1},
      {5000, 20000, 100000, 1000, 10000, 4096},
      {10, 0, 4, 10, 0, 4},
      {1000, -10000, 4096, 1000, -10000, 4096},
  };
  for (const auto& c : cases) {
    // A new App for each row, so that a value left by the row before cannot pass for a stored one.
    auto app = App::create({});
    app->set_audio_tunables(c.pace, c.ppm, c.step);
    EXPECT_EQ(app->silence_pace_ms.load(), c.want_pace);
    EXPECT_EQ(app->rate_fudge_ppm.load(), c.want_ppm);
    EXPECT_EQ(app->latency_adjust_step_frames.load(), c.want_step);
  }
}

}  // namespace
}  // namespace corvane
