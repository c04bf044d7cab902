// Switching and resyncing AirPlay 2 sessions through the controller against the lab's
// receiver, with its AirPlay 1 announcement left out so that AirPlay 2 is the path:
// - a switch between two AirPlay 2 records of the receiver (its own, and a second one that
//   the test publishes from cv-prog under another device id) plays each time, with our
//   grandmaster on ports 319 and 320 throughout: the new session starts while the old one
//   still stops, and nqptp follows our clock again after each switch;
// - a resync while a script reads /api/speakers every 100 ms: no call waits as long as that.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "airplay/discovery.hpp"
#include "app/app.hpp"
#include "http/http_server.hpp"
#include "lab/lab_support.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/private_env.hpp"
#include "support/process.hpp"
#include "support/tone_feeder.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::lab_env;

#define REQUIRE_AP2_LAB()                                                                  \
  REQUIRE_LAB();                                                                           \
  if (lab_env("LAB_AP2_IP").empty()) GTEST_SKIP() << "no AirPlay 2 receiver in this lab"; \
  if (!lab_env("LAB_AP2_PIN").empty()) GTEST_SKIP() << "the receiver takes a PIN of its own"

constexpr const char* kAliasName = "Lab AirPlay 2 Alias";
constexpr const char* kAliasDeviceId = "02:4C:41:42:00:99";

std::string receiver_name() { return lab_env("LAB_AP2_NAME").empty() ? "Lab AirPlay 2" : lab_env("LAB_AP2_NAME"); }

template <class Done>
bool wait_until(Done done, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A second AirPlay 2 record of the lab's receiver (its host, port and features, another
// device id), published through cv-prog's avahi-daemon for as long as the object lives.
class AliasRecord {
 public:
  AliasRecord()
      : publisher_("/usr/bin/avahi-publish",
                   {"-s", "-H", "cv-ap2.local", kAliasName, "_airplay._tcp", std::to_string(test::lab_ap2_port()),
                    fmt::format("deviceid={}", kAliasDeviceId), "features=0x405F4A00,0x18340", "model=ShairportSync",
                    "srcvers=366.0"},
                   {{"PATH", "/usr/bin:/bin"}, {"DBUS_SYSTEM_BUS_ADDRESS", lab_env("DBUS_SYSTEM_BUS_ADDRESS")}}) {}
  // avahi-publish says so on its standard error.
  bool established() { return publisher_.wait_for_stderr("Established", 10s); }
  std::string output() const { return publisher_.out() + publisher_.err(); }

 private:
  test::Child publisher_;
};

// The receiver's own record and, with `alias`, the alias too, as AirPlay 2 records alone:
// browsing stops once they resolve, and the AirPlay 1 record goes.
std::vector<airplay::AirplayDevice> discover_as_airplay2_only(
    const std::shared_ptr<airplay::AirplayDiscovery>& discovery, bool alias) {
  const std::vector<std::string> names = alias ? std::vector<std::string>{receiver_name(), kAliasName}
                                               : std::vector<std::string>{receiver_name()};
  std::vector<airplay::AirplayDevice> found;
  {
    auto browsing = airplay::AirplayDiscovery::start(discovery, std::nullopt);
    if (!browsing) return {};
    (void)wait_until(
        [&] {
          found.clear();
          for (const auto& name : names) {
            for (const auto& device : discovery->list()) {
              // The receiver's own record is complete once its AirPlay 1 side is in as well.
              const bool complete = name == kAliasName || device.raop_port != 0;
              if (device.name == name && device.supports_ap2() && complete) {
                found.push_back(device);
                break;
              }
            }
          }
          return found.size() == names.size();
        },
        20s);
  }
  if (found.size() != names.size()) return {};
  discovery->remove(found.front().id, airplay::kRaopServiceType);
  for (auto& device : found) device = *discovery->lookup(device.speaker_id());
  return found;
}

AppConfig lab_config() {
  AppConfig config;
  config.advertise_ip = lab_env("LAB_PROG_IP");
  config.bind = {boost::asio::ip::make_address(lab_env("LAB_PROG_IP")), 0};
  return config;
}

// The clock identities our grandmaster announced in the log, one per session start.
std::vector<std::uint64_t> serving_clock_ids(const std::string& text) {
  std::vector<std::uint64_t> ids;
  const std::string marker = "AirPlay 2 PTP: serving as grandmaster for ";
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const auto id = text.find("clock_id=0x", at);
    if (id == std::string::npos) break;
    ids.push_back(std::stoull(text.substr(id + 11, 16), nullptr, 16));
  }
  return ids;
}

