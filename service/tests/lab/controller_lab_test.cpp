// The controller against the lab's real peers:
// - the program remembers its speaker: a selection through POST /api/select saves it, and
//   the next start (headless, no --player, no picker) plays on it by itself;
// - two manual rescans a tenth of a second apart make one SSDP search;
// - (ControllerLabDisrupt, which kills receivers; CTest runs `lab up` after it) the
//   reconnect watchdog: a receiver killed mid-stream gives the warning and the status line
//   within 15 s, and once `lab up` has started it again (20 s later or more) it plays the
//   program's stream again with no one's help; the AirPlay 2 receiver the same, through an
//   AirPlay 2 record without its AirPlay 1 announcement; and with reconnects off nothing
//   happens and the dead session stays.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "airplay/discovery.hpp"
#include "app/app.hpp"
#include "lab/lab_support.hpp"
#include "lab/player_run.hpp"
#include "settings/user_config.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/private_env.hpp"
#include "support/process.hpp"
#include "support/tone_feeder.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::lab_env;

IpAddress lab_ip(const char* variable) { return boost::asio::ip::make_address(lab_env(variable)); }

AppConfig lab_config() {
  AppConfig config;
  config.advertise_ip = lab_env("LAB_PROG_IP");
  config.bind = {lab_ip("LAB_PROG_IP"), 0};
  config.discovery_ip = lab_ip("LAB_PROG_IP").to_v4();
  return config;
}

// The AirPlay 1 receiver's speaker id, as the program's discovery names it.
std::string ap1_speaker_id() {
  const auto device = test::find_airplay_receiver(lab_env("LAB_AP1_NAME"));
  return device ? device->speaker_id() : "";
}

TEST(ControllerLab, TheSelectedSpeakerIsSavedAndPlaysAgainAtTheNextStart) {
  REQUIRE_LAB();
  const std::string id = ap1_speaker_id();
  ASSERT_FALSE(id.empty()) << "the AirPlay 1 receiver did not resolve";
  auto home = std::make_shared<test::TempHome>();
  const auto config_file = home->root() / "config" / "corvane" / "config.json";
  {
    test::PlayerRun first("sine", {"--no-interactive", "--web"}, {.home = home});
    ASSERT_TRUE(first.started()) << first.diagnostics();
    ASSERT_TRUE(first.logged("first launch (no saved speaker) — waiting for manual pick"));
    // The program's own discovery may take a moment to resolve the receiver.
    int status = 0;
    for (int i = 0; i < 20 && status != 200; ++i) {
      status = test::round_trip(first.port(),
                                test::make_request("POST", "/api/select", first.port(), fmt::format(R"({{"id":"{}"}})", id),
                                                   {"Content-Type: application/json"}),
                                15s)
                   .status;
      if (status != 200) std::this_thread::sleep_for(500ms);
    }
    ASSERT_EQ(status, 200) << first.diagnostics();
    EXPECT_EQ(UserConfig::load_from(config_file).last_speaker_id, id);
    ASSERT_EQ(first.stop(), 0);
  }
  const std::string pcm = lab_env("LAB_AP1_PCM");
  const auto before = test::file_size(pcm);
  test::PlayerRun second("sine", {"--no-interactive"}, {.home = home});
  ASSERT_TRUE(second.started()) << second.diagnostics();
  ASSERT_TRUE(second.logged(fmt::format("auto-reconnect: trying saved speaker \"{}\"", id))) << second.diagnostics();
  ASSERT_TRUE(second.logged(fmt::format("AirPlay: attempting AirPlay/RAOP to {}", lab_env("LAB_AP1_NAME"))))
      << second.diagnostics();
  ASSERT_TRUE(eventually([&] {
    second.pump(100ms);
    return test::file_size(pcm) >= before + 3 * test::kPcmSecond;
  }, 30s))
      << "the receiver played too little\n" << second.diagnostics();
  EXPECT_NEAR(test::played_frequency(pcm, before), 440.0, 2.0);
  EXPECT_EQ(second.log().find("starting initial session failed"), std::string::npos) << second.diagnostics();
}

