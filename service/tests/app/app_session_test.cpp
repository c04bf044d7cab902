// The controller's UPnP sessions against fake players on loopback, with the real HTTP
// server receiving their notifications: selection (a Sonos member redirected to its
// coordinator), the gate registration, the GENA subscription and the volume it reports,
// the computer's volume and mute passed to the session, re-selection, resync, stop, and
// failures; the background selection with its connect in flight, what a selection
// installs, the streaming switch and forgetting the speaker.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/app.hpp"
#include "http/http_server.hpp"
#include "upnp/ssdp.hpp"
#include "support/fake_pusher.hpp"
#include "support/fake_renderer.hpp"
#include "support/http_client.hpp"
#include "support/eventually.hpp"
#include "support/fake_sonos.hpp"
#include "support/log_capture.hpp"
#include "support/private_env.hpp"
#include "app/volume_events.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeSonosPlayer;

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

Renderer described(const FakeSonosPlayer& player) {
  auto renderer = ssdp::fetch_description(player.location());
  if (!renderer) throw std::runtime_error(renderer.error().chain());
  return std::move(*renderer);
}

// Transport and volume actions and GENA requests, without the volume reads (which the
// one-shot volume thread makes whenever it gets to them).
std::vector<std::string> steps(const FakeSonosPlayer& player) {
  std::vector<std::string> out;
  for (auto& action : player.actions()) {
    if (!action.starts_with("Get")) out.push_back(action);
  }
  return out;
}

// The requests behind those steps, in the same order.
std::vector<std::string> step_requests(const FakeSonosPlayer& player) {
  std::vector<std::string> out;
  for (auto& request : player.requests()) {
    if (request.starts_with("GET ") || request.find("#Get") != std::string::npos) continue;
    out.push_back(request);
  }
  return out;
}

class AppSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Captured for the whole test, before any thread runs: the log set-up is not meant to
    // change while other threads log.
    log_.emplace();
    http_server::HttpServerConfig config;
    config.bind_addr = {ip("127.0.0.1"), 0};
    config.broadcaster = std::make_shared<Broadcaster>();
    config.on_gena_notify = [state = state_](std::string_view path, std::string_view body,
                                             std::optional<std::string_view> sid, std::optional<IpAddress> peer) {
      on_gena_notify(*state, path, body, sid, peer);
    };
    config.on_select = [this](const std::string& id) { return app_->select(id, false); };
    auto port = http_server::start(config);
    ASSERT_TRUE(port) << port.error().chain();
    port_ = *port;
    AppConfig app_config;
    app_config.advertise_ip = "127.0.0.1";
    app_config.bind = {ip("127.0.0.1"), port_};
    app_ = App::create(app_config, renderers_);
    app_->volume_worker()->set_pusher(pusher_);
    *state_ = {app_->volume_sync, app_->volume_worker(), app_->gena_subscriptions};
  }
  // An old session may still be stopping on the controller's stop thread, and the sink's
  // rename running on its worker, both of which log: let them finish before the capture goes.
  void TearDown() override {
    if (app_) {
      app_->wait_for_session_stops(10s);
      app_->wait_for_endpoint_rename(10s);
    }
    log_.reset();
  }

  // Each selection reads the speaker's volume on a detached thread of its own; the fake
  // players answer 20, 21, ... in turn. Waiting for that level to arrive also orders the
  // thread's work before whatever the test does next.
  void await_volume_read(std::uint32_t level) {
    for (int i = 0; i < 1000 && app_->volume_sync->speaker_level() != level; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(app_->volume_sync->speaker_level(), level);
  }

  std::string stream_url() const { return fmt::format("http://127.0.0.1:{}/stream.raw", port_); }
  std::string callback_url() const { return fmt::format("http://127.0.0.1:{}/gena", port_); }

  test::PrivateEnv env_;
  std::shared_ptr<RendererList> renderers_ = std::make_shared<RendererList>();
  std::shared_ptr<testing::FakePusher> pusher_ = std::make_shared<testing::FakePusher>();
  std::shared_ptr<GenaCallbackState> state_ = std::make_shared<GenaCallbackState>();
  std::uint16_t port_ = 0;
  std::shared_ptr<App> app_;
  std::optional<test::LogCapture> log_;
};

