// Streaming to a chosen speaker and following its volume, against the lab's real
// renderers: the program with --player plays on gmediarender byte for byte; the speaker's
// own volume change reaches the driver host, the host's volume reaches the speaker, echoes
// are dropped and a forged notification changes nothing; and rygel's Second-300 grant,
// renewal, refused renewal and unsubscription on a scripted clock.
#include <csignal>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "upnp/gena.hpp"
#include "http/http_server.hpp"
#include "lab/lab_support.hpp"
#include "lab/player_run.hpp"
#include "support/fake_pusher.hpp"
#include "support/fake_sonos.hpp"
#include "support/driver_host_tools.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/step_clock.hpp"
#include "upnp/upnp.hpp"
#include "app/volume_events.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::lab_env;

Renderer described(const std::string& location) {
  auto renderer = ssdp::fetch_description(location);
  if (!renderer) throw std::runtime_error(renderer.error().chain());
  return std::move(*renderer);
}

// A LastChange notification of one Master volume, as a renderer sends it.
std::string volume_notification(unsigned level) {
  return fmt::format(
      "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><LastChange>&lt;Event xmlns=&quot;"
      "urn:schemas-upnp-org:metadata-1-0/RCS/&quot;&gt;&lt;InstanceID val=&quot;0&quot;&gt;&lt;Volume "
      "channel=&quot;Master&quot; val=&quot;{}&quot;/&gt;&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange></e:property>"
      "</e:propertyset>",
      level);
}

TEST(UpnpSessionLab, PlayerLabRendererPlaysTheStreamAndReportsItsVolume) {
  REQUIRE_LAB();
  const Renderer gmrender = described(lab_env("LAB_UPNP_LOCATION"));
  // gmediarender applies its volume to the samples; full volume leaves them as sent.
  ASSERT_TRUE(upnp::set_mute(gmrender.rendering_control_url, false));
  ASSERT_TRUE(upnp::set_volume(gmrender.rendering_control_url, 100));
  const std::string pcm_path = lab_env("LAB_UPNP_PCM");
  const auto before = test::file_size(pcm_path);

  test::PlayerRun run("sine", {"--player", lab_env("LAB_UPNP_NAME"), "--no-airplay"});
  ASSERT_TRUE(run.started()) << run.diagnostics();
  test::StreamRecorder loopback(run.port());
  ASSERT_TRUE(run.logged(fmt::format("targeting speaker: {} ({})", lab_env("LAB_UPNP_NAME"), lab_env("LAB_UPNP_IP"))))
      << run.log();
  ASSERT_TRUE(run.logged("GENA subscribed: sid=")) << run.log();
  const std::string sid = run.sid();

  const auto until = std::chrono::steady_clock::now() + 25s;
  while (test::file_size(pcm_path) < before + 6 * test::kPcmSecond + test::kPcmSecond / 2 &&
         std::chrono::steady_clock::now() < until) {
    run.pump(100ms);
  }
  loopback.stop();
  const std::string written = test::read_from(pcm_path, before);
  ASSERT_GE(written.size(), 6 * test::kPcmSecond) << "the renderer wrote too little\n" << run.log();
  const std::string received = loopback.pcm();
  EXPECT_TRUE(test::plays_as_received(written, received))
      << "5 s of the renderer's output are not in the stream (" << received.size() << " bytes received on loopback)";

  // A second control point turns the speaker to 35: its NOTIFY reaches the program, whose
  // volume pusher puts the level into the driver host.
  ASSERT_TRUE(upnp::set_volume(gmrender.rendering_control_url, 35));
  EXPECT_TRUE(run.logged("speaker -> windows: volume 35 (mb=-6240)")) << run.log();
  EXPECT_TRUE(run.host().wait_line("event pushed-volume -6240 mute 0", 10s)) << run.diagnostics();

  // A NOTIFY with a SID that is not the program's changes nothing.
  EXPECT_EQ(testing::send_notify(fmt::format("http://127.0.0.1:{}/gena", run.port()), "uuid:forged",
                                 volume_notification(50)),
            200);
  run.pump(500ms);
  EXPECT_EQ(run.log().find("speaker -> windows: volume 50"), std::string::npos) << run.log();

  // Stopping the session unsubscribes: the renderer no longer knows the SID.
  EXPECT_EQ(run.stop(), 0);
  ASSERT_FALSE(sid.empty());
  const auto renewed = gena::renew(gmrender.rendering_control_event_url, sid, 1800);
  ASSERT_FALSE(renewed);
  EXPECT_NE(renewed.error().chain().find(" 412 "), std::string::npos) << renewed.error().chain();
}

