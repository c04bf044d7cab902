// The driver's endpoint named after the speaker: the name made of a speaker's name from the
// network, the one rename worker and its latest name, and, with a real PulseAudio daemon
// and the real driver host's sink, a selection renaming the sink, forgetting naming it
// back, a hostile name running no command, and the cosmetic warning when there is no sink
// or no server.
#include "app/endpoint_name.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/app.hpp"
#include "support/fake_renderer.hpp"
#include "support/log_capture.hpp"
#include "support/pactl.hpp"
#include "support/private_env.hpp"
#include "support/process.hpp"
#include "support/pulse_daemon.hpp"
#include "support/loopback_app.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(EndpointName, NameForASpeakerFromTheNetwork) {
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    std::optional<std::string> speaker;
    std::string name;
  };
  const Case cases[] = {
      {std::nullopt, "Corvane"},
      {"Kitchen", "Corvane → Kitchen"},
      {"", "Corvane → "},
      {"Kitchen\nload-module module-null-sink", "Corvane → Kitchenload-module module-null-sink"},
      {"Tab\tCR\rDEL\x7f" "C1\xc2\x85\xc2\x9f" "NBSP\xc2\xa0", "Corvane → TabCRDELC1NBSP\xc2\xa0"},
      {R"(Den "A" \ B)", R"(Corvane → Den "A" \ B)"},
      {"bad \xff byte", "Corvane → bad \xef\xbf\xbd byte"},
      // 128 bytes at most, never half a character: 64 two-byte letters of 65.
      {[&] {
         std::string long_name;
         for (int i = 0; i < 65; ++i) long_name += e_acute;
         return long_name;
       }(),
       [&] {
         std::string cut = "Corvane → ";
         for (int i = 0; i < 64; ++i) cut += e_acute;
         return cut;
       }()},
      {"x" + std::string(127, 'a') + "→", "Corvane → x" + std::string(127, 'a')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(endpoint_name_for(c.speaker), c.name) << c.speaker.value_or("(none)");
  }
}

// The worker renames to the newest name asked for once the rename in flight is done; the
// ones in between are never made.
TEST(EndpointName, TheWorkerRenamesToTheLatestNameAskedFor) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::vector<std::string> renamed;
  EndpointRenamer renamer([&](const std::string& name) -> Result<void> {
    std::unique_lock lock(mutex);
    renamed.push_back(name);
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    if (name.ends_with("Den")) return fail("no sink");
    return {};
  });
  test::LogCapture log;
  renamer.rename("Kitchen");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return !renamed.empty(); }));
  }
  renamer.rename("Bedroom");
  renamer.rename("Den");
  renamer.rename(std::nullopt);
  renamer.rename("Den");
  EXPECT_FALSE(renamer.wait_idle(50ms));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(renamer.wait_idle(5s));
  EXPECT_EQ(renamed, (std::vector<std::string>{"Corvane → Kitchen", "Corvane → Den"}));
  EXPECT_EQ(log.count("WARN  corvane::endpoint_name] could not rename the audio sink (cosmetic): no sink"), 1)
      << log.text();
}

std::optional<std::string> sink_description(const test::PulseDaemon& daemon, const std::string& sink) {
  return test::sink_description(daemon.client_env(), sink);
}

// Waits until the sink's description reads `want`; the last one read.
std::optional<std::string> await_description(const test::PulseDaemon& daemon, const std::string& want) {
  std::optional<std::string> seen;
  for (int i = 0; i < 100 && seen != want; ++i) {
    seen = sink_description(daemon, "Corvane");
    if (seen != want) std::this_thread::sleep_for(50ms);
  }
  return seen;
}

// A renderer on loopback that takes every request (its subscription refused, so no
// volume sync), and the controller that selects it, in a private home.
class EndpointNameSession : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.emplace();
    AppConfig config = corvane::test::loopback_app_config();
    app_ = App::create(config, renderers_);
  }
  void TearDown() override {
    if (app_) {
      app_->wait_for_endpoint_rename(10s);
      app_->wait_for_session_stops(10s);
    }
    app_.reset();
    log_.reset();
  }

  // Selects the renderer under this display name; the selection's error, if any.
  OperationResult select_named(const std::string& name) {
    renderers_->replace({testing::renderer_at(peer_, name, "uuid:named")});
    return app_->select("uuid:named", false);
  }

  test::PrivateEnv env_;
  testing::FakeRenderer peer_{[](const std::string& request) {
                                if (request.starts_with("SUBSCRIBE")) return testing::kRefusal;
                                return testing::FakeReply{testing::http_ok("<ok/>")};
                              },
                              "127.0.0.41"};
  std::shared_ptr<RendererList> renderers_ = std::make_shared<RendererList>();
  std::shared_ptr<App> app_;
  std::optional<test::LogCapture> log_;
};

