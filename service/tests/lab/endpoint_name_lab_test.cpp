// The driver's endpoint named after the speaker, in the lab: the driver host's sink on
// cv-prog's PulseAudio server takes the name of the renderer the program streams to, and
// goes with the host, leaving the server as it was.
#include <csignal>

#include <gtest/gtest.h>

#include "lab/lab_support.hpp"
#include "support/pactl.hpp"
#include "support/process.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::lab_env;

TEST(EndpointNameLab, TheDriversSinkIsNamedAfterTheLabRenderer) {
  REQUIRE_LAB();
  if (lab_env("PULSE_SERVER").empty()) GTEST_SKIP() << "the lab runs no PulseAudio";
  test::TempHome home;
  auto env = home.env();
  env["PULSE_SERVER"] = lab_env("PULSE_SERVER");
  ASSERT_EQ(test::sink_description(env, "Corvane"), std::nullopt) << "a sink Corvane is left from an earlier run";

  std::optional<test::Child> host;
  host.emplace(CORVANE_DRIVER_HOST, std::vector<std::string>{"--pulse"}, env);
  ASSERT_TRUE(host->wait_for_stdout("ready\n", 20s)) << host->err();
  ASSERT_EQ(test::sink_description(env, "Corvane"), "Corvane");

  test::Child program(CORVANE_BINARY,
                      {"--headless", "--source", "driver", "--no-airplay", "--port", "0", "--player",
                       lab_env("LAB_UPNP_NAME")},
                      env);
  const std::string want = "Corvane → " + lab_env("LAB_UPNP_NAME");
  EXPECT_TRUE(program.wait_for_stderr(fmt::format("audio sink renamed to \"{}\"", want), 30s)) << program.err();
  EXPECT_EQ(test::sink_description(env, "Corvane"), want);

  program.signal(SIGINT);
  EXPECT_EQ(program.wait(15s), 0) << program.err();
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait(15s), 0) << host->err();
  host.reset();
  EXPECT_EQ(test::sink_description(env, "Corvane"), std::nullopt);
}

}  // namespace
}  // namespace corvane