TEST_F(AppSession, ChoosingAGroupMemberStreamsToItsCoordinator) {
  testing::FakeSonosHousehold home;
  // The list from before the member was grouped: both players show.
  renderers_->replace({described(home.coordinator), described(home.member)});
  auto& log = *log_;
  auto selected = app_->select(home.member.udn(), false);
  ASSERT_TRUE(selected) << selected.error();
  await_volume_read(20);

  EXPECT_EQ(steps(home.member), std::vector<std::string>{});
  EXPECT_EQ(steps(home.coordinator),
            (std::vector<std::string>{"Stop", "SetAVTransportURI", "Play",
                                      "SUBSCRIBE /MediaRenderer/GroupRenderingControl/Event"}));
  const auto requests = home.coordinator.requests();
  const auto set_uri = std::ranges::find_if(requests, [](const std::string& r) { return r.find("#SetAVTransportURI") != std::string::npos; });
  ASSERT_NE(set_uri, requests.end());
  EXPECT_NE(set_uri->find("<CurrentURI>" + stream_url() + "</CurrentURI>"), std::string::npos) << *set_uri;
  const auto subscription = home.coordinator.last_subscription();
  ASSERT_TRUE(subscription);
  EXPECT_EQ(subscription->first, callback_url());
  EXPECT_EQ(app_->active_speaker_id(), home.coordinator.udn());
  EXPECT_EQ(log.count("targeting speaker: Living Room + Kitchen (127.0.0.11)"), 1) << log.text();
  // The coordinator and every other player of its group may fetch the stream.
  EXPECT_EQ(app_->stream_gate->snapshot().registered_ips,
            (std::vector<IpAddress>{ip("127.0.0.11"), ip("127.0.0.12"), ip("127.0.0.13")}));

  // The group's volume as the coordinator reports it reaches the driver; a NOTIFY with
  // another SID changes nothing.
  EXPECT_EQ(testing::send_notify(subscription->first, "uuid:someone-else", testing::group_volume_event(60)), 200);
  EXPECT_EQ(testing::send_notify(subscription->first, subscription->second, testing::group_volume_event(25)), 200);
  ASSERT_TRUE(pusher_->wait_for(1));
  EXPECT_EQ(pusher_->pushes(), (std::vector<testing::FakePusher::Push>{{-7200, false}}));

  // The computer's volume and mute go to the group.
  handle_driver_event(*app_, VolumeChanged{percent_to_millibels(42)});
  handle_driver_event(*app_, MuteChanged{true});
  ASSERT_TRUE(app_->volume_worker()->wait_idle(5s));
  EXPECT_EQ(log.count("windows -> speaker: volume 42 (mb=-5568)"), 1);
  // No audio server here: the endpoint's rename is the one (cosmetic) warning.
  ASSERT_TRUE(app_->wait_for_endpoint_rename(5s));
  EXPECT_EQ(log.count("WARN"), log.count("WARN  corvane::endpoint_name] could not rename the audio sink (cosmetic)"))
      << log.text();
  const auto group_requests = step_requests(home.coordinator);
  EXPECT_NE(group_requests[group_requests.size() - 2].find("<DesiredVolume>42</DesiredVolume>"), std::string::npos);
  EXPECT_NE(group_requests.back().find("#SetGroupMute\""), std::string::npos);

  // Stop: UNSUBSCRIBE, the renewal thread ends, then Stop.
  auto taken = app_->take_session();
  ASSERT_TRUE(taken);
  auto& session = std::get<UpnpSession>(*taken);
  EXPECT_TRUE(session.renewing());
  session.stop();
  EXPECT_FALSE(session.renewing());
  const auto after = steps(home.coordinator);
  EXPECT_EQ(std::vector<std::string>(after.end() - 2, after.end()),
            (std::vector<std::string>{"UNSUBSCRIBE /MediaRenderer/GroupRenderingControl/Event", "Stop"}));
}

