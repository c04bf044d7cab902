// The driver-event consumer: stream start and stop through the controller's stream epoch,
// Windows volume through VolumeSync (echoes dropped), mute and format lines; and the level
// that goes with a speaker's mute push.
#include "app/volume_events.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "support/fake_driver_host.hpp"
#include "support/log_capture.hpp"
#include "support/private_env.hpp"
#include "support/loopback_app.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<App> make_app() {
  AppConfig config = corvane::test::loopback_app_config();
  return App::create(config);
}

TEST(DriverEvents, StreamStartAndStopFollowTheDriver) {
  test::PrivateEnv env;
  test::LogCapture log;
  auto app = make_app();
  const std::uint64_t epoch = app->audio_stream_epoch();
  handle_driver_event(*app, StreamStop{});
  EXPECT_FALSE(app->audio_active.load());
  EXPECT_EQ(log.count("INFO  corvane] driver: stream stop"), 1);
  handle_driver_event(*app, StreamStart{});
  EXPECT_TRUE(app->audio_active.load());
  EXPECT_EQ(log.count("INFO  corvane] driver: stream start"), 1);
  // A stop drain read before this start no longer silences the stream.
  EXPECT_FALSE(app->accept_stop_drain(epoch));
  EXPECT_TRUE(app->audio_active.load());

  handle_driver_event(*app, FormatChange{48000, 24, 2});
  EXPECT_EQ(log.count("INFO  corvane] driver: format change to 48000/24-bit/2ch"), 1);
  handle_driver_event(*app, MuteChanged{true});
  EXPECT_EQ(log.count("INFO  corvane] driver -> speaker: mute=true"), 1);
}

TEST(DriverEvents, WindowsVolumeGoesThroughVolumeSync) {
  test::PrivateEnv env;
  test::LogCapture log;
  auto app = make_app();
  struct Case {
    std::int32_t millibels;
    const char* line;  // none: dropped
  };
  const Case cases[] = {
      {-3000, "windows -> speaker: volume 69 (mb=-3000)"},
      {-3000, nullptr},  // the level already known
      {-48, "windows -> speaker: volume 100 (mb=-48)"},
      {-49, "windows -> speaker: volume 99 (mb=-49)"},
      {-9599, "windows -> speaker: volume 0 (mb=-9599)"},
  };
  for (const Case& c : cases) {
    const int before = log.count("windows -> speaker");
    handle_driver_event(*app, VolumeChanged{c.millibels});
    if (c.line) {
      EXPECT_EQ(log.count(std::string("INFO  corvane] ") + c.line), 1) << log.text();
    } else {
      EXPECT_EQ(log.count("windows -> speaker"), before) << c.millibels;
    }
  }
  // The speaker reported 50 and Windows was set to it: Windows echoing 50 is dropped.
  EXPECT_TRUE(app->volume_sync->on_speaker_volume(50).apply);
  handle_driver_event(*app, VolumeChanged{-4800});
  EXPECT_EQ(log.count("volume 50"), 0);
  EXPECT_EQ(log.count("ignoring windows echo: level=50"), 1);
}

TEST(DriverEvents, TheConsumerReportsItsOwnOpenFailure) {
  test::PrivateEnv env;
  test::LogCapture log;
  driver_event_consumer(make_app());
  EXPECT_EQ(log.count("WARN  corvane] driver-event consumer: open failed: opening Corvane device (audio)"), 1)
      << log.text();
}

TEST(DriverEvents, TheConsumerHandlesEventsUntilShutdown) {
  test::PrivateEnv env;
  test::LogCapture log;
  test::FakeDriverHost host(win32::control_device_socket(*runtime_dir()));
  auto app = make_app();
  std::thread consumer([app] { driver_event_consumer(app); });
  host.queue_event(test::control_event(4));
  host.queue_event(test::control_event(1, static_cast<std::uint32_t>(-3000)));
  ASSERT_TRUE(host.wait_until([&] { return log.count("windows -> speaker: volume 69 (mb=-3000)") == 1; }, 5s));
  EXPECT_FALSE(app->audio_active.load());
  // After shutdown the next event ends the consumer without being handled.
  app->shutdown.store(true);
  host.queue_event(test::control_event(3));
  consumer.join();
  EXPECT_EQ(log.count("driver: stream start"), 0);
  EXPECT_FALSE(app->audio_active.load());
}

// A driver host that restarts: the consumer opens the driver again and follows the new
// host's stream events, and volume pushes reach the new host.
TEST(DriverEvents, TheConsumerAndThePusherFollowARestartedDriverHost) {
  test::PrivateEnv env;
  test::LogCapture log;
  const auto socket = win32::control_device_socket(*runtime_dir());
  auto host = std::make_unique<test::FakeDriverHost>(socket);
  auto app = make_app();
  auto opened = IoctlSource::open(false);
  ASSERT_TRUE(opened);
  IoctlVolumePusher pusher(std::move(*opened));
  std::thread consumer([app] { driver_event_consumer(app); });
  host->queue_event(test::control_event(4));
  ASSERT_TRUE(host->wait_until([&] { return !app->audio_active.load(); }, 5s));

  host.reset();
  for (int i = 0; i < 500 && log.count("driver-event consumer: driver connection lost — reopening") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(log.count("WARN  corvane] driver-event consumer: driver connection lost — reopening"), 1) << log.text();
  host = std::make_unique<test::FakeDriverHost>(socket);
  host->queue_event(test::control_event(3));
  ASSERT_TRUE(host->wait_until([&] { return app->audio_active.load(); }, 10s)) << log.text();
  EXPECT_EQ(log.count("INFO  corvane] driver-event consumer: driver connection restored"), 1);
  ASSERT_TRUE(pusher.push_volume(-4800, false));
  EXPECT_EQ(host->pushes().size(), 1u);

  app->shutdown.store(true);
  host->queue_event(test::control_event(4));
  consumer.join();
}

TEST(DriverEvents, AMutePushCarriesTheLastKnownLevel) {
  test::LogCapture log;
  VolumeSync sync;
  EXPECT_EQ(speaker_mute_push(sync, true), std::nullopt);  // nothing known: nothing pushed
  sync.on_windows_volume(69);  // a Windows level passed on to the speaker
  EXPECT_EQ(speaker_mute_push(sync, true), (DriverPush{-2976, true}));
  sync.set_speaker_level(50);  // the speaker's own level wins
  EXPECT_EQ(speaker_mute_push(sync, false), (DriverPush{-4800, false}));
}

}  // namespace
}  // namespace corvane
