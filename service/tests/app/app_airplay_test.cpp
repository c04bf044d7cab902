// The controller's AirPlay 1 sessions against a scripted receiver on loopback: selection
// by "airplay:" id, the computer's volume and mute passed to the session, resend
// statistics, re-selection and resync (the old session torn down before the new one
// starts), stop, and the selection's failure texts.
#include <fstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <mutex>
#include <set>

#include "app/app.hpp"
#include "base/thread.hpp"
#include "support/eventually.hpp"
#include "support/fake_pusher.hpp"
#include "support/fake_raop.hpp"
#include "support/log_capture.hpp"
#include "support/private_env.hpp"
#include "app/volume_events.hpp"
#include "support/loopback_app.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeRaopReceiver;
using testing::RaopReply;
using testing::RaopRequest;
using testing::RaopResponder;
using testing::rtsp_reply;

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

airplay::ResolvedService raop_service(std::string name, std::uint16_t port, std::string et) {
  return {"AABBCCDDEEFF@" + name + "._raop._tcp.local.", port, {ip("127.0.0.1")},
          {{"cn", "0,1"}, {"et", std::move(et)}, {"am", "TestSpeaker"}}};
}

// Answers every request 200; SETUP with ports that a test socket stands behind.
std::vector<RaopResponder> receiver(std::uint16_t udp_port) {
  RaopResponder answer = [udp_port](const RaopRequest& request) -> RaopReply {
    std::string headers;
    if (request.method == "SETUP") {
      headers = fmt::format("Transport: RTP/AVP/UDP;unicast;mode=record;server_port={0};control_port={0};"
                            "timing_port={0}\r\nSession: 1\r\n",
                            udp_port);
    }
    return {{rtsp_reply(200, "OK", request.cseq(), headers)}};
  };
  return std::vector<RaopResponder>(100, answer);
}

struct UdpSink {
  UniqueFd fd = std::move(*udp_socket_for(ip("127.0.0.1")));
  std::uint16_t port = [this] {
    const Sockaddr any = to_sockaddr(SocketAddress{ip("127.0.0.1"), 0});
    if (::bind(fd.get(), any.get(), any.length) != 0) throw std::runtime_error("bind");
    return local_address_of(fd.get())->port;
  }();
};

std::vector<std::string> bodies_of(const FakeRaopReceiver& fake, const std::string& method) {
  std::vector<std::string> out;
  for (const RaopRequest& request : fake.requests()) {
    if (request.method == method) out.push_back(request.body);
  }
  return out;
}

// The now-playing metadata the receiver got: the DMAP bodies of SET_PARAMETER.
std::vector<std::string> now_playing_bodies(const FakeRaopReceiver& fake) {
  std::vector<std::string> out;
  for (const RaopRequest& request : fake.requests()) {
    if (request.method == "SET_PARAMETER" && request.header("Content-Type") == "application/x-dmap-tagged") {
      out.push_back(request.body);
    }
  }
  return out;
}

bool carries(const std::string& dmap, const NowPlaying& playing) {
  return dmap.find(playing.title) != std::string::npos && dmap.find(playing.artist) != std::string::npos &&
         dmap.find(playing.album) != std::string::npos;
}

class AppAirplay : public ::testing::Test {
 protected:
  std::shared_ptr<App> make_app() {
    AppConfig config = corvane::test::loopback_app_config();
    return App::create(config, std::make_shared<RendererList>(), discovery_);
  }
  test::PrivateEnv env_;
  std::shared_ptr<airplay::AirplayDiscovery> discovery_ = airplay::AirplayDiscovery::create();
};

