// The audio server's sinks as named endpoints, against a private PulseAudio daemon: the
// sinks and their names in index order, a description set through the server's command
// interface and read back, the interface's module and socket gone again afterwards, the
// server's refusal, and the quoting that keeps a name one value of one command.
#include "platform/pulse_sinks.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "support/pactl.hpp"
#include "support/pulse_daemon.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(PulseSinks, QuotedValuesStayOneValueOfOneCommand) {
  struct Case {
    std::string text;
    Result<std::string> quoted;
  };
  const Case cases[] = {
      {"Corvane → Kitchen", "\"Corvane → Kitchen\""},
      {R"(Den "A" \ B)", R"("Den \"A\" \\ B")"},
      {"", "\"\""},
      {"Kitchen\nload-module module-null-sink", fail("the name holds a control character")},
      {"Tab\there", fail("the name holds a control character")},
      {"Del\x7f", fail("the name holds a control character")},
      {"bad \xff byte", fail("the name is not valid UTF-8")},
  };
  for (const Case& c : cases) EXPECT_EQ(pulse::quoted_property_value(c.text), c.quoted) << c.text;
}

TEST(PulseSinks, DescriptionIsSetThroughTheCommandInterfaceAndReadBack) {
  test::PulseDaemon daemon({{"desk", "Desk Speakers"}, {"hdmi", "HDMI Out"}});
  ASSERT_TRUE(daemon.ready());
  daemon.use_in_this_process();
  const std::size_t modules = test::module_count(daemon.client_env());

  auto server = pulse::SinkNaming::open(5s);
  ASSERT_TRUE(server) << server.error().chain();
  auto sinks = (*server)->sinks();
  ASSERT_TRUE(sinks) << sinks.error().chain();
  ASSERT_EQ(sinks->size(), 2u);
  EXPECT_EQ(sinks->at(0).name, "desk");
  EXPECT_EQ(sinks->at(0).description, "Desk Speakers");
  EXPECT_EQ(sinks->at(1).name, "hdmi");
  EXPECT_LT(sinks->at(0).index, sinks->at(1).index);

  const std::string name = R"(Corvane → Den "A" \ B)";
  ASSERT_TRUE((*server)->set_description(sinks->at(1).index, name));
  auto again = (*server)->sinks();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at(1).description, name);
  EXPECT_EQ(again->at(0).description, "Desk Speakers");

  // The server's own answer for a sink it does not have.
  auto refused = (*server)->set_description(9999, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "the audio server refused the name: No sink found by this name or index.");

  // The command interface went with each change: no module, no socket folder left.
  EXPECT_EQ(test::module_count(daemon.client_env()), modules);
  const auto runtime = runtime_dir();
  ASSERT_TRUE(runtime);
  for (const auto& entry : std::filesystem::directory_iterator(*runtime)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("cli-")) << entry.path();
  }
}

TEST(PulseSinks, WithoutAServerOpeningFails) {
  auto server = pulse::SinkNaming::open(5s);
  ASSERT_FALSE(server);
  EXPECT_TRUE(server.error().chain().starts_with("connecting to the audio server: ")) << server.error().chain();
}

}  // namespace
}  // namespace corvane
