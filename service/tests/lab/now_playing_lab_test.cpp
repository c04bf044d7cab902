// Now playing, end to end inside cv-prog: mpv plays tagged tracks on a private session bus,
// the cycle reads them over MPRIS every 2 s and sends them to an AirPlay 1 session with the
// lab's receiver, whose metadata pipe must show each track once, soon after it starts. Then
// the same through the controller, which sends only while forwarding is on, and through the
// program, whose settings turn it on and whose session bus is the test's.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "airplay/discovery.hpp"
#include "airplay/session.hpp"
#include "app/app.hpp"
#include "app/now_playing.hpp"
#include "audio/broadcaster.hpp"
#include "desktop/mpris.hpp"
#include "lab/lab_support.hpp"
#include "support/log_capture.hpp"
#include "support/mpris_players.hpp"
#include "support/private_env.hpp"
#include "support/process.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The items of this code that came after the first `skip` (what an earlier test left in
// the pipe: the receiver keeps it open for writing, so its buffer outlives a reader).
std::vector<std::string> items_after(test::MetadataPipe& metadata, const char* code, std::size_t skip) {
  auto items = metadata.items("core", code);
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(skip, items.size())));
  return items;
}

// Waits up to `limit` for the receiver to report this title; the time it took.
std::optional<std::chrono::milliseconds> title_seen(test::MetadataPipe& metadata, const std::string& title,
                                                    std::size_t skip, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    for (const auto& seen : items_after(metadata, "minm", skip)) {
      if (seen == title) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// mpv is up once a reader sees it play this title.
bool plays(const test::SessionBus& bus, const std::string& title) {
  desktop::MprisReader probe(bus.address());
  for (int i = 0; i < 100; ++i) {
    const auto playing = probe.read();
    if (playing && playing->title == title) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(NowPlayingLab, EachTrackReachesTheReceiverOnceAtTheNextCycle) {
  REQUIRE_LAB();
  test::SessionBus bus;
  test::MpvPlayer mpv(bus, {{"Lab Song One", "Lab Artist", "Lab Album"}, {"Lab Song Two", "Lab Artist", "Lab Album"}});
  ASSERT_TRUE(plays(bus, "Lab Song One")) << "mpv did not appear on the session bus";

  auto device = test::find_airplay_receiver(test::lab_env("LAB_AP1_NAME"));
  ASSERT_TRUE(device);
  test::MetadataPipe metadata(test::lab_env("LAB_AP1_META"));
  ASSERT_TRUE(metadata.open());
  std::this_thread::sleep_for(200ms);
  const std::size_t stale_titles = metadata.items("core", "minm").size();
  const std::size_t stale_artists = metadata.items("core", "asar").size();
  const std::size_t stale_albums = metadata.items("core", "asal").size();
  Broadcaster broadcaster;
  auto session = airplay::AirplaySession::start(
      {.device = std::move(*device),
       .pcm = broadcaster.subscribe(std::nullopt),
       .password = std::nullopt,
       .initial_volume = 50,
       .rtsp_timeout = 3s,
       .latency_ms = 2000,
       .local_ip = boost::asio::ip::make_address(test::lab_env("LAB_PROG_IP"))});
  ASSERT_TRUE(session) << session.error().chain();

  test::LogCapture log;
  std::atomic<bool> shutdown{false};
  // The thread's own reader, as the program hands one to `corvane-now-playing`.
  auto reader = std::make_shared<desktop::MprisReader>(bus.address());
  NowPlayingForwarder forwarder([reader] { return reader->read(); },
                                [&]() -> std::optional<NowPlayingSend> {
                                  return airplay1_now_playing_sender(session->connection(), session->rtptime());
                                });
  std::thread cycle([&] { run_now_playing(forwarder, shutdown); });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } join{shutdown, cycle};

  const auto first = title_seen(metadata, "Lab Song One", stale_titles, 4s);
  ASSERT_TRUE(first) << "the receiver showed no title within 4 s";
  std::printf("first title at the receiver %lld ms after the cycle started\n", static_cast<long long>(first->count()));
  EXPECT_EQ(items_after(metadata, "asar", stale_artists), std::vector<std::string>{"Lab Artist"});
  EXPECT_EQ(items_after(metadata, "asal", stale_albums), std::vector<std::string>{"Lab Album"});

  // The same track: not sent again.
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(items_after(metadata, "minm", stale_titles), std::vector<std::string>{"Lab Song One"});
  EXPECT_EQ(log.count("now-playing → speaker: Lab Artist — Lab Song One"), 1) << log.text();

  // A new track: sent at the next cycle.
  ASSERT_TRUE(mpv.next());
  const auto second = title_seen(metadata, "Lab Song Two", stale_titles, 4s);
  ASSERT_TRUE(second) << "the new track did not reach the receiver within 4 s";
  std::printf("new track at the receiver %lld ms after the change\n", static_cast<long long>(second->count()));
  EXPECT_EQ(items_after(metadata, "minm", stale_titles), (std::vector<std::string>{"Lab Song One", "Lab Song Two"}));

  shutdown = true;
  cycle.join();
  session->stop();
  // The session's end ("pend") read here, so it is not left in the pipe for the next test.
  for (int i = 0; i < 40 && metadata.items("ssnc", "pend").empty(); ++i) std::this_thread::sleep_for(50ms);
}

// The controller with an AirPlay 1 session to the lab's receiver: nothing is sent while
// forwarding is off; turned on, what plays goes at the next cycle, and a track that changed
// while it was off goes once it is on again.
TEST(NowPlayingLab, TheControllerSendsOnlyWhileForwardingIsOn) {
  REQUIRE_LAB();
  test::SessionBus bus;
  test::MpvPlayer mpv(bus, {{"Lab Song Three", "Lab Artist", "Lab Album"}, {"Lab Song Four", "Lab Artist", "Lab Album"}});
  ASSERT_TRUE(plays(bus, "Lab Song Three")) << "mpv did not appear on the session bus";
  auto found = test::find_airplay_receiver(test::lab_env("LAB_AP1_NAME"));
  ASSERT_TRUE(found);
  test::MetadataPipe metadata(test::lab_env("LAB_AP1_META"));
  ASSERT_TRUE(metadata.open());
  std::this_thread::sleep_for(200ms);
  const std::size_t stale = metadata.items("core", "minm").size();

  test::PrivateEnv env;
  test::LogCapture log;  // before the controller, whose workers log
  auto discovery = airplay::AirplayDiscovery::create();
  auto browsing = airplay::AirplayDiscovery::start(discovery, std::nullopt);
  ASSERT_TRUE(browsing);
  AppConfig config;
  config.advertise_ip = test::lab_env("LAB_PROG_IP");
  config.bind = {boost::asio::ip::make_address(config.advertise_ip), 0};
  auto app = App::create(config, std::make_shared<RendererList>(), discovery);
  for (int i = 0; i < 100 && !discovery->lookup(found->speaker_id()); ++i) std::this_thread::sleep_for(100ms);
  const auto selected = app->select(found->speaker_id(), false);
  ASSERT_TRUE(selected) << selected.error() << "\n" << log.text();
  ASSERT_TRUE(app->with_session(
      [](std::optional<ActiveSession>& s) { return s && std::holds_alternative<airplay::AirplaySession>(*s); }));
  auto reader = std::make_shared<desktop::MprisReader>(bus.address());
  app->spawn_now_playing([reader] { return reader->read(); });

  // Off, as by default: two cycles pass without a title.
  EXPECT_FALSE(title_seen(metadata, "Lab Song Three", stale, 4500ms));
  app->set_forward_now_playing(true);
  EXPECT_TRUE(title_seen(metadata, "Lab Song Three", stale, 4s)) << "not sent within 4 s of turning forwarding on";
  app->set_forward_now_playing(false);
  ASSERT_TRUE(mpv.next());
  EXPECT_FALSE(title_seen(metadata, "Lab Song Four", stale, 4500ms)) << "sent while forwarding was off";
  app->set_forward_now_playing(true);
  EXPECT_TRUE(title_seen(metadata, "Lab Song Four", stale, 4s)) << "not sent within 4 s of turning forwarding on";
  EXPECT_EQ(items_after(metadata, "minm", stale), (std::vector<std::string>{"Lab Song Three", "Lab Song Four"}));

  app->shutdown = true;
  EXPECT_TRUE(app->wait_for_service_threads(5s));
  if (auto session = app->take_session()) app->stop_session(std::move(*session));
  for (int i = 0; i < 40 && metadata.items("ssnc", "pend").empty(); ++i) std::this_thread::sleep_for(50ms);
}

// The program as a user runs it: forwarding on in its settings, the lab's AirPlay 1 receiver
// chosen on the command line, and the desktop's session bus (the test's) in its environment.
TEST(NowPlayingLab, TheProgramForwardsWhatTheDesktopPlays) {
  REQUIRE_LAB();
  test::SessionBus bus;
  test::MpvPlayer mpv(bus, "Lab Song Five", "Lab Artist", "Lab Album");
  ASSERT_TRUE(plays(bus, "Lab Song Five")) << "mpv did not appear on the session bus";
  test::MetadataPipe metadata(test::lab_env("LAB_AP1_META"));
  ASSERT_TRUE(metadata.open());
  std::this_thread::sleep_for(200ms);
  const std::size_t stale = metadata.items("core", "minm").size();

  test::TempHome home;
  std::filesystem::create_directories(home.root() / "config" / "corvane");
  std::ofstream(home.root() / "config" / "corvane" / "config.json") << R"({"forward_now_playing": true})";
  auto env = home.env();
  env["DBUS_SYSTEM_BUS_ADDRESS"] = test::lab_env("DBUS_SYSTEM_BUS_ADDRESS");  // avahi, for the receiver
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  test::Child program(CORVANE_BINARY,
                      {"--headless", "--source", "sine", "--port", "0", "--player", test::lab_env("LAB_AP1_NAME")},
                      env);
  ASSERT_TRUE(program.wait_for_stderr("AirPlay: session up", 20s)) << program.err();
  EXPECT_TRUE(title_seen(metadata, "Lab Song Five", stale, 4s)) << program.err();
  program.signal(SIGINT);
  EXPECT_EQ(program.wait(15s), 0) << program.err();
  for (int i = 0; i < 40 && metadata.items("ssnc", "pend").empty(); ++i) std::this_thread::sleep_for(50ms);
}

}  // namespace
}  // namespace corvane