TEST_F(AppAirplay, SelectVolumeMuteResyncAndStop) {
  UdpSink sink;
  FakeRaopReceiver fake(receiver(sink.port));
  discovery_->upsert(airplay::kRaopServiceType, raop_service("Kitchen", fake.port(), "0,1"));
  auto app = make_app();
  const std::string id = "airplay:AABBCCDDEEFF";

  ASSERT_TRUE(app->select(id, false));
  EXPECT_EQ(app->active_speaker_id(), id);
  EXPECT_EQ(app->resend_stats(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(bodies_of(fake, "SET_PARAMETER"), std::vector<std::string>{"volume: -6.060606\r\n"});

  // -4800 mB is 50 %.
  // The volume worker carries each (a burst would keep only the latest of each kind).
  for (const DriverEvent& event : {DriverEvent{VolumeChanged{-4800}}, DriverEvent{MuteChanged{true}},
                                   DriverEvent{MuteChanged{false}}}) {
    handle_driver_event(*app, event);
    ASSERT_TRUE(app->volume_worker()->wait_idle(5s));
  }
  EXPECT_EQ(bodies_of(fake, "SET_PARAMETER"),
            (std::vector<std::string>{"volume: -6.060606\r\n", "volume: -15.151515\r\n", "volume: -144.000000\r\n",
                                      "volume: -15.151515\r\n"}));

  // Resync: the same receiver again, its old session torn down before the new one opens.
  ASSERT_TRUE(app->resync());
  EXPECT_EQ(app->active_speaker_id(), id);
  std::vector<std::string> methods;
  for (const RaopRequest& request : fake.requests()) methods.push_back(request.method);
  const auto teardown = std::ranges::find(methods, "TEARDOWN");
  ASSERT_NE(teardown, methods.end());
  EXPECT_EQ(std::count(methods.begin(), teardown, std::string("OPTIONS")), 1);
  EXPECT_EQ(*(teardown + 1), "OPTIONS");

  auto session = app->take_session();
  ASSERT_TRUE(session);
  app->stop_session(std::move(*session));
  EXPECT_FALSE(app->resend_stats());
  EXPECT_EQ(bodies_of(fake, "TEARDOWN").size(), 2u);
}

// The stored password answers the receiver's Digest challenge, and appears nowhere else:
// not in the log (at its finest level), the speaker list, the requests or config.json.
TEST_F(AppAirplay, APasswordAnswersTheChallengeAndIsNeverShown) {
  const std::string password = "hunter2-kitchen";
  UdpSink sink;
  RaopResponder answer = receiver(sink.port).front();
  RaopResponder challenge = [answer](const RaopRequest& request) -> RaopReply {
    if (!request.header("Authorization")) {
      return {{rtsp_reply(401, "Unauthorized", request.cseq(),
                          "WWW-Authenticate: Digest realm=\"raop\", nonce=\"4f2d1c\"\r\n")}};
    }
    return answer(request);
  };
  FakeRaopReceiver fake(std::vector<RaopResponder>(100, challenge));
  auto service = raop_service("Kitchen", fake.port(), "0,1");
  service.txt.push_back({"pw", "true"});
  discovery_->upsert(airplay::kRaopServiceType, service);
  test::LogCapture log(log::Level::Trace);
  auto app = make_app();
  const std::string id = "airplay:AABBCCDDEEFF";
  app->set_airplay_password(id, password);

  ASSERT_TRUE(app->select(id, false));
  app->set_status(app->speaker_list().first.front().label);
  auto session = app->take_session();
  ASSERT_TRUE(session);
  app->stop_session(std::move(*session));

  bool answered = false;
  for (const RaopRequest& request : fake.requests()) {
    EXPECT_EQ(request.raw.find(password), std::string::npos) << request.raw;
    answered = answered || request.header("Authorization").has_value();
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(log.text().find(password), std::string::npos) << log.text();
  for (const SpeakerEntry& row : app->speaker_list().first) {
    EXPECT_EQ((row.label + row.id + row.ip + row.hint.value_or("")).find(password), std::string::npos);
  }
  std::ifstream file(env_.config_file());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}).find(password), std::string::npos);
}