TEST_F(AppSession, ReselectResyncAndFailures) {
  // A single renderer: no group, so RenderingControl.
  auto topology = std::make_shared<const std::string>("");
  FakeSonosPlayer player("127.0.0.21", "SINGLE_1", "Den", topology);
  renderers_->replace({described(player)});
  ASSERT_TRUE(app_->select(player.udn(), false));
  await_volume_read(20);
  handle_driver_event(*app_, VolumeChanged{percent_to_millibels(33)});
  ASSERT_TRUE(app_->volume_worker()->wait_idle(5s));
  EXPECT_NE(step_requests(player).back().find("RenderingControl:1#SetVolume"), std::string::npos);

  // The same speaker again: the old session ends (its subscription, then Stop) before the
  // new one starts, so no Stop follows the new Play.
  ASSERT_TRUE(app_->select(player.udn(), false));
  await_volume_read(21);
  ASSERT_TRUE(app_->wait_for_session_stops(5s));
  EXPECT_EQ(steps(player), (std::vector<std::string>{"Stop", "SetAVTransportURI", "Play",
                                                     "SUBSCRIBE /MediaRenderer/RenderingControl/Event", "SetVolume",
                                                     "UNSUBSCRIBE /MediaRenderer/RenderingControl/Event", "Stop",
                                                     "Stop", "SetAVTransportURI", "Play",
                                                     "SUBSCRIBE /MediaRenderer/RenderingControl/Event"}));

  ASSERT_TRUE(app_->resync());
  auto now = steps(player);
  EXPECT_EQ(std::vector<std::string>(now.end() - 2, now.end()), (std::vector<std::string>{"Stop", "Play"}));
  player.fail("Play");
  auto resynced = app_->resync();
  ASSERT_FALSE(resynced);
  EXPECT_EQ(resynced.error(), fmt::format("play failed: SOAP urn:schemas-upnp-org:service:AVTransport:1#Play failed: "
                                          "HTTP/1.1 500 Internal Server Error"));

  // A start of another speaker that fails keeps the active session; the same speaker's
  // old session has already gone when its new start fails.
  EXPECT_EQ(app_->select("uuid:nope", false).error(), "no UPnP speaker with id uuid:nope");
  EXPECT_EQ(app_->active_speaker_id(), player.udn());
  auto failed = app_->select(player.udn(), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Play: SOAP urn:schemas-upnp-org:service:AVTransport:1#Play failed: HTTP/1.1 500 Internal "
                            "Server Error");
  EXPECT_FALSE(app_->has_session());
  EXPECT_EQ(app_->resync().error(), "no active speaker");
}

// A renderer has no display for a title: with forwarding on, a UPnP session gets no
// now-playing speaker, so nothing is read either.
TEST_F(AppSession, NowPlayingIsNotForwardedToARenderer) {
  FakeSonosPlayer player("127.0.0.21", "SINGLE_1", "Den", std::make_shared<const std::string>(""));
  renderers_->replace({described(player)});
  ASSERT_TRUE(app_->select(player.udn(), false));
  await_volume_read(20);
  app_->set_forward_now_playing(true);
  EXPECT_FALSE(app_->now_playing_target());
}

TEST_F(AppSession, AFailedSubscriptionLeavesASessionWithoutVolumeSync) {
  auto topology = std::make_shared<const std::string>("");
  FakeSonosPlayer player("127.0.0.22", "SINGLE_2", "Den", topology);
  player.fail("SUBSCRIBE");
  renderers_->replace({described(player)});
  auto& log = *log_;
  ASSERT_TRUE(app_->select(player.udn(), false));
  await_volume_read(20);
  EXPECT_EQ(log.count(fmt::format("WARN  corvane::app] GENA subscribe failed (continuing without volume sync): "
                                  "SUBSCRIBE {} failed: HTTP/1.1 500 Internal Server Error",
                                  player.url("/MediaRenderer/RenderingControl/Event"))),
            1)
      << log.text();
  auto taken = app_->take_session();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(std::get<UpnpSession>(*taken).renewing());
}

using testing::kRefusal;
using testing::renderer_at;

