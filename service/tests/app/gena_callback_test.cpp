// The speaker -> computer direction of the volume bridge, the GENA callback: which
// notifications are applied (only those carrying one of our SIDs), what reaches the driver,
// echoes, mute levels and failing pushes.
#include "app/volume_events.hpp"

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/fake_pusher.hpp"
#include "support/fake_renderer.hpp"
#include "support/log_capture.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::FakePusher;

std::string volume_event(const std::string& inner) {
  return "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><LastChange>&lt;Event xmlns="
         "&quot;urn:schemas-upnp-org:metadata-1-0/RCS/&quot;&gt;&lt;InstanceID val=&quot;0&quot;&gt;" +
         inner + "&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange></e:property></e:propertyset>";
}
std::string volume(unsigned level) {
  return volume_event("&lt;Volume channel=&quot;Master&quot; val=&quot;" + std::to_string(level) + "&quot;/&gt;");
}
std::string mute(bool on) { return volume_event(std::string("&lt;Mute val=&quot;") + (on ? "1" : "0") + "&quot;/&gt;"); }

// A callback state whose subscriptions hold "uuid:ours" (granted by a loopback renderer).
struct Bridge {
  Bridge() {
    state.volume_sync = std::make_shared<VolumeSync>(clock);
    state.worker = std::make_shared<VolumeWorker>(nullptr, pusher);
    state.subscriptions = std::make_shared<gena::ActiveSubscriptions>();
    subscriber = gena::Subscriber::create("http://127.0.0.1:5901/gena", state.subscriptions);
    if (!gena::subscribe(*subscriber, renderer.url("/evt"))) throw std::runtime_error("subscribe failed");
  }
  void notify(const std::string& body, std::optional<std::string_view> sid = "uuid:ours") {
    on_gena_notify(state, "/gena", body, sid, boost::asio::ip::make_address("127.0.0.1"));
    if (!state.worker->wait_idle(5s)) throw std::runtime_error("the volume worker hangs");
  }

  testing::FakeClock clock;
  std::shared_ptr<FakePusher> pusher = std::make_shared<FakePusher>();
  GenaCallbackState state;
  testing::FakeRenderer renderer{testing::FakeReply{"HTTP/1.1 200 OK\r\nSID: uuid:ours\r\n\r\n"}};
  std::shared_ptr<gena::Subscriber> subscriber;
};

TEST(GenaCallback, SpeakerVolumeAndMuteReachTheDriver) {
  Bridge bridge;
  test::LogCapture log;
  bridge.notify(volume(35));
  bridge.notify(volume(35));  // the level already known: nothing new
  bridge.notify(volume(0));
  bridge.notify(volume(150));
  bridge.notify(mute(true));  // the known level goes with the mute, so the volume stays
  // Volume and mute of one notification make one push.
  bridge.notify(volume_event("&lt;Volume val=&quot;50&quot;/&gt;&lt;Mute val=&quot;0&quot;/&gt;"));
  EXPECT_EQ(bridge.pusher->pushes(), (std::vector<FakePusher::Push>{
                                         {-6240, false}, {-9600, false}, {0, false}, {0, true}, {-4800, false}}));
  EXPECT_EQ(log.count("INFO  corvane] speaker -> windows: volume 35 (mb=-6240)"), 1) << log.text();
  EXPECT_EQ(log.count("speaker -> windows: volume 100 (mb=0)"), 1);
  EXPECT_EQ(log.count("INFO  corvane] speaker -> driver: mute=true"), 1);
  EXPECT_EQ(log.count("DEBUG corvane] GENA NOTIFY on /gena: "), 6);
}

TEST(GenaCallback, OnlyNotificationsOfOurSubscriptionsCount) {
  Bridge bridge;
  test::LogCapture log;
  bridge.notify(volume(40), "uuid:forged");
  bridge.notify(volume(41), std::nullopt);
  bridge.notify(volume(42), "uuid:ours ");
  EXPECT_TRUE(bridge.pusher->pushes().empty());
  EXPECT_EQ(bridge.state.volume_sync->speaker_level(), std::nullopt);
  EXPECT_EQ(log.count("GENA NOTIFY from 127.0.0.1 ignored: SID \"uuid:forged\" is not one of our subscriptions"), 1);
  EXPECT_EQ(log.count("ignored: SID missing is not one of our subscriptions"), 1);

  // Once the session unsubscribed, its SID counts no more either.
  gena::unsubscribe(*bridge.subscriber);
  bridge.notify(volume(43));
  EXPECT_TRUE(bridge.pusher->pushes().empty());
}

TEST(GenaCallback, EchoesUnknownLevelsAndFailures) {
  Bridge bridge;
  test::LogCapture log;
  // Windows set the speaker to 30 a moment ago: the speaker's report of 30 is its echo.
  ASSERT_TRUE(bridge.state.volume_sync->on_windows_volume(30).apply);
  bridge.clock.advance(100ms);
  bridge.notify(volume(30));
  EXPECT_TRUE(bridge.pusher->pushes().empty());
  EXPECT_EQ(log.count("ignoring speaker echo: level=30"), 1);

  // A mute report before any level is known has no level to go with it.
  Bridge fresh;
  fresh.notify(mute(true));
  EXPECT_TRUE(fresh.pusher->pushes().empty());
  EXPECT_EQ(log.count("no volume level known yet; mute=true not pushed to the driver"), 1);

  bridge.pusher->failing = true;
  bridge.notify(volume(31));
  bridge.notify(mute(false));
  EXPECT_EQ(log.count("WARN  corvane] failed to push volume to driver: driver gone"), 1);
  EXPECT_EQ(log.count("WARN  corvane] failed to push mute to driver: driver gone"), 1);

  // Without a pusher the reports are still logged and followed, and reach nothing.
  bridge.state.worker->set_pusher(nullptr);
  bridge.notify(volume(32));
  EXPECT_EQ(log.count("speaker -> windows: volume 32 (mb=-6528)"), 1);
  EXPECT_EQ(bridge.state.volume_sync->speaker_level(), 32u);

  const auto before = log.text().size();
  bridge.notify("<nothing/>");
  const std::string after = log.text().substr(before);
  EXPECT_NE(after.find("GENA NOTIFY on /gena: 10 bytes"), std::string::npos);
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1) << after;
}

}  // namespace
}  // namespace corvane