// A new session starts at the computer's volume, which is what the user set last: the level
// the driver reported, or the one a speaker's report pushed into the driver; a push that
// did not reach the driver leaves it. (Without either, 80 %: the test above.)
TEST_F(AppAirplay, ANewSessionStartsAtTheComputersVolume) {
  UdpSink sink;
  FakeRaopReceiver fake(receiver(sink.port));
  discovery_->upsert(airplay::kRaopServiceType, raop_service("Kitchen", fake.port(), "0,1"));
  auto app = make_app();
  auto pusher = std::make_shared<testing::FakePusher>();
  app->volume_worker()->set_pusher(pusher);
  const std::string id = "airplay:AABBCCDDEEFF";
  ASSERT_TRUE(app->select(id, false));

  struct Case {
    std::function<void()> change;
    const char* first_volume;  // of the session selected next
  };
  const Case cases[] = {
      {[&] { handle_driver_event(*app, VolumeChanged{-7680}); }, "volume: -24.242424\r\n"},  // 20 %
      {[&] {
         ASSERT_TRUE(app->volume_sync->on_speaker_volume(35).apply);
         app->volume_worker()->push_to_driver(percent_to_millibels(35), false, false);
       },
       "volume: -19.696968\r\n"},
      {[&] {
         pusher->failing = true;
         ASSERT_TRUE(app->volume_sync->on_speaker_volume(50).apply);
         app->volume_worker()->push_to_driver(percent_to_millibels(50), false, false);
       },
       "volume: -19.696968\r\n"},
  };
  for (const Case& c : cases) {
    c.change();
    ASSERT_TRUE(app->volume_worker()->wait_idle(5s));
    const std::size_t before = bodies_of(fake, "SET_PARAMETER").size();
    ASSERT_TRUE(app->select(id, false));
    const std::vector<std::string> sent = bodies_of(fake, "SET_PARAMETER");
    ASSERT_GT(sent.size(), before);
    EXPECT_EQ(sent[before], c.first_volume);
  }
}