// A speaker that stops answering (it accepts and never replies): switching away from it
// returns at once and the new speaker plays, while its Stop waits out its time-out on the
// stop thread.
TEST_F(AppSession, SwitchingAwayFromASpeakerThatStopsAnsweringReturnsAtOnce) {
  auto silent = std::make_shared<std::atomic<bool>>(false);
  testing::FakeRenderer dead(
      [silent](const std::string& request) {
        if (silent->load()) return testing::FakeReply{"", 0, 0ms, false};
        if (request.starts_with("SUBSCRIBE")) return kRefusal;
        return testing::FakeReply{testing::http_ok("<ok/>")};
      },
      "127.0.0.31");
  const Renderer quiet = renderer_at(dead, "Quiet", "uuid:quiet");
  auto topology = std::make_shared<const std::string>("");
  FakeSonosPlayer player("127.0.0.32", "SINGLE_3", "Den", topology);
  renderers_->replace({quiet, described(player)});
  ASSERT_TRUE(app_->select("uuid:quiet", false));

  silent->store(true);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(app_->select(player.udn(), false));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(app_->active_speaker_id(), player.udn());
  EXPECT_EQ(steps(player), (std::vector<std::string>{"Stop", "SetAVTransportURI", "Play",
                                                     "SUBSCRIBE /MediaRenderer/RenderingControl/Event"}));
  EXPECT_FALSE(app_->wait_for_session_stops(200ms)) << "the old speaker's Stop should still wait for its answer";
}

// A renderer that fetches the stream (HEAD) before it answers SetAVTransportURI, as rygel
// does: selecting it through the API plays, because the request loop serves the HEAD
// while the selection waits for the renderer.
TEST_F(AppSession, ARendererThatChecksTheStreamFirstCanBeSelectedThroughTheApi) {
  const std::uint16_t port = port_;
  testing::FakeRenderer checking(
      [port](const std::string& request) {
        if (request.find("#SetAVTransportURI") != std::string::npos) {
          const auto head = test::round_trip(port, test::make_request("HEAD", "/stream.raw", port), 3s);
          if (head.status != 200) return kRefusal;
        }
        if (request.starts_with("SUBSCRIBE")) return kRefusal;
        if (request.find("#GetVolume") != std::string::npos) {
          return testing::FakeReply{testing::http_ok(
              "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
              "<u:GetVolumeResponse xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\">"
              "<CurrentVolume>37</CurrentVolume></u:GetVolumeResponse></s:Body></s:Envelope>")};
        }
        return testing::FakeReply{testing::http_ok("<ok/>")};
      },
      "127.0.0.33");
  renderers_->replace({renderer_at(checking, "Checking", "uuid:checking")});
  const auto answer = test::round_trip(
      port_, test::make_request("POST", "/api/select", port_, R"({"id":"uuid:checking"})", {"Content-Type: application/json"}),
      10s);
  EXPECT_EQ(answer.status, 200) << answer.raw;
  EXPECT_EQ(app_->active_speaker_id(), "uuid:checking");
  await_volume_read(37);
}

