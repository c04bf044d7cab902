// The window's rules that are not drawing: the wheel filter, the bool animation, the repaint
// deadline, the message row's layout choice, the stream state and mark, the packet rate,
// the shortcuts, the PIN prompt's hand-over and the off-screen rescue.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "ui/gui_app.hpp"
#include "ui/native_window.hpp"
#include "ui/status.hpp"
#include "ui/wheel_filter.hpp"
#include "ui/widgets.hpp"
#include "ui/support/test_controller.hpp"

namespace corvane::gui {
namespace {

using namespace std::chrono_literals;

TEST(WheelFilter, NotchesPassTouchpadsAndPointsBecomeSevenPointSteps) {
  WheelFilter filter(50.0f);
  const auto t0 = std::chrono::steady_clock::time_point{} + 10s;
  // A wheel notch is one whole line and passes unchanged.
  EXPECT_EQ(filter.split({WheelUnit::Line, 0, 1}, t0), (std::vector<WheelEvent>{{WheelUnit::Line, 0, 1}}));
  // Half a line from a touchpad: 25 points in 4 steps.
  const auto half = filter.split({WheelUnit::Line, 0, 0.5f}, t0);
  ASSERT_EQ(half.size(), 4u);
  EXPECT_EQ(half[0], (WheelEvent{WheelUnit::Point, 0, 6.25f}));
  // Whole lines within 300 ms of a fractional one are converted too; later ones are not.
  EXPECT_EQ(filter.split({WheelUnit::Line, 0, -1}, t0 + 299ms).size(), 8u);
  EXPECT_EQ(filter.split({WheelUnit::Line, 0, -1}, t0 + 300ms).size(), 1u);
  // A point delta of 20 is three events of 20/3; pages pass.
  const auto points = filter.split({WheelUnit::Point, 0, 20}, t0);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_FLOAT_EQ(points[2].dy, 20.0f / 3);
  EXPECT_EQ(filter.split({WheelUnit::Page, 0, 1}, t0).front().unit, WheelUnit::Page);
  // A zero delta still makes one event.
  EXPECT_EQ(filter.split({WheelUnit::Point, 0, 0}, t0).size(), 1u);
}

TEST(WindowRules, AnimationRepaintDeadlineAndMessageRow) {
  EXPECT_FLOAT_EQ(animation_step(0, true, 0.09f, 0.18f), 0.5f);
  EXPECT_FLOAT_EQ(animation_step(0.5f, true, 1.0f, 0.18f), 1.0f);
  EXPECT_FLOAT_EQ(animation_step(0.25f, false, 0.09f, 0.18f), 0.0f);

  RepaintClock clock;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(clock.wait_from(t0));
  clock.request_at(t0 + 100ms);
  clock.request_at(t0 + 250ms);  // a later request does not push the earlier one back
  EXPECT_EQ(*clock.wait_from(t0), 100ms);
  clock.frame_started(t0 + 50ms);  // a frame before the deadline leaves it standing
  EXPECT_EQ(*clock.wait_from(t0 + 50ms), 50ms);
  clock.frame_started(t0 + 100ms);
  EXPECT_FALSE(clock.deadline());

  // The status message card: W = 80; the text needs 240 points beside it.
  EXPECT_TRUE(message_row_stacked(331, 80));
  EXPECT_FALSE(message_row_stacked(332, 80));
}

TEST(StatusArea, StateMarkAndPacketRate) {
  EXPECT_EQ(stream_state(true, true, true, true), StreamState::Connecting);  // a connect in flight wins
  EXPECT_EQ(stream_state(false, false, true, true), StreamState::NoSpeaker);
  EXPECT_EQ(stream_state(false, true, false, true), StreamState::Disabled);
  EXPECT_EQ(stream_state(false, true, true, false), StreamState::Standby);
  EXPECT_EQ(stream_state(false, true, true, true), StreamState::Streaming);
  EXPECT_EQ(status_mark(false, true, true), StatusMark::Idle);
  EXPECT_EQ(status_mark(true, false, true), StatusMark::Idle);
  EXPECT_EQ(status_mark(true, true, false), StatusMark::Standby);
  EXPECT_EQ(status_mark(true, true, true), StatusMark::Live);

  EXPECT_EQ(packet_rate(57, 0), 57u);  // within the first second the divisor is 1
  EXPECT_EQ(packet_rate(441, 4), 110u);
  EXPECT_EQ(packet_rate(441, std::nullopt), 441u);

  StatusView view;
  view.session = SessionView{"Kitchen", "192.0.2.7"};
  view.audio_active = true;
  view.packets_sent = 1000;
  view.seconds_since_start = 10;
  const Palette p = palette(false, std::nullopt);
  EXPECT_EQ(status_texts(view, p).title, "Streaming to Kitchen");
  EXPECT_EQ(status_texts(view, p).detail, "192.0.2.7  \u00B7  100 packets/sec");
  view.audio_active = false;
  EXPECT_EQ(status_texts(view, p).title, "Standing by on Kitchen");
  EXPECT_EQ(status_texts(view, p).line_word, "Idle");
  // A name with braces is text, never a format.
  view.session->name = "{} {:x} %s";
  EXPECT_EQ(status_texts(view, p).title, "Standing by on {} {:x} %s");
  view.connecting_to = "Den";
  EXPECT_EQ(status_texts(view, p).line_word, "Connecting to Den\u2026");
}

TEST(Shortcuts, EachConsumesItsPressesAndShiftIsLookedAtFirst) {
  test::TestController controller;
  handle_shortcuts({{GLFW_KEY_R, GLFW_MOD_CONTROL | GLFW_MOD_SHIFT}}, controller);
  EXPECT_EQ(controller.resyncs, 1);
  EXPECT_EQ(controller.rescans, 0);
  handle_shortcuts({{GLFW_KEY_R, GLFW_MOD_CONTROL}, {GLFW_KEY_R, GLFW_MOD_CONTROL | GLFW_MOD_ALT}}, controller);
  EXPECT_EQ(controller.rescans, 2);
  // Ctrl+E without a session does nothing; with one it switches streaming off.
  handle_shortcuts({{GLFW_KEY_E, GLFW_MOD_CONTROL}}, controller);
  EXPECT_TRUE(controller.streaming_calls.empty());
  controller.session = SessionView{"Kitchen", "192.0.2.7"};
  handle_shortcuts({{GLFW_KEY_E, GLFW_MOD_CONTROL}}, controller);
  EXPECT_EQ(controller.streaming_calls, std::vector<bool>{false});
  // A failed resync becomes the status message.
  controller.resync_result = std::unexpected(std::string("no active speaker"));
  handle_shortcuts({{GLFW_KEY_R, GLFW_MOD_CONTROL | GLFW_MOD_SHIFT}, {GLFW_KEY_Q, 0}}, controller);
  EXPECT_EQ(controller.statuses.back(), "Resync failed: no active speaker");
  EXPECT_FALSE(controller.shutdown);  // Q without Ctrl
  handle_shortcuts({{GLFW_KEY_Q, GLFW_MOD_CONTROL}}, controller);
  EXPECT_TRUE(controller.shutdown);
}

TEST(PinHandOver, SameIdKeepsTheTypedPinAnotherReplacesItNoneCloses) {
  std::optional<PinPrompt> prompt;
  follow_pending_pairing(prompt, PendingPin{"airplay:AA", "Den"});
  ASSERT_TRUE(prompt);
  prompt->text.assign("12");
  follow_pending_pairing(prompt, PendingPin{"airplay:AA", "Den (renamed)"});
  EXPECT_EQ(prompt->text.view(), "12");
  follow_pending_pairing(prompt, PendingPin{"airplay:BB", "Hall"});
  EXPECT_EQ(prompt->name, "Hall");
  EXPECT_EQ(prompt->text.view(), "");
  follow_pending_pairing(prompt, std::nullopt);
  EXPECT_FALSE(prompt);
}

TEST(OffscreenRescue, CentresOnThePrimaryWorkAreaWhenOffEveryMonitor) {
  const std::vector<IntRect> monitors{{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
  const IntRect work{0, 0, 1920, 1040};
  EXPECT_FALSE(rescue_rect({100, 100, 820, 900}, monitors, work));
  EXPECT_FALSE(rescue_rect({1500, 100, 2220, 900}, monitors, work));  // across two monitors
  // Off every monitor; touching one but with the centre outside.
  EXPECT_EQ(rescue_rect({5000, 100, 5720, 900}, monitors, work), (IntRect{600, 120, 1320, 920}));
  EXPECT_EQ(rescue_rect({-700, -700, 20, 100}, monitors, work), (IntRect{600, 120, 1320, 920}));
  // A collapsed size becomes 720 × 800.
  EXPECT_EQ(rescue_rect({5000, 5000, 5050, 5099}, monitors, work), (IntRect{600, 120, 1320, 920}));
}

}  // namespace
}  // namespace corvane::gui