// The driver host beside a private daemon: its sink "Corvane" is the endpoint. The daemon's
// own sink comes first and holds no "Corvane".
struct DriverHostSink {
  DriverHostSink() : daemon(std::vector<test::NullSink>{{"speakers", "Built-in Speakers"}}) {
    if (!daemon.ready()) return;
    host.emplace(CORVANE_DRIVER_HOST, std::vector<std::string>{"--pulse"}, daemon.client_env());
    if (!host->wait_for_stdout("ready\n", 20s)) return;
    daemon.use_in_this_process();
    ready = sink_description(daemon, "Corvane") == "Corvane";
  }
  ~DriverHostSink() {
    if (host) {
      host->signal(SIGTERM);
      host->wait(10s);
    }
  }
  std::string diagnostics() const { return host ? host->out() + host->err() : "no host"; }

  test::PulseDaemon daemon;
  std::optional<test::Child> host;
  bool ready = false;
};

TEST_F(EndpointNameSession, SelectingASpeakerNamesTheSinkAfterItAndNoNameGivesThePlainNameBack) {
  DriverHostSink sink;
  ASSERT_TRUE(sink.ready) << sink.diagnostics();
  // Every other sink keeps its name: the daemon's own, and the host's internal one
  // (described after the product) that comes before "Corvane".
  auto others = test::sink_descriptions(sink.daemon.client_env());
  others.erase("Corvane");
  ASSERT_GE(others.size(), 1u);
  ASSERT_TRUE(select_named("Kitchen"));
  EXPECT_EQ(await_description(sink.daemon, "Corvane → Kitchen"), "Corvane → Kitchen") << log_->text();
  ASSERT_TRUE(app_->wait_for_endpoint_rename(10s));
  EXPECT_EQ(log_->count("INFO  corvane::endpoint_name] audio sink renamed to \"Corvane → Kitchen\""), 1)
      << log_->text();
  // Found again by the product name inside the new one.
  app_->rename_endpoint(std::nullopt);
  EXPECT_EQ(await_description(sink.daemon, "Corvane"), "Corvane");
  ASSERT_TRUE(app_->wait_for_endpoint_rename(10s));
  auto after = test::sink_descriptions(sink.daemon.client_env());
  after.erase("Corvane");
  EXPECT_EQ(after, others);
  EXPECT_EQ(log_->count("WARN  corvane::endpoint_name]"), 0) << log_->text();
}

TEST_F(EndpointNameSession, ASpeakerNameWithACommandInItRunsNoCommand) {
  DriverHostSink sink;
  ASSERT_TRUE(sink.ready) << sink.diagnostics();
  const std::size_t modules = test::module_count(sink.daemon.client_env());
  ASSERT_TRUE(select_named("Kitchen\nload-module module-null-sink sink_name=injected\n\"\\"));
  const std::string want = "Corvane → Kitchenload-module module-null-sink sink_name=injected\"\\";
  EXPECT_EQ(await_description(sink.daemon, want), want);
  ASSERT_TRUE(app_->wait_for_endpoint_rename(10s));
  EXPECT_EQ(test::module_count(sink.daemon.client_env()), modules);
  EXPECT_EQ(sink_description(sink.daemon, "injected"), std::nullopt);
}

TEST_F(EndpointNameSession, WithoutTheDriversSinkOneCosmeticWarning) {
  test::PulseDaemon daemon(std::vector<test::NullSink>{{"speakers", "Built-in Speakers"}});
  ASSERT_TRUE(daemon.ready());
  daemon.use_in_this_process();
  ASSERT_TRUE(select_named("Kitchen"));
  ASSERT_TRUE(app_->wait_for_endpoint_rename(10s));
  EXPECT_EQ(log_->count("WARN  corvane::endpoint_name] could not rename the audio sink (cosmetic): no Corvane sink "
                        "found on the audio server (is corvane-driver-host --pulse running?)"),
            1)
      << log_->text();
  EXPECT_EQ(sink_description(daemon, "speakers"), "Built-in Speakers");
}

TEST_F(EndpointNameSession, WithoutAnAudioServerOneCosmeticWarningAndTheSessionPlays) {
  ASSERT_TRUE(select_named("Kitchen"));
  ASSERT_TRUE(app_->wait_for_endpoint_rename(10s));
  EXPECT_EQ(app_->active_speaker_id(), "uuid:named");
  EXPECT_EQ(log_->count("WARN  corvane::endpoint_name] could not rename the audio sink (cosmetic): connecting to the "
                        "audio server: "),
            1)
      << log_->text();
  EXPECT_EQ(log_->count("WARN  corvane::endpoint_name]"), 1) << log_->text();
}

}  // namespace
}  // namespace corvane