// The window's volume slider: the level (at most 100) is the known level at once and goes
// to the speaker on the one volume worker, so a burst of slider moves while the speaker is
// slow costs one request more, never out of order; its failures have their own text.
TEST_F(AppSession, SliderLevelsReachTheSpeakerInOrderThroughTheVolumeWorker) {
  auto slow = std::make_shared<std::atomic<bool>>(false);
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  testing::FakeRenderer peer(
      [slow, refuse](const std::string& request) {
        if (request.starts_with("SUBSCRIBE")) return kRefusal;
        if (request.find("#SetVolume") != std::string::npos) {
          if (refuse->load()) return kRefusal;
          if (slow->load()) std::this_thread::sleep_for(300ms);
        }
        return testing::FakeReply{testing::http_ok("<ok/>")};
      },
      "127.0.0.34");
  const auto levels_sent = [&] {
    std::vector<std::uint32_t> levels;
    for (const std::string& request : peer.requests()) {
      const auto at = request.find("<DesiredVolume>");
      if (at != std::string::npos) levels.push_back(static_cast<std::uint32_t>(std::stoul(request.substr(at + 15))));
    }
    return levels;
  };
  auto& log = *log_;

  // No session: recorded, nothing sent.
  app_->set_speaker_volume(30);
  EXPECT_EQ(app_->volume_sync->speaker_level(), 30u);
  ASSERT_TRUE(app_->volume_worker()->wait_idle(5s));

  renderers_->replace({renderer_at(peer, "Slow", "uuid:slow")});
  ASSERT_TRUE(app_->select("uuid:slow", false));
  app_->set_speaker_volume(150);
  EXPECT_EQ(app_->volume_sync->speaker_level(), 100u);
  ASSERT_TRUE(app_->volume_worker()->wait_idle(5s));
  EXPECT_EQ(levels_sent(), std::vector<std::uint32_t>{100});

  slow->store(true);
  for (std::uint32_t level = 1; level <= 10; ++level) app_->set_speaker_volume(level);
  EXPECT_EQ(app_->volume_sync->speaker_level(), 10u);
  ASSERT_TRUE(app_->volume_worker()->wait_idle(10s));
  const auto burst = levels_sent();
  ASSERT_GE(burst.size(), 2u);
  EXPECT_LT(burst.size(), 11u) << "one request per slider move";
  EXPECT_EQ(burst.back(), 10u);
  EXPECT_TRUE(std::ranges::is_sorted(burst.begin() + 1, burst.end())) << ::testing::PrintToString(burst);

  slow->store(false);
  refuse->store(true);
  app_->set_speaker_volume(40);
  ASSERT_TRUE(app_->volume_worker()->wait_idle(5s));
  EXPECT_EQ(log.count("WARN  corvane::app] set speaker volume to 40 failed: SOAP "
                      "urn:schemas-upnp-org:service:RenderingControl:1#SetVolume failed: HTTP/1.1 500 Internal "
                      "Server Error"),
            1)
      << log.text();
  // The computer's own level keeps its text.
  handle_driver_event(*app_, VolumeChanged{percent_to_millibels(41)});
  ASSERT_TRUE(app_->volume_worker()->wait_idle(5s));
  EXPECT_EQ(log.count("WARN  corvane] set_volume failed: SOAP urn:schemas-upnp-org:service:RenderingControl:1#"
                      "SetVolume failed"),
            1)
      << log.text();
}

// The window's click: select_async names the speaker as the connect in flight at once and
// refuses further requests until it is done (a status line for the user's, a debug line for
// others'); a failure reaches the status line.
TEST_F(AppSession, ABackgroundSelectionRefusesOthersWhileItConnects) {
  auto& log = *log_;
  testing::FakeRenderer slow(
      [](const std::string& request) {
        if (request.find("#SetAVTransportURI") != std::string::npos) std::this_thread::sleep_for(700ms);
        if (request.starts_with("SUBSCRIBE")) return kRefusal;
        return testing::FakeReply{testing::http_ok("<ok/>")};
      },
      "127.0.0.35");
  renderers_->replace({renderer_at(slow, "Slow Den", "uuid:slow-den")});
  app_->select_async("uuid:slow-den", true);
  EXPECT_EQ(app_->connecting_to(), "Slow Den");
  app_->select_async("uuid:slow-den", true);
  EXPECT_EQ(app_->status_message(), "Still connecting to Slow Den — give it a moment.");
  app_->select_async("uuid:other", false);
  EXPECT_EQ(log.count("DEBUG corvane::app] select of uuid:other skipped — still connecting to Slow Den"), 1)
      << log.text();
  ASSERT_TRUE(test::eventually([&] { return !app_->connecting_to(); }, 10s));
  EXPECT_EQ(app_->active_speaker_id(), "uuid:slow-den");
  EXPECT_EQ(app_->session_info()->display_name, "Slow Den");
  EXPECT_EQ(app_->session_info()->address, ip("127.0.0.35"));

  // An unknown id fails at once; the connect thread is held at the selection's first step
  // (the pending-pairing look) until the test has seen the name in flight.
  app_->with_pending_pairing([&](const std::optional<PendingPairing>&) {
    app_->select_async("uuid:gone", true);
    EXPECT_EQ(app_->connecting_to(), "uuid:gone");  // unknown: the id stands for the name
  });
  ASSERT_TRUE(test::eventually([&] { return !app_->connecting_to(); }, 10s));
  EXPECT_EQ(app_->status_message(), "Couldn't connect to speaker: no UPnP speaker with id uuid:gone");
  EXPECT_EQ(app_->active_speaker_id(), "uuid:slow-den");

  // The window-mode start-up selection is in flight the same way; its failure is the
  // start-up warning, not a status line.
  app_->clear_status();
  app_->with_pending_pairing([&](const std::optional<PendingPairing>&) {
    app_->select_saved_at_start("uuid:saved-gone");
    EXPECT_EQ(app_->connecting_to(), "uuid:saved-gone");
  });
  ASSERT_TRUE(test::eventually([&] { return !app_->connecting_to(); }, 10s));
  EXPECT_EQ(log.count("WARN  corvane] starting initial session failed: no UPnP speaker with id uuid:saved-gone"), 1)
      << log.text();
  EXPECT_EQ(app_->status_message(), std::nullopt);
  app_->shutdown.store(true);
  EXPECT_TRUE(app_->wait_for_service_threads(5s));
}

