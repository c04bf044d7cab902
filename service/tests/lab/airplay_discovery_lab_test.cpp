// AirPlay discovery against the lab's real receivers, through cv-prog's own avahi-daemon:
// both receivers found and merged, the program's speaker listing, a published probe whose
// TXT record changes and which is then withdrawn, an AirPlay 2 probe withdrawn, and (in
// the suite that disturbs the lab, run last and followed by `lab up`) a receiver that
// stops and a daemon that goes away.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/thread-watch.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "airplay/discovery.hpp"
#include "lab/lab_support.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using airplay::AirplayDevice;
using airplay::AirplayDiscovery;

// Browses for AirPlay receivers over mDNS and checks how the device list follows announcements as
// they appear, change and vanish. Discovery runs in the background, so the tests start it, then
// poll the list or look up one speaker until the expected state shows or a time limit passes. The
// handle returned by start is kept in scope while the test reads the list. Test services come from
// a small publisher that talks to the same avahi-daemon, and the last test stops real lab
// processes, which is why it runs apart. named returns a copy of the first device with the given
// name, or none.
std::optional<AirplayDevice> named(const AirplayDiscovery& discovery, const std::string& name) {
  for (auto& device : discovery.list()) {
    if (device.name == name) return device;
  }
  return std::nullopt;
}