// Resync stops the old session before the new one starts, but outside the session slot's
// lock: while the receiver sits on its TEARDOWN answer, the speaker list, the stats and the
// volume control are still answered.
TEST_F(AppAirplay, AResyncWaitingForTheReceiverHoldsNoOneElseUp) {
  UdpSink sink;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::promise<void> teardown_arrived;
  std::once_flag arrived_once;
  RaopResponder answer = [&, udp_port = sink.port](const RaopRequest& request) -> RaopReply {
    if (request.method == "TEARDOWN") {
      std::call_once(arrived_once, [&] { teardown_arrived.set_value(); });
      released.wait();
    }
    return receiver(udp_port).front()(request);
  };
  FakeRaopReceiver fake(std::vector<RaopResponder>(100, answer));
  discovery_->upsert(airplay::kRaopServiceType, raop_service("Kitchen", fake.port(), "0,1"));
  auto app = make_app();
  const std::string id = "airplay:AABBCCDDEEFF";
  ASSERT_TRUE(app->select(id, false));

  auto resync = std::async(std::launch::async, [&] { return app->resync(); });
  ASSERT_EQ(teardown_arrived.get_future().wait_for(10s), std::future_status::ready);
  auto others = std::async(std::launch::async, [&] {
    (void)app->speaker_list();
    (void)app->resend_stats();
    (void)app->active_volume_control();
  });
  const bool answered = others.wait_for(2s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(answered) << "the slot was locked while the old session stopped";
  ASSERT_TRUE(resync.get());
  EXPECT_EQ(app->active_speaker_id(), id);
  EXPECT_EQ(bodies_of(fake, "TEARDOWN").size(), 1u);
  auto session = app->take_session();
  ASSERT_TRUE(session);
  app->stop_session(std::move(*session));
}

TEST_F(AppAirplay, FailureTexts) {
  {
    AppConfig config;
    config.advertise_ip = "127.0.0.1";
    auto without = App::create(config, std::make_shared<RendererList>(), nullptr);
    EXPECT_EQ(without->select("airplay:AABBCCDDEEFF", false), std::unexpected(std::string("AirPlay discovery disabled")));
  }
  auto app = make_app();
  EXPECT_EQ(app->select("airplay:NOPE", false), std::unexpected(std::string("no AirPlay speaker with id airplay:NOPE")));

  discovery_->upsert(airplay::kRaopServiceType, raop_service("Den", 5000, "3"));
  EXPECT_EQ(app->select("airplay:AABBCCDDEEFF", false),
            std::unexpected(std::string("Den doesn't advertise an AirPlay path we can use (codecs=[0, 1], et=[3], "
                                        "features=None). If it's an Apple TV, make sure AirPlay is turned on in its "
                                        "settings.")));

  // Nothing listens on the receiver's port.
  UdpSink unused;
  discovery_->upsert(airplay::kRaopServiceType, raop_service("Den", unused.port, "0,1"));
  const auto failed = app->select("airplay:AABBCCDDEEFF", false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("AirPlay/RAOP: opening RTSP connection: connecting RTSP control TCP to "
                                         "127.0.0.1:"))
      << failed.error();
  EXPECT_FALSE(app->active_speaker_id());
}

// The cycle's speaker is the AirPlay 1 session's receiver only while forwarding is on; off,
// or without a session, nothing is read and nothing sent.
TEST_F(AppAirplay, NowPlayingGoesToTheAirPlay1SpeakerWhileForwardingIsOn) {
  UdpSink sink;
  FakeRaopReceiver fake(receiver(sink.port));
  discovery_->upsert(airplay::kRaopServiceType, raop_service("Kitchen", fake.port(), "0,1"));
  auto app = make_app();
  ASSERT_TRUE(app->select("airplay:AABBCCDDEEFF", false));
  const NowPlaying song{"Song One", "Artist A", "Album X"};
  int reads = 0;
  NowPlayingForwarder forwarder(
      [&] {
        ++reads;
        return std::optional(song);
      },
      [&] { return app->now_playing_target(); });

  forwarder.cycle();  // off, as by default
  EXPECT_EQ(reads, 0);
  app->set_forward_now_playing(true);
  forwarder.cycle();
  forwarder.cycle();  // the same track: not sent again
  EXPECT_EQ(reads, 2);
  const auto sent = now_playing_bodies(fake);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(carries(sent.front(), song));

  app->set_forward_now_playing(false);
  forwarder.cycle();
  auto session = app->take_session();
  ASSERT_TRUE(session);
  app->stop_session(std::move(*session));
  app->set_forward_now_playing(true);
  forwarder.cycle();
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(now_playing_bodies(fake).size(), 1u);
}

// The thread start-up starts reads on its own thread and sends within a cycle or two.
TEST_F(AppAirplay, TheNowPlayingThreadSendsWhatPlaysToTheSpeaker) {
  UdpSink sink;
  FakeRaopReceiver fake(receiver(sink.port));
  discovery_->upsert(airplay::kRaopServiceType, raop_service("Kitchen", fake.port(), "0,1"));
  auto app = make_app();
  ASSERT_TRUE(app->select("airplay:AABBCCDDEEFF", false));
  app->set_forward_now_playing(true);
  const NowPlaying song{"Song One", "Artist A", "Album X"};
  std::mutex mutex;
  std::set<std::string> readers;
  app->spawn_now_playing([&] {
    std::lock_guard lock(mutex);
    readers.emplace(current_thread_name());
    return std::optional(song);
  });
  EXPECT_TRUE(test::eventually([&] { return !now_playing_bodies(fake).empty(); }, 5s));
  app->shutdown = true;
  ASSERT_TRUE(app->wait_for_service_threads(5s));
  ASSERT_EQ(now_playing_bodies(fake).size(), 1u);
  EXPECT_TRUE(carries(now_playing_bodies(fake).front(), song));
  std::lock_guard lock(mutex);
  EXPECT_EQ(readers, std::set<std::string>{"corvane-now-playing"});
  auto session = app->take_session();
  ASSERT_TRUE(session);
  app->stop_session(std::move(*session));
}

}  // namespace
}  // namespace corvane