// A selection makes its speaker the target and the saved last speaker and switches
// streaming on; the switch off stops the session in the background and on selects the
// target again; forgetting stops it, switches off and forgets the speaker (and brings the
// getting-started guide back).
TEST_F(AppSession, TheStreamingSwitchAndForgettingTheSpeaker) {
  auto& log = *log_;
  auto topology = std::make_shared<const std::string>("");
  FakeSonosPlayer player("127.0.0.23", "SINGLE_4", "Den", topology);
  renderers_->replace({described(player)});
  app_->dismiss_onboarding();
  app_->streaming_enabled.store(false);
  ASSERT_TRUE(app_->select(player.udn(), false));
  EXPECT_TRUE(app_->streaming_enabled.load());
  EXPECT_EQ(app_->target_speaker(), player.udn());
  EXPECT_EQ(UserConfig::load_from(env_.config_file()).last_speaker_id, player.udn());
  await_volume_read(20);

  ASSERT_TRUE(app_->set_streaming(false));
  EXPECT_FALSE(app_->has_session());
  EXPECT_EQ(log.count("INFO  corvane::app] streaming disabled"), 1);
  ASSERT_TRUE(app_->set_streaming(false));  // already off: nothing
  EXPECT_EQ(log.count("streaming disabled"), 1);
  ASSERT_TRUE(app_->wait_for_session_stops(5s));
  auto now = steps(player);
  EXPECT_EQ(std::vector<std::string>(now.end() - 2, now.end()),
            (std::vector<std::string>{"UNSUBSCRIBE /MediaRenderer/RenderingControl/Event", "Stop"}));

  ASSERT_TRUE(app_->set_streaming(true));
  EXPECT_EQ(app_->active_speaker_id(), player.udn());
  await_volume_read(21);

  app_->forget();
  EXPECT_FALSE(app_->has_session());
  EXPECT_FALSE(app_->session_info());
  EXPECT_FALSE(app_->streaming_enabled.load());
  EXPECT_EQ(app_->target_speaker(), std::nullopt);
  const UserConfig saved = UserConfig::load_from(env_.config_file());
  EXPECT_EQ(saved.last_speaker_id, std::nullopt);
  EXPECT_FALSE(saved.onboarding_dismissed);
  ASSERT_TRUE(app_->wait_for_session_stops(5s));
  now = steps(player);
  EXPECT_EQ(now.back(), "Stop");

  // Nothing to reconnect to now.
  ASSERT_TRUE(app_->set_streaming(true));
  EXPECT_EQ(log.count("INFO  corvane::app] streaming enabled but no speaker remembered"), 1);
  EXPECT_FALSE(app_->has_session());
}

TEST_F(AppSession, WithoutDiscoveryTheUpnpPathAndTheRescanSaySo) {
  auto& log = *log_;
  AppConfig config;
  config.advertise_ip = "127.0.0.1";
  config.no_discovery = true;
  auto without = App::create(config);
  EXPECT_EQ(without->select("uuid:den", false).error(), "UPnP discovery disabled");
  without->trigger_rescan();
  EXPECT_EQ(log.count("WARN  corvane::app] trigger_rescan: discovery disabled"), 1) << log.text();
  EXPECT_FALSE(without->scanning.load());
}

}  // namespace
}  // namespace corvane