// Polls `ready` every 20 ms for up to `limit`; returns how long it took, or none.
template <class Ready>
std::optional<std::chrono::milliseconds> wait_until(Ready ready, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  // The limit is tested before each call of ready, so a state reached during the last sleep may
  // count as missed. Callers test whether a value came back, not its size: 0 ms is a success.
  while (std::chrono::steady_clock::now() - start < limit) {
    if (ready()) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

bool ap2_complete(const std::optional<AirplayDevice>& d) {
  // A receiver with two announcements can be listed once the first is resolved, with some fields
  // still empty. Waiting for fields from both keeps the later checks from reading a half-filled
  // record.
  return d && d->features && d->pk && d->airplay_port && d->raop_port != 0;
}

TEST(AirplayLab, BothReceiversAreFoundAndMerged) {
  REQUIRE_LAB();
  auto discovery = AirplayDiscovery::create();
  const auto started_at = std::chrono::steady_clock::now();
  // The discovery object holds the list, and the handle stands for the running browse. A null
  // second argument gives no interface hint.
  auto browsing = AirplayDiscovery::start(discovery, std::nullopt);
  ASSERT_TRUE(browsing) << browsing.error().chain();
  const std::string ap1_name = test::lab_env("LAB_AP1_NAME");
  const std::string ap2_name = test::lab_env("LAB_AP2_NAME");
  // Without a second receiver's name in the environment, the first one alone satisfies the wait.
  const auto took = wait_until(
      [&] { return named(*discovery, ap1_name) && (ap2_name.empty() || ap2_complete(named(*discovery, ap2_name))); },
      10s);
  ASSERT_TRUE(took) << "receivers not found within 10 s";
  std::printf("both receivers listed %lld ms after start\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started_at)
                                         .count()));

  // The record can be dereferenced without another check of its presence because the wait has just
  // seen this name listed.
  const auto ap1 = named(*discovery, ap1_name);
  EXPECT_EQ(ap1->address.to_string(), test::lab_env("LAB_AP1_IP"));
  EXPECT_EQ(std::to_string(ap1->raop_port), test::lab_env("LAB_AP1_PORT"));
  EXPECT_EQ(ap1->et, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(ap1->cn, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_TRUE(ap1->ek);
  EXPECT_EQ(ap1->pw, !test::lab_env("LAB_AP1_PASSWORD").empty());
  EXPECT_EQ(ap1->model, "ShairportSync");
  // This receiver has no AirPlay 2 fields, so features and airplay_port stay unset and the
  // protocol falls to the older one.
  EXPECT_FALSE(ap1->features);
  EXPECT_FALSE(ap1->airplay_port);
  EXPECT_EQ(ap1->protocol(), airplay::AirplayProtocol::RaopLegacy);
  EXPECT_TRUE(ap1->needs_rsa());
  EXPECT_EQ(ap1->id.size(), 12u);
  // Looking the device up by its own speaker id must give an equal record, so the list and the
  // lookup cannot drift apart.
  EXPECT_EQ(discovery->lookup(ap1->speaker_id()), ap1);

  // Leaves early when there is one receiver, which also skips the count of two at the end.
  if (ap2_name.empty()) return;
  const auto ap2 = named(*discovery, ap2_name);
  EXPECT_EQ(ap2->id, "024C41420016");
  EXPECT_EQ(ap2->address.to_string(), test::lab_env("LAB_AP2_IP"));
  EXPECT_EQ(ap2->airplay_port, 7000);
  EXPECT_EQ(ap2->raop_port, 7000);
  EXPECT_EQ(ap2->model, "ShairportSync");
  EXPECT_TRUE(ap2->supports_ap2());
  // The two flags are joined into one mask, and the receiver must have both.
  EXPECT_TRUE(ap2->has_features(airplay::kFeaturePtpTiming | airplay::kFeatureBufferedAudio));
  EXPECT_EQ(ap2->cn, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(ap2->protocol(), airplay::AirplayProtocol::RaopLegacy);  // both paths: AirPlay 1 first
  // The second receiver has both a RAOP and an AirPlay port, yet it fills one entry. Unmerged
  // announcements would raise the count, and so would a stray device on the lab network.
  EXPECT_EQ(discovery->list().size(), 2u);
}

TEST(AirplayLab, ListSpeakersShowsTheReceiversBesideTheRenderers) {
  REQUIRE_LAB();
  test::TempHome home;
  auto env = home.env();
  // The child process gets this environment rather than the test's own, so the bus address is
  // passed on by hand. The Avahi client reaches its daemon over D-Bus.
  env["DBUS_SYSTEM_BUS_ADDRESS"] = test::lab_env("DBUS_SYSTEM_BUS_ADDRESS");
  const auto run = test::run(CORVANE_BINARY, {"--headless", "--source", "sine", "--list-speakers"}, env, 20s);
  EXPECT_EQ(run.code, 0) << run.err;
  // The text goes inside the brackets after the protocol name: a protected receiver shows as
  // "(AirPlay, password)", an open one as "(AirPlay)".
  const std::string password = test::lab_env("LAB_AP1_PASSWORD").empty() ? "" : ", password";
  // The search starts at the closing bracket of the entry's prefix, so the test does not depend on
  // what stands inside the brackets.
  EXPECT_NE(run.out.find(fmt::format("]  {} (AirPlay{})  ({})", test::lab_env("LAB_AP1_NAME"), password,
                                     test::lab_env("LAB_AP1_IP"))),
            std::string::npos)
      << run.out;
  if (!test::lab_env("LAB_AP2_NAME").empty()) {
    EXPECT_NE(run.out.find(fmt::format("]  {} (AirPlay)  ({})", test::lab_env("LAB_AP2_NAME"),
                                       test::lab_env("LAB_AP2_IP"))),
              std::string::npos)
        << run.out;
  }
  // A renderer found by UPnP carries no protocol label, so its name is followed directly by two
  // spaces and the address.
  EXPECT_NE(run.out.find(fmt::format("]  {}  ({})", test::lab_env("LAB_UPNP_NAME"), test::lab_env("LAB_UPNP_IP"))),
            std::string::npos)
      << run.out;
  // The speaker list is read from standard output and the log from standard error, which keeps the
  // two apart.
  EXPECT_NE(run.err.find("AirPlay discovery: browsing _raop._tcp.local. + _airplay._tcp.local. (iface hint None)"),
            std::string::npos)
      << run.err;
}

// Publishes one service through cv-prog's avahi-daemon (onto the lab LAN only), and
// changes its TXT record in place, as a receiver does when its settings change.
class ServicePublisher {
 public:
  // The client is created before the poll thread starts, so no lock is needed here. If creation
  // fails, client_ stays null and the thread is never started; publish then returns false.
  ServicePublisher() {
    poll_ = avahi_threaded_poll_new();
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), static_cast<AvahiClientFlags>(0), nullptr, nullptr,
                               &error);
    if (client_) avahi_threaded_poll_start(poll_);
  }
  ~ServicePublisher() {
    if (client_) {
      // The thread must stop first, since it could otherwise call into the client while it is
      // being freed. The poll object goes last because the client was built on it. Without a
      // client there is no running thread to stop.
      avahi_threaded_poll_stop(poll_);
      avahi_client_free(client_);  // frees the entry group: the service is withdrawn
    }
    avahi_threaded_poll_free(poll_);
  }
  // A copy would hold the same raw pointers and free them a second time.
  ServicePublisher(const ServicePublisher&) = delete;
  ServicePublisher& operator=(const ServicePublisher&) = delete;

  // Returns true once the daemon has accepted the commit, which is earlier than other programs can
  // see the service, so callers still poll for it. The lock keeps the poll thread out while the
  // group is built. A failed step skips those after it, but the string list is freed either way
  // because Avahi does not take it over.
  bool publish(const char* name, const char* type, std::uint16_t port, const std::vector<std::string>& txt) {
    if (!client_) return false;
    avahi_threaded_poll_lock(poll_);
    group_ = avahi_entry_group_new(client_, nullptr, nullptr);
    AvahiStringList* list = strings(txt);
    const bool ok = group_ &&
                    avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                         static_cast<AvahiPublishFlags>(0), name, type, nullptr,
                                                         nullptr, port, list) == 0 &&
                    avahi_entry_group_commit(group_) == 0;
    avahi_string_list_free(list);
    avahi_threaded_poll_unlock(poll_);
    return ok;
  }
  // Needs an earlier publish with the same name and type, since it works on that group without
  // checking it. A TXT update takes effect without another commit.
  bool update(const char* name, const char* type, const std::vector<std::string>& txt) {
    avahi_threaded_poll_lock(poll_);
    AvahiStringList* list = strings(txt);
    const bool ok = avahi_entry_group_update_service_txt_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                                static_cast<AvahiPublishFlags>(0), name, type,
                                                                nullptr, list) == 0;
    avahi_string_list_free(list);
    avahi_threaded_poll_unlock(poll_);
    return ok;
  }
  void withdraw() {
    avahi_threaded_poll_lock(poll_);
    // Empties the group but keeps it and the client, so the service disappears while the
    // connection to the daemon stays up.
    avahi_entry_group_reset(group_);
    avahi_threaded_poll_unlock(poll_);
  }

 private:
  static AvahiStringList* strings(const std::vector<std::string>& txt) {
    AvahiStringList* list = nullptr;
    // avahi_string_list_add puts each new string at the front, so the strings are walked from last
    // to first. For cn, et, pw it adds pw, then et, then cn, and the list reads cn, et, pw. An
    // empty vector gives a null list, which Avahi treats as empty.
    for (auto it = txt.rbegin(); it != txt.rend(); ++it) list = avahi_string_list_add(list, it->c_str());
    return list;
  }
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
};