TEST(Ap2SwitchLab, EachSwitchPlaysWithOurGrandmasterOn319And320) {
  REQUIRE_AP2_LAB();
  AliasRecord alias;
  ASSERT_TRUE(alias.established()) << alias.output();
  test::PrivateEnv env;
  test::LogCapture log;
  auto discovery = airplay::AirplayDiscovery::create();
  const auto records = discover_as_airplay2_only(discovery, true);
  ASSERT_EQ(records.size(), 2u) << "the receiver's records did not resolve\n" << log.text();
  ASSERT_NE(records[0].id, records[1].id);
  ASSERT_EQ(records[0].address, records[1].address);
  auto app = App::create(lab_config(), std::make_shared<RendererList>(), discovery);

  const std::string pcm = lab_env("LAB_AP2_PCM");
  const std::string nqptp_log = test::lab_path("log/nqptp-cv-ap2.log");
  test::ToneFeeder feeder(app->broadcaster);
  for (const airplay::AirplayDevice* device : {&records[0], &records[1], &records[0]}) {
    SCOPED_TRACE(device->name);
    const auto nqptp_before = test::file_size(nqptp_log);
    const auto served_before = serving_clock_ids(log.text()).size();
    const auto selected = app->select(device->speaker_id(), false);
    ASSERT_TRUE(selected) << selected.error() << "\n" << log.text();
    const auto ids = serving_clock_ids(log.text());
    ASSERT_EQ(ids.size(), served_before + 1);
    // More than the old session can have left buffered at the receiver.
    const auto pcm_before = test::file_size(pcm);
    EXPECT_TRUE(wait_until([&] { return test::file_size(pcm) >= pcm_before + 4 * test::kPcmSecond; }, 20s))
        << "the receiver played too little after the switch to " << device->name;
    // nqptp writes clock identities in plain lower-case hex.
    const std::string followed = fmt::format("grandmaster is {:x}.", ids.back());
    EXPECT_TRUE(wait_until(
        [&] { return test::read_from(nqptp_log, nqptp_before).find(followed) != std::string::npos; }, 10s))
        << "nqptp did not take our clock after the switch:\n"
        << test::read_from(nqptp_log, nqptp_before);
    std::printf("switched to %s: playing, nqptp follows %016llx\n", device->name.c_str(),
                static_cast<unsigned long long>(ids.back()));
  }
  auto session = app->take_session();
  ASSERT_TRUE(session);
  app->stop_session(std::move(*session));
  EXPECT_TRUE(app->wait_for_session_stops(30s));
  EXPECT_EQ(log.count("PTP: bind"), 0) << log.text();
  const auto ids = serving_clock_ids(log.text());
  EXPECT_TRUE(std::ranges::all_of(ids, [&](std::uint64_t id) { return id == ids.front(); }))
      << "a session had a grandmaster of its own\n"
      << log.text();
}

TEST(Ap2SwitchLab, TheSpeakerListAnswersWhileAResyncStopsTheSession) {
  REQUIRE_AP2_LAB();
  test::PrivateEnv env;
  test::LogCapture log;
  auto discovery = airplay::AirplayDiscovery::create();
  const auto records = discover_as_airplay2_only(discovery, false);
  ASSERT_EQ(records.size(), 1u) << "the receiver's announcements did not resolve\n" << log.text();
  auto app = App::create(lab_config(), std::make_shared<RendererList>(), discovery);
  http_server::HttpServerConfig config;
  config.bind_addr = {boost::asio::ip::make_address("127.0.0.1"), 0};
  config.broadcaster = app->broadcaster;
  config.speaker_list = [app] { return app->speaker_list().first; };
  auto port = http_server::start(config);
  ASSERT_TRUE(port) << port.error().chain();

  test::ToneFeeder feeder(app->broadcaster);
  const auto selected = app->select(records[0].speaker_id(), false);
  ASSERT_TRUE(selected) << selected.error() << "\n" << log.text();
  std::this_thread::sleep_for(2s);  // playing, with every worker of the session running

  // The script: GET /api/speakers every 100 ms, each timed.
  std::atomic<bool> done{false};
  std::vector<std::chrono::nanoseconds> waits;
  std::thread script([&] {
    auto next = std::chrono::steady_clock::now();
    while (!done) {
      const auto asked = std::chrono::steady_clock::now();
      const auto answer = test::round_trip(*port, test::make_request("GET", "/api/speakers", *port), 10s);
      waits.push_back(std::chrono::steady_clock::now() - asked);
      EXPECT_EQ(answer.status, 200);
      next += 100ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(500ms);
  const auto resynced = app->resync();
  std::this_thread::sleep_for(500ms);
  done = true;
  script.join();
  ASSERT_TRUE(resynced) << resynced.error();
  ASSERT_FALSE(waits.empty());
  const auto longest = *std::ranges::max_element(waits);
  std::printf("/api/speakers during the resync: %zu calls, the longest %.1f ms\n", waits.size(),
              std::chrono::duration<double, std::milli>(longest).count());
  EXPECT_LT(longest, 100ms);
  auto session = app->take_session();
  ASSERT_TRUE(session);
  app->stop_session(std::move(*session));
}

}  // namespace
}  // namespace corvane
