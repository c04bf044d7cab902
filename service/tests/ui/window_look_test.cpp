// The window drawn for real (OpenGL on a private X server): over a controller of the tests'
// own, a streaming session with a status message, the PIN and password prompts and the close
// dialog; over the real controller, a speaker selected through the web API, a failed
// connect's message and a resync that waits on the speaker. Screenshots are kept for a
// person to look at; the tests check the colours a user would notice.
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "http/http_server.hpp"
#include "support/fake_renderer.hpp"
#include "support/http_client.hpp"
#include "support/step_clock.hpp"
#include "ui/support/drawn_window.hpp"
#include "support/loopback_app.hpp"

namespace corvane::gui {
namespace {

using namespace std::chrono_literals;

using test::DrawnWindow;
using test::kAccent;
using test::Rgb;

TEST_F(DrawnWindow, StreamingWithAMessageInTheDarkTheme) {
  open(1);
  controller_->session = SessionView{"Kitchen", "192.0.2.7"};
  controller_->audio = true;
  controller_->packets = 1000;
  controller_->seconds = 10;
  controller_->message = "Couldn't connect to speaker: connection refused";
  const auto image = shot("streaming-dark");
  EXPECT_EQ(image.at(5, 795), (Rgb{14, 18, 27}));
  // The state's colour (success) as the card's left bar.
  EXPECT_EQ(image.at(18, 110), (Rgb{108, 210, 149}));
  // The live mark's green arcs in the header.
  EXPECT_GT(count(image, Rgb{34, 197, 94}), 20);
  controller_->audio = false;
  shot("standby-dark");
  // Scrolled down by the wheel: the status line slides in at the top.
  x_.x_tool({"xdotool", "mousemove", "300", "500", "click", "--repeat", "4", "5"});
  for (int i = 0; i < 30; ++i) {
    frames(1);
    std::this_thread::sleep_for(15ms);
  }
  const auto scrolled = shot("status-line-dark");
  // The line's state dot in the standing-by colour, at the top left of the list.
  EXPECT_GT(count(scrolled, Rgb{230, 195, 124}), 40);
}

TEST_F(DrawnWindow, ThePinPromptsPrimaryButtonTakesTheAccent) {
  open(2);
  controller_->pairing = PendingPin{"airplay:AA", "Living Room"};
  const auto image = shot("pin-prompt-light");
  // The "Pair" button: 120 × 32 of accent, less its label.
  EXPECT_GT(count(image, kAccent), 2500);
}

TEST_F(DrawnWindow, ThePasswordPromptMasksAndTheCloseDialogAsks) {
  open(1, std::make_unique<test::StandInTray>());
  gui_->open_password_prompt("airplay:BB", "Lab AirPlay 1", "hunter2");
  shot("password-prompt-dark");
  actions_->cancel_close();
  glfwSetWindowShouldClose(window_->handle(), GLFW_TRUE);
  const auto image = shot("close-dialog-dark");
  EXPECT_TRUE(gui_->close_dialog_open());
  // "Minimise to tray" is the primary button: 170 × 32 of accent, less its label.
  EXPECT_GT(count(image, kAccent), 3500);
}

// The real controller behind the window, as the program wires it: its web API on loopback
// (POST /api/select selects on the request's thread) and a UPnP speaker "Kitchen" on a fake
// renderer whose Play can be held back. Time on the controller's clock moves only when the
// test moves it.
class ControllerWindow : public DrawnWindow {
 protected:
  void SetUp() override {
    renderers_->replace({corvane::testing::renderer_at(peer_, "Kitchen", "uuid:kitchen")});
    AppConfig config = corvane::test::loopback_app_config();
    app_ = App::create(config, renderers_, nullptr, clock_);
    http_server::HttpServerConfig http;
    http.bind_addr = config.bind;
    http.broadcaster = app_->broadcaster;
    http.on_select = [weak = std::weak_ptr<App>(app_)](const std::string& id) -> OperationResult {
      auto app = weak.lock();
      if (!app) return std::unexpected(std::string("gone"));
      return app->select(id, false);
    };
    auto port = http_server::start(http);
    ASSERT_TRUE(port) << port.error().chain();
    port_ = *port;
    app_->set_http_port(port_);
  }
  void TearDown() override {
    held_.store(false);
    held_stop_.store(false);
    gui_.reset();
    if (app_) {
      app_->shutdown.store(true);
      if (auto session = app_->take_session()) app_->stop_session(std::move(*session));
      app_->wait_for_session_stops(10s);
      app_->wait_for_service_threads(10s);
    }
    DrawnWindow::TearDown();
  }
  void open_light() { open(2, nullptr, app_controller(app_)); }
  // Moves the controller's clock to this long after its start.
  void clock_at(std::chrono::seconds since_start) {
    clock_.run_to(since_start);
    clock_.sleep_until(clock_.start() + since_start);
  }
  corvane::test::RawResponse select_through_the_web_api() {
    return corvane::test::round_trip(
        port_,
        corvane::test::make_request("POST", "/api/select", port_, R"({"id":"uuid:kitchen"})",
                                    {"Content-Type: application/json"}),
        10s);
  }
  StatusTexts texts() { return status_texts(read_status(gui_->controller()), palette(false, std::nullopt)); }
  int requests_for(const std::string& action) {
    int n = 0;
    for (const std::string& request : peer_.requests()) n += request.find("#" + action + "\"") != std::string::npos;
    return n;
  }
  std::atomic<bool> held_{false};
  std::atomic<bool> play_answered_{false};
  std::atomic<bool> held_stop_{false};
  std::atomic<bool> refuse_play_{false};
  std::atomic<bool> stop_answered_{false};
  corvane::testing::FakeRenderer peer_{
      [this](const std::string& request) {
        if (request.starts_with("SUBSCRIBE")) return corvane::testing::kRefusal;
        if (request.find("#Play\"") != std::string::npos) {
          while (held_.load()) std::this_thread::sleep_for(10ms);
          play_answered_.store(true);
          if (refuse_play_.load()) return corvane::testing::kRefusal;
        }
        if (request.find("#Stop\"") != std::string::npos) {
          while (held_stop_.load()) std::this_thread::sleep_for(10ms);
          stop_answered_.store(true);
        }
        return corvane::testing::FakeReply{corvane::testing::http_ok("<ok/>")};
      },
      "127.0.0.41"};
  std::shared_ptr<RendererList> renderers_ = std::make_shared<RendererList>();
  corvane::testing::StepClock clock_;
  std::shared_ptr<App> app_;
  std::uint16_t port_ = 0;
};

const Rgb kLightSuccess{22, 144, 79};
const Rgb kLightWarning{154, 94, 12};
// The message card's outline: danger at 60 % over the light surface.
const Rgb kLightMessageBorder{222, 135, 135};

TEST_F(ControllerWindow, AWebApiSelectionShowsAsStreamingAndStandingBy) {
  open_light();
  const auto answer = select_through_the_web_api();
  ASSERT_EQ(answer.status, 200) << answer.raw;
  app_->packets_sent.store(5000);
  clock_at(10s);
  EXPECT_EQ(texts().title, "Streaming to Kitchen");
  EXPECT_EQ(texts().detail, "127.0.0.41  \u00B7  500 packets/sec");
  const auto live = shot("controller-streaming-light");
  EXPECT_EQ(live.at(18, 110), kLightSuccess);            // the card's bar
  EXPECT_GT(count(live, Rgb{34, 197, 94}), 20);          // live arcs in the header mark
  app_->audio_active.store(false);
  EXPECT_EQ(texts().title, "Standing by on Kitchen");
  EXPECT_EQ(texts().detail, "127.0.0.41  \u00B7  waiting for audio");
  const auto standby = shot("controller-standby-light");
  EXPECT_EQ(standby.at(18, 110), kLightWarning);
  EXPECT_GT(count(standby, Rgb{21, 163, 73}), 20);       // dark green arcs
  EXPECT_EQ(count(standby, Rgb{34, 197, 94}), 0);
  // The window's own icon (_NET_WM_ICON, ARGB words) follows the mark too.
  const auto window = x_.find_window("Corvane", 5s);
  ASSERT_TRUE(window);
  const std::string icon =
      x_.x_tool({"xprop", "-id", std::to_string(*window), "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"});
  EXPECT_NE(icon.find(" 4279608137,"), std::string::npos);  // 0xFF15A349, dark green
  EXPECT_EQ(icon.find(" 4280468830,"), std::string::npos);  // no green 0xFF22C55E
}

// The speaker card's and the tray's path: a selection in the background whose failure is
// shown in the message card, which goes 8 s after it was set, or at Dismiss.
TEST_F(ControllerWindow, AFailedConnectShowsInTheMessageCardUntilEightSecondsOrDismiss) {
  open_light();
  // The message card sits under the status card; the cards further down have danger
  // outlines of their own (the Latency card's Resync).
  const auto message_border = [](const corvane::test::Image& image) {
    return corvane::test::find_colour(image, kLightMessageBorder, 150, 260).count;
  };
  gui_->controller().select_async("uuid:gone", true);
  ASSERT_TRUE(frames_until([&] { return app_->status_message().has_value(); }));
  EXPECT_TRUE(app_->status_message()->starts_with("Couldn't connect to speaker: ")) << *app_->status_message();
  EXPECT_NE(app_->status_message()->find("uuid:gone"), std::string::npos);
  EXPECT_GT(message_border(shot("connect-failed-message-light")), 200);
  clock_at(7s);
  EXPECT_GT(message_border(shot("connect-failed-message-7s")), 200);
  clock_at(8s);
  EXPECT_EQ(message_border(shot("connect-failed-message-8s")), 0);

  gui_->controller().select_async("uuid:gone", true);
  ASSERT_TRUE(frames_until([&] { return app_->status_message().has_value(); }));
  (void)shot("connect-failed-before-dismiss");
  // Dismiss: the right end of the card under the status card, 80 points wide.
  ASSERT_TRUE(x_.xdotool({"mousemove", "632", "188"}));
  frames(3);
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(x_.xdotool({"click", "1"}));
  EXPECT_TRUE(frames_until([&] { return !app_->status_message().has_value(); }));
  EXPECT_EQ(message_border(shot("connect-failed-dismissed")), 0);
}

// Ctrl+Shift+R while Play waits on a slow speaker: the window keeps painting and shows the
// connect in flight; once the speaker answers it streams again, with nothing to report.
TEST_F(ControllerWindow, ResyncRunsOnTheConnectWorkerWhileTheWindowPaints) {
  open_light();
  ASSERT_EQ(select_through_the_web_api().status, 200);
  ASSERT_EQ(requests_for("Play"), 1);
  frames(2);
  const auto window = x_.find_window("Corvane", 5s);
  ASSERT_TRUE(window);
  held_.store(true);
  play_answered_.store(false);
  ASSERT_TRUE(x_.xdotool({"key", "--window", std::to_string(*window), "ctrl+shift+r"}));
  ASSERT_TRUE(frames_until([&] { return requests_for("Play") == 2; }));
  frames(3);
  EXPECT_FALSE(play_answered_.load());  // the frames ran while the speaker held its answer
  EXPECT_EQ(texts().title, "Connecting to Kitchen\u2026");
  EXPECT_EQ(shot("resync-in-flight-light").at(18, 110), kLightWarning);
  // A second press meanwhile starts nothing: one connect at a time.
  ASSERT_TRUE(x_.xdotool({"key", "--window", std::to_string(*window), "ctrl+shift+r"}));
  ASSERT_TRUE(frames_until([&] { return app_->status_message().has_value(); }));
  EXPECT_EQ(app_->status_message(), "Still connecting to Kitchen \u2014 give it a moment.");
  app_->clear_status();
  held_.store(false);
  EXPECT_TRUE(frames_until([&] { return !app_->connecting_to(); }));
  EXPECT_EQ(texts().title, "Streaming to Kitchen");
  EXPECT_EQ(requests_for("Stop"), 2);
  EXPECT_EQ(requests_for("Play"), 2);
  EXPECT_FALSE(app_->status_message());
}

// Ctrl+E with a session switches streaming off: the card falls back to no speaker at once,
// while the speaker's Stop is still unanswered (the session stops in the background).
TEST_F(ControllerWindow, CtrlESwitchesStreamingOffWithoutWaitingForTheSpeaker) {
  open_light();
  ASSERT_EQ(select_through_the_web_api().status, 200);
  frames(2);
  const auto window = x_.find_window("Corvane", 5s);
  ASSERT_TRUE(window);
  held_stop_.store(true);
  stop_answered_.store(false);
  const int stops = requests_for("Stop");
  ASSERT_TRUE(x_.xdotool({"key", "--window", std::to_string(*window), "ctrl+e"}));
  ASSERT_TRUE(frames_until([&] { return !app_->has_session(); }));
  EXPECT_FALSE(app_->streaming_enabled.load());
  EXPECT_EQ(texts().title, "No speaker selected");
  EXPECT_EQ(shot("streaming-switched-off-light").at(18, 110), (Rgb{111, 120, 137}));  // the idle bar
  EXPECT_TRUE(frames_until([&] { return requests_for("Stop") == stops + 1; }));
  EXPECT_FALSE(stop_answered_.load());
  held_stop_.store(false);
  EXPECT_TRUE(app_->wait_for_session_stops(10s));
  // Without a session Ctrl+E does nothing: streaming stays off, nothing reconnects.
  ASSERT_TRUE(x_.xdotool({"key", "--window", std::to_string(*window), "ctrl+e"}));
  frames(10);
  EXPECT_FALSE(app_->streaming_enabled.load());
  EXPECT_FALSE(app_->connecting_to());
  EXPECT_EQ(requests_for("Play"), 1);
}

// Streaming back on (the Enable buttons) reconnects to the last speaker on the connect worker:
// the window shows the connect in flight, and a failure gets the window's text.
TEST_F(ControllerWindow, StreamingBackOnReconnectsOnTheConnectWorker) {
  open_light();
  ASSERT_EQ(select_through_the_web_api().status, 200);
  ASSERT_TRUE(gui_->controller().set_streaming(false));
  ASSERT_TRUE(app_->wait_for_session_stops(10s));
  held_.store(true);
  ASSERT_TRUE(gui_->controller().set_streaming(true));
  EXPECT_EQ(app_->connecting_to(), "Kitchen");
  ASSERT_TRUE(frames_until([&] { return requests_for("Play") == 2; }));
  EXPECT_EQ(texts().title, "Connecting to Kitchen\u2026");
  held_.store(false);
  ASSERT_TRUE(frames_until([&] { return app_->has_session() && !app_->connecting_to(); }));
  EXPECT_TRUE(app_->streaming_enabled.load());
  EXPECT_EQ(texts().title, "Streaming to Kitchen");

  ASSERT_TRUE(gui_->controller().set_streaming(false));
  ASSERT_TRUE(app_->wait_for_session_stops(10s));
  refuse_play_.store(true);
  ASSERT_TRUE(gui_->controller().set_streaming(true));
  ASSERT_TRUE(frames_until([&] { return app_->status_message().has_value(); }));
  EXPECT_TRUE(app_->status_message()->starts_with("Couldn't change streaming state: Play: ")) << *app_->status_message();
  EXPECT_FALSE(app_->connecting_to());
  EXPECT_GT(count(shot("streaming-on-failed-light"), kLightMessageBorder), 200);
}

// The PIN prompt over the controller's hand-over: the test stands in for the pairing
// thread, which waits on the PIN's channel. Keys are a person's, typed into the window.
TEST_F(ControllerWindow, ThePinPromptHandsThePinOverCancelsAndSaysWhenThePairingExpired) {
  open_light();
  const auto window = x_.find_window("Corvane", 5s);
  ASSERT_TRUE(window);
  const std::string id = std::to_string(*window);
  const auto wait_for_pin = [&](const std::string& name) {
    auto [sender, receiver] = make_channel<PendingPairing::PinMessage>(1);
    app_->with_pending_pairing([&](std::optional<PendingPairing>& pending) {
      pending.emplace();
      pending->pin_sender = std::move(sender);
      pending->speaker_id = "airplay:AA";
      pending->name = name;
    });
    return std::move(receiver);
  };

  auto pins = wait_for_pin("Living Room");
  ASSERT_TRUE(frames_until([&] { return gui_->pin_prompt().has_value(); }));
  (void)shot("pin-prompt-controller-light");
  // A blank PIN is refused: the prompt stays and nothing is handed over.
  ASSERT_TRUE(x_.xdotool({"type", "--window", id, "   "}));
  ASSERT_TRUE(x_.xdotool({"key", "--window", id, "Return"}));
  frames(10);
  EXPECT_TRUE(gui_->pin_prompt());
  EXPECT_FALSE(pins.try_recv());
  ASSERT_TRUE(x_.xdotool({"type", "--window", id, "4821 "}));
  frames(5);
  (void)shot("pin-prompt-typed-light");
  ASSERT_TRUE(x_.xdotool({"key", "--window", id, "Return"}));
  ASSERT_TRUE(frames_until([&] { return !gui_->pin_prompt(); }));
  auto pin = pins.try_recv();
  ASSERT_TRUE(pin);
  EXPECT_FALSE(pin->cancelled);
  EXPECT_EQ(pin->pin.text(), "4821");
  frames(5);
  EXPECT_FALSE(gui_->pin_prompt());  // the pairing has its PIN: the prompt stays closed

  // Escape cancels, which the pairing reads as the user giving up.
  auto cancelled = wait_for_pin("Living Room");
  ASSERT_TRUE(frames_until([&] { return gui_->pin_prompt().has_value(); }));
  ASSERT_TRUE(x_.xdotool({"key", "--window", id, "Escape"}));
  ASSERT_TRUE(frames_until([&] { return !gui_->pin_prompt(); }));
  auto gave_up = cancelled.try_recv();
  ASSERT_TRUE(gave_up);
  EXPECT_TRUE(gave_up->cancelled);

  // The pairing stopped waiting before the PIN came: the status line says so.
  {
    auto gone = wait_for_pin("Living Room");
    ASSERT_TRUE(frames_until([&] { return gui_->pin_prompt().has_value(); }));
  }
  ASSERT_TRUE(x_.xdotool({"type", "--window", id, "1234"}));
  ASSERT_TRUE(x_.xdotool({"key", "--window", id, "Return"}));
  ASSERT_TRUE(frames_until([&] { return app_->status_message().has_value(); }));
  EXPECT_EQ(app_->status_message(), "The pairing window expired \u2014 select the speaker again to retry.");
  EXPECT_GT(count(shot("pin-expired-message-light"), kLightMessageBorder), 200);
}

// The password prompt (the speakers card opens it): masked, stored on Connect, which then
// selects the speaker in the background; Escape stores nothing.
TEST_F(ControllerWindow, ThePasswordPromptStoresThePasswordAndConnects) {
  open_light();
  const auto window = x_.find_window("Corvane", 5s);
  ASSERT_TRUE(window);
  const std::string id = std::to_string(*window);
  gui_->open_password_prompt("airplay:BB", "Lab AirPlay 1", "");
  frames(3);
  ASSERT_TRUE(x_.xdotool({"type", "--window", id, " hunter2 "}));
  frames(5);
  (void)shot("password-prompt-controller-light");
  ASSERT_TRUE(x_.xdotool({"key", "--window", id, "Return"}));
  ASSERT_TRUE(frames_until([&] { return app_->status_message().has_value(); }));
  EXPECT_FALSE(gui_->password_prompt());
  EXPECT_EQ(app_->airplay_password("airplay:BB"), "hunter2");
  // No AirPlay discovery in this controller: the background selection's failure.
  EXPECT_EQ(app_->status_message(), "Couldn't connect to speaker: AirPlay discovery disabled");

  gui_->open_password_prompt("airplay:BB", "Lab AirPlay 1", "hunter2");
  frames(3);
  ASSERT_TRUE(x_.xdotool({"type", "--window", id, "x"}));
  ASSERT_TRUE(x_.xdotool({"key", "--window", id, "Escape"}));
  ASSERT_TRUE(frames_until([&] { return !gui_->password_prompt(); }));
  EXPECT_EQ(app_->airplay_password("airplay:BB"), "hunter2");
}

}  // namespace
}  // namespace corvane::gui