TEST(AirplayLab, AChangedTxtRecordIsSeenAgainAndAWithdrawnServiceGoes) {
  REQUIRE_LAB();
  auto discovery = AirplayDiscovery::create();
  auto browsing = AirplayDiscovery::start(discovery, std::nullopt);
  ASSERT_TRUE(browsing) << browsing.error().chain();
  ServicePublisher publisher;
  // The part before the @ becomes the device id and the part after it the shown name, as the
  // lookup and the name check below expect.
  constexpr char kName[] = "CAFE00000016@Corvane Probe";
  ASSERT_TRUE(publisher.publish(kName, "_raop._tcp", 5999, {"cn=0,1", "et=0,1", "pw=false"}));
  // Looks the device up afresh at each call, so the waits see changes instead of an old copy.
  const auto probe = [&] { return discovery->lookup("airplay:CAFE00000016"); };
  ASSERT_TRUE(wait_until([&] { return probe().has_value(); }, 10s));
  EXPECT_EQ(probe()->name, "Corvane Probe");
  // The service is published for IPv4 without naming a host, so it resolves to the address of the
  // machine that announces it.
  EXPECT_EQ(probe()->address.to_string(), test::lab_env("LAB_PROG_IP"));
  EXPECT_FALSE(probe()->pw);

  // The resolver stays with the instance, so the new TXT record arrives without a new browse.
  ASSERT_TRUE(publisher.update(kName, "_raop._tcp", {"cn=0,1", "et=0,1", "pw=true"}));
  // The presence test comes first because the record may be absent during a poll, and reading pw
  // from an empty optional is not allowed.
  EXPECT_TRUE(wait_until([&] { return probe() && probe()->pw; }, 10s));

  publisher.withdraw();
  // The publisher is still alive here, so the record must go because of the withdrawal itself and
  // not because the client disconnected.
  EXPECT_TRUE(wait_until([&] { return !probe(); }, 10s));
}