TEST(ControllerLab, TwoRescansATenthOfASecondApartMakeOneSearch) {
  REQUIRE_LAB();
  test::PrivateEnv env;
  test::LogCapture log;
  auto renderers = std::make_shared<RendererList>();
  auto app = App::create(lab_config(), renderers);
  app->trigger_rescan();
  std::this_thread::sleep_for(100ms);
  app->trigger_rescan();
  ASSERT_TRUE(eventually([&] { return !app->scanning.load(); }, 15s));
  EXPECT_EQ(log.count(fmt::format("SSDP searching from {}", lab_env("LAB_PROG_IP"))), 1) << log.text();
  EXPECT_EQ(log.count("INFO  corvane::app] manual rescan: "), 1);
  const std::size_t found = app->last_scan_found.load();
  EXPECT_EQ(log.count(fmt::format("manual rescan: {} renderer(s) found", found)), 1);
  EXPECT_GE(found, 1u);
  EXPECT_GT(app->last_scan_unix.load(), 0u);
  EXPECT_TRUE(renderers->lookup(lab_env("LAB_UPNP_NAME"))) << log.text();
  app->shutdown.store(true);
  EXPECT_TRUE(app->wait_for_service_threads(5s));
}

// ---- disruptive: receivers killed; CTest runs `lab up` after the suite ----------------------