TEST(UpnpSessionLab, HostVolumeReachesTheSpeakerAndEchoesAreDropped) {
  REQUIRE_LAB();
  const Renderer gmrender = described(lab_env("LAB_UPNP_LOCATION"));
  ASSERT_TRUE(upnp::set_volume(gmrender.rendering_control_url, 30));
  test::PlayerRun run("driver", {"--player", lab_env("LAB_UPNP_NAME"), "--no-airplay"});
  ASSERT_TRUE(run.started()) << run.diagnostics();
  ASSERT_TRUE(run.logged("GENA subscribed: sid=")) << run.log();
  run.pump(500ms);  // the first notification and the session's volume read settle

  // The computer's volume (the host's endpoint at 42 %) becomes SetVolume on the speaker;
  // the speaker's report of that level is not pushed back.
  run.host().send("volume-pct 42");
  EXPECT_TRUE(run.logged("windows -> speaker: volume 42 (mb=-5568)")) << run.log();
  std::optional<std::uint32_t> level;
  for (int i = 0; i < 50 && level != 42u; ++i) {
    run.pump(100ms);
    if (auto read = upnp::read_volume(gmrender)) level = *read;
  }
  EXPECT_EQ(level, 42u);
  run.pump(1s);
  EXPECT_EQ(run.log().find("speaker -> windows: volume 42"), std::string::npos) << run.log();

  // The speaker's own change goes into the host, and is not sent back to the speaker.
  ASSERT_TRUE(upnp::set_volume(gmrender.rendering_control_url, 37));
  EXPECT_TRUE(run.logged("speaker -> windows: volume 37 (mb=-6048)")) << run.log();
  run.pump(1s);
  EXPECT_EQ(run.log().find("windows -> speaker: volume 37"), std::string::npos) << run.log();

  run.host().send("mute 1");
  EXPECT_TRUE(run.logged("driver -> speaker: mute=true")) << run.log();
  run.host().send("mute 0");
  EXPECT_TRUE(run.logged("driver -> speaker: mute=false")) << run.log();
  run.pump(500ms);
  EXPECT_EQ(run.log().find("set_mute failed"), std::string::npos) << run.log();
  EXPECT_EQ(run.log().find("set_volume failed"), std::string::npos) << run.log();
  EXPECT_EQ(run.stop(), 0);
}

// Lets the renewal thread run on the scripted clock until it is about to pass `at`.
void run_until_parked(testing::StepClock& clock, Clock::Duration at) {
  const auto parks = clock.parks();
  clock.run_to(at);
  ASSERT_TRUE(clock.wait_parked(parks));
}