// An AirPlay 2 announcement names no device id in its instance name: its withdrawal still
// takes the record (found by the name it was resolved under) off the list.
TEST(AirplayLab, AWithdrawnAirPlay2ServiceGoes) {
  REQUIRE_LAB();
  auto discovery = AirplayDiscovery::create();
  auto browsing = AirplayDiscovery::start(discovery, std::nullopt);
  ASSERT_TRUE(browsing) << browsing.error().chain();
  ServicePublisher publisher;
  ASSERT_TRUE(publisher.publish("Corvane AirPlay 2 Probe", "_airplay._tcp", 7999,
                                {"deviceid=CA:FE:00:00:00:17", "features=0x405FCA00,0x18340", "model=Probe"}));
  // The id comes from the deviceid entry with its colons removed: CA:FE:00:00:00:17 is looked up
  // as CAFE00000017. The instance name serves as the shown name.
  const auto probe = [&] { return discovery->lookup("airplay:CAFE00000017"); };
  ASSERT_TRUE(wait_until([&] { return probe().has_value(); }, 10s));
  EXPECT_EQ(probe()->name, "Corvane AirPlay 2 Probe");
  EXPECT_EQ(probe()->airplay_port, 7999);
  // This probe has no RAOP announcement, so a device can be listed and count as AirPlay 2 from the
  // one service type alone.
  EXPECT_TRUE(probe()->supports_ap2());

  publisher.withdraw();
  EXPECT_TRUE(wait_until([&] { return !probe(); }, 10s));
}

// Stops a receiver and then cv-prog's avahi-daemon: CTest runs `lab up` after this suite.
TEST(AirplayLabDisrupt, AStoppedReceiverIsRemovedAndALostDaemonEndsBrowsing) {
  REQUIRE_LAB();
  // Capturing starts before browsing so that the counts below cover the whole run of this test.
  test::LogCapture capture;
  auto discovery = AirplayDiscovery::create();
  auto browsing = AirplayDiscovery::start(discovery, std::nullopt);
  ASSERT_TRUE(browsing) << browsing.error().chain();
  const std::string ap1_name = test::lab_env("LAB_AP1_NAME");
  const std::string ap2_name = test::lab_env("LAB_AP2_NAME");
  // Both receivers are required here, unlike in the first test, because the second must be seen to
  // outlast the first.
  ASSERT_TRUE(wait_until([&] { return named(*discovery, ap1_name) && named(*discovery, ap2_name); }, 10s));

  const auto receiver = test::lab_pid("shairport-cv-ap1");
  ASSERT_TRUE(receiver) << "shairport-cv-ap1 is not running";
  // SIGTERM lets the process run its exit steps; SIGKILL would give it no chance to withdraw its
  // announcement.
  ASSERT_EQ(::kill(*receiver, SIGTERM), 0);
  // It withdraws its announcement as it exits: the RAOP record goes, the other device stays.
  EXPECT_TRUE(wait_until([&] { return !named(*discovery, ap1_name); }, 15s));
  EXPECT_TRUE(named(*discovery, ap2_name));

  const auto daemon = test::lab_pid("avahi-cv-prog");
  ASSERT_TRUE(daemon) << "avahi-cv-prog is not running";
  ASSERT_EQ(::kill(*daemon, SIGTERM), 0);
  // Waiting for the thread count to reach zero shows that browsing has ended for both service
  // types before the log is examined.
  EXPECT_TRUE(wait_until([&] { return (*browsing)->running_threads() == 0; }, 10s));
  // One message is expected for each service type, so a repeated report from a retry loop would
  // fail the count.
  EXPECT_EQ(capture.count("AirPlay mDNS daemon disconnected (_raop._tcp.local.); discovery stops"), 1)
      << capture.text();
  EXPECT_EQ(capture.count("AirPlay mDNS daemon disconnected (_airplay._tcp.local.); discovery stops"), 1);
  // What was known stays listed.
  EXPECT_TRUE(named(*discovery, ap2_name));
}

}  // namespace
}  // namespace corvane