// Starts again what the tests stopped.
bool lab_up() {
  const auto done = test::run("/bin/bash", {CORVANE_LAB_SCRIPT, "up"},
                              {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LAB_DIR", test::lab_path("")}}, 300s);
  if (done.code != 0) std::printf("lab up failed:\n%s%s\n", done.out.c_str(), done.err.c_str());
  return done.code == 0;
}

// Ends a lab peer at once, as a crash or a power cut would.
bool kill_peer(const std::string& name) {
  const auto pid = test::lab_pid(name);
  return pid && ::kill(*pid, SIGKILL) == 0;
}

// A controller with live AirPlay discovery and its watchdog, fed a tone, for one receiver.
class ControllerLabDisrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_LAB();
    log_.emplace();
    auto browsing = airplay::AirplayDiscovery::start(discovery_, std::nullopt);
    ASSERT_TRUE(browsing) << browsing.error().chain();
    browsing_ = std::move(*browsing);
    app_ = App::create(lab_config(), std::make_shared<RendererList>(), discovery_);
    feeder_.emplace(app_->broadcaster);
  }
  void TearDown() override {
    if (app_) {
      app_->shutdown.store(true);
      EXPECT_TRUE(app_->wait_for_service_threads(30s));
      if (auto session = app_->take_session()) app_->stop_session(std::move(*session));
      app_->wait_for_session_stops(15s);
      app_->wait_for_endpoint_rename(10s);
    }
    feeder_.reset();
    app_.reset();
    browsing_.reset();
    log_.reset();
  }

  // Selects the receiver once discovery has it, and waits until it plays.
  void play_on(const std::string& id, const std::string& pcm) {
    ASSERT_TRUE(eventually([&] { return discovery_->lookup(id).has_value(); }, 20s)) << id;
    const auto selected = app_->select(id, false);
    ASSERT_TRUE(selected) << selected.error() << "\n" << log_->text();
    const auto before = test::file_size(pcm);
    ASSERT_TRUE(eventually([&] { return test::file_size(pcm) >= before + test::kPcmSecond; }, 20s))
        << "the receiver played too little";
  }
  bool session_dead(const std::string& id) {
    return app_->with_session([&](const std::optional<ActiveSession>& s) { return s && session_is_dead_for(*s, id); });
  }

  // Kills the receiver's process while it plays; the notice comes within 15 s. After 20 s
  // `lab up` starts the receiver again, which then plays the tone again by itself.
  void reconnects_after_a_crash(const std::string& id, const std::string& name, const std::string& process,
                                const std::string& pcm) {
    auto& log = *log_;
    app_->spawn_reconnect_watchdog();
    play_on(id, pcm);
    ASSERT_TRUE(kill_peer(process)) << process;
    const auto killed = std::chrono::steady_clock::now();
    const std::string notice = fmt::format("WARN  corvane::app] AirPlay session to {} dropped; auto-reconnecting in 5 s", name);
    ASSERT_TRUE(eventually([&] { return log.count(notice) == 1; }, 15s)) << log.text();
    std::printf("notice %.1f s after the receiver was killed\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
    EXPECT_EQ(app_->status_message(), fmt::format("Lost connection to {} — reconnecting…", name));

    std::this_thread::sleep_until(killed + 20s);
    const auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(lab_up());
    const auto before = test::file_size(pcm);
    ASSERT_TRUE(eventually([&] { return test::file_size(pcm) >= before + test::kPcmSecond; }, 60s))
        << "the receiver did not play again\n" << log.text();
    std::printf("playing again %.1f s after the receiver was started again\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count());
    // Past the new session's first seconds.
    ASSERT_TRUE(eventually([&] { return test::file_size(pcm) >= before + 6 * test::kPcmSecond; }, 20s));
    EXPECT_NEAR(test::played_frequency(pcm, before), 440.0, 2.0);
    EXPECT_EQ(app_->active_speaker_id(), id);
    EXPECT_FALSE(session_dead(id));
    EXPECT_LE(log.count("Couldn't connect to speaker"), 1) << log.text();
  }

  test::PrivateEnv env_;
  std::optional<test::LogCapture> log_;
  std::shared_ptr<airplay::AirplayDiscovery> discovery_ = airplay::AirplayDiscovery::create();
  std::unique_ptr<airplay::AirplayBrowsing> browsing_;
  std::shared_ptr<App> app_;
  std::optional<test::ToneFeeder> feeder_;
};

TEST_F(ControllerLabDisrupt, AnAirPlay1ReceiverThatCrashesPlaysAgainOnceItIsBack) {
  reconnects_after_a_crash(ap1_speaker_id(), lab_env("LAB_AP1_NAME"), "shairport-cv-ap1", lab_env("LAB_AP1_PCM"));
}

// A second record of the AirPlay 2 receiver without an AirPlay 1 side (as a receiver that
// speaks only AirPlay 2 announces itself), published from cv-prog: it stays while the
// receiver is away, so the watchdog tries it every 10 s until the receiver answers again.
TEST_F(ControllerLabDisrupt, AnAirPlay2ReceiverThatCrashesPlaysAgainOnceItIsBack) {
  if (lab_env("LAB_AP2_IP").empty()) GTEST_SKIP() << "no AirPlay 2 receiver in this lab";
  const std::string name = "Lab AirPlay 2 Only";
  test::Child alias("/usr/bin/avahi-publish",
                    {"-s", "-H", "cv-ap2.local", name, "_airplay._tcp", std::to_string(test::lab_ap2_port()),
                     "deviceid=02:4C:41:42:00:98", "features=0x405F4A00,0x18340", "model=ShairportSync", "srcvers=366.0"},
                    {{"PATH", "/usr/bin:/bin"}, {"DBUS_SYSTEM_BUS_ADDRESS", lab_env("DBUS_SYSTEM_BUS_ADDRESS")}});
  ASSERT_TRUE(alias.wait_for_stderr("Established", 10s)) << alias.err();
  const std::string id = "airplay:024C41420098";
  ASSERT_TRUE(eventually([&] { return discovery_->lookup(id).has_value(); }, 20s));
  ASSERT_EQ(discovery_->lookup(id)->raop_port, 0);
  reconnects_after_a_crash(id, name, "shairport2-cv-ap2", lab_env("LAB_AP2_PCM"));
  EXPECT_EQ(log_->count("attempting AirPlay/RAOP"), 0);
}

TEST_F(ControllerLabDisrupt, WithReconnectsOffADeadSessionStays) {
  auto& log = *log_;
  app_->set_auto_reconnect_on_drop(false);
  app_->spawn_reconnect_watchdog();
  const std::string id = ap1_speaker_id();
  play_on(id, lab_env("LAB_AP1_PCM"));
  ASSERT_TRUE(kill_peer("shairport-cv-ap1"));
  ASSERT_TRUE(eventually([&] { return session_dead(id); }, 15s));
  std::this_thread::sleep_for(8s);
  EXPECT_TRUE(app_->has_session());
  EXPECT_TRUE(session_dead(id));
  EXPECT_EQ(log.count("dropped; auto-reconnecting"), 0) << log.text();
  ASSERT_TRUE(lab_up());
}

}  // namespace
}  // namespace corvane