TEST(UpnpGenaLab, RygelsGrantRenewalRefusalAndUnsubscribe) {
  REQUIRE_LAB();
  if (lab_env("LAB_UPNP2_IP").empty()) GTEST_SKIP() << "no second renderer";
  const Renderer rygel = described(lab_env("LAB_UPNP2_LOCATION"));
  ASSERT_TRUE(upnp::set_volume(rygel.rendering_control_url, 34));

  // Our own HTTP server receives the notifications, as the program's does.
  auto pusher = std::make_shared<testing::FakePusher>();
  auto subscriptions = std::make_shared<gena::ActiveSubscriptions>();
  http_server::HttpServerConfig config;
  config.bind_addr = {boost::asio::ip::make_address(lab_env("LAB_PROG_IP")), 0};
  config.broadcaster = std::make_shared<Broadcaster>();
  config.on_gena_notify = [state = GenaCallbackState{std::make_shared<VolumeSync>(), std::make_shared<VolumeWorker>(nullptr, pusher), subscriptions}](
                              std::string_view path, std::string_view body, std::optional<std::string_view> sid,
                              std::optional<IpAddress> peer) { on_gena_notify(state, path, body, sid, peer); };
  auto port = http_server::start(config);
  ASSERT_TRUE(port);

  test::LogCapture log;
  auto subscriber =
      gena::Subscriber::create(fmt::format("http://{}:{}/gena", lab_env("LAB_PROG_IP"), *port), subscriptions);
  auto sid = gena::subscribe(*subscriber, rygel.rendering_control_event_url);
  ASSERT_TRUE(sid) << sid.error().chain();
  EXPECT_EQ(subscriber->subscription()->timeout_secs, 300u);
  // Its first notification (the whole state: volume 34 and mute, one push that carries
  // both), then SetVolume 35 from a second control point.
  ASSERT_TRUE(pusher->wait_for(1));
  EXPECT_EQ(pusher->pushes().front(), (testing::FakePusher::Push{-6336, false}));
  ASSERT_TRUE(upnp::set_volume(rygel.rendering_control_url, 35));
  ASSERT_TRUE(pusher->wait_for(2));
  EXPECT_EQ(pusher->pushes().at(1), (testing::FakePusher::Push{-6240, false}));

  testing::StepClock clock;
  gena::Renewer renewer = gena::spawn_renewer(subscriber, clock);
  const std::shared_ptr<void> ends(nullptr, [&](void*) {
    gena::unsubscribe(*subscriber);
    clock.release();
    renewer.join();
  });
  // Second-300: the renewal comes at 225 s, not before.
  run_until_parked(clock, 225s - 1ms);
  EXPECT_EQ(log.count("GENA renewed"), 0);
  run_until_parked(clock, 225s);
  EXPECT_EQ(log.count(fmt::format("GENA renewed sid={} timeout=300s", *sid)), 1) << log.text();

  // Unsubscribed behind its back: the next renewal is refused with 412, once, and a new
  // subscription takes its place.
  ASSERT_TRUE(gena::http_request(rygel.rendering_control_event_url, "UNSUBSCRIBE", {{"SID", *sid}}));
  const std::size_t pushes = pusher->pushes().size();
  run_until_parked(clock, 450s);
  EXPECT_EQ(log.count(fmt::format("GENA renew failed: SUBSCRIBE {} failed: HTTP/1.1 412", rygel.rendering_control_event_url)),
            1)
      << log.text();
  const auto fresh = subscriber->subscription();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->sid, *sid);
  EXPECT_EQ(fresh->timeout_secs, 300u);

  // The new subscription's first notification (its mute state is pushed with the known
  // level), and a moment for our answer to reach rygel. Observed: rygel accepts an
  // UNSUBSCRIBE that comes while that first notification is still out, but keeps the
  // subscription; it then lapses after its 300 s, and what it sends meanwhile carries a SID
  // we no longer apply.
  ASSERT_TRUE(pusher->wait_for(pushes + 1));
  std::this_thread::sleep_for(300ms);

  // The session's end: UNSUBSCRIBE, and the renewal thread ends.
  gena::unsubscribe(*subscriber);
  clock.release();
  renewer.join();
  EXPECT_FALSE(renewer.joinable());
  const auto renewed = gena::renew(rygel.rendering_control_event_url, fresh->sid, 1800);
  ASSERT_FALSE(renewed);
  EXPECT_NE(renewed.error().chain().find(" 412 "), std::string::npos) << renewed.error().chain();
}

}  // namespace
}  // namespace corvane
