// The Latency card: the indicator's text for the pending frames, the four steps with their
// signs (a trim is positive), Resync only with a session, and a trim that the real audio
// loop works off until the card says "In sync" again.
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "audio/audio_loop.hpp"
#include "audio/sine_source.hpp"
#include "support/step_clock.hpp"
#include "ui/latency_card.hpp"
#include "ui/support/drawn_window.hpp"

namespace corvane::gui {
namespace {

using namespace std::chrono_literals;
using test::DrawnWindow;
using test::Rgb;

TEST(LatencyCardRules, TheIndicatorShowsWholeMillisecondsTruncated) {
  struct Case {
    std::int64_t frames;
    const char* text;
    bool pending;
  };
  for (const Case& c : {Case{0, "In sync", false}, Case{1102, "Trimming 24 ms\u2026", true},
                        Case{2204, "Trimming 49 ms\u2026", true}, Case{4410, "Trimming 100 ms\u2026", true},
                        Case{-1102, "Padding 24 ms\u2026", true}, Case{-4410, "Padding 100 ms\u2026", true},
                        // Less than a millisecond left is in sync already.
                        Case{44, "In sync", false}, Case{-44, "In sync", false},
                        Case{45, "Trimming 1 ms\u2026", true}}) {
    const LatencyIndicator indicator = latency_indicator(c.frames);
    EXPECT_EQ(indicator.text, c.text) << c.frames;
    EXPECT_EQ(indicator.pending, c.pending) << c.frames;
  }
}

class LatencyCard : public DrawnWindow {
 protected:
  // Pixels of a warm colour (the warning colour and its blends with the white card) in the
  // right half of the card's header row, where the indicator is: above the step buttons.
  int indicator_warm_pixels(const corvane::test::Image& image) {
    const auto button = item_rect("##cards", {"latency", "+25 ms"});
    if (!button) return -1;
    int warm = 0;
    for (int y = static_cast<int>(button->Min.y) - 90; y < static_cast<int>(button->Min.y); ++y) {
      for (int x = static_cast<int>(button->Min.x); x < 700; ++x) {
        const Rgb pixel = image.at(x, y);
        warm += pixel[0] - pixel[2] > 50 && pixel[0] < 235 ? 1 : 0;
      }
    }
    return warm;
  }
  bool click_step(const char* label) { return click("##cards", {"latency", label}); }
  std::optional<ImRect> resync_button() { return item_rect("##cards", {"latency", "\u27F3  Resync speaker"}); }
};

// The labels say what happens to the delay; the value passed is positive for a trim, and
// clicks add up.
TEST_F(LatencyCard, EachStepAddsItsSignedMillisecondsAndResyncWantsASession) {
  open(2);
  controller_->onboarding = true;  // the guide dismissed: the whole card is in sight
  frames(2);
  for (const char* label : {"\u221225 ms", "\u2212100 ms", "+25 ms", "+100 ms", "\u221225 ms", "\u221225 ms"}) {
    ASSERT_TRUE(click_step(label)) << label;
  }
  EXPECT_EQ(controller_->adjustments, (std::vector<std::int32_t>{25, 100, -25, -100, 25, 25}));
  EXPECT_EQ(controller_->pending_frames, 2204);
  shot("latency-trimming-49-light");

  // No session: greyed out, its hover says why, and a click does nothing.
  const auto resync = resync_button();
  ASSERT_TRUE(resync);
  move_to(resync->GetCenter().x, resync->GetCenter().y);
  ASSERT_TRUE(tooltip_shown());
  const float short_tip = ImGui::FindWindowByName("##Tooltip_00")->Size.y;
  shot("latency-resync-disabled-light");
  click_at(resync->GetCenter().x, resync->GetCenter().y);
  EXPECT_EQ(controller_->resyncs, 0);

  // With a session it resyncs; a failure goes to the status line.
  controller_->session = SessionView{"Kitchen", "192.0.2.7"};
  controller_->resync_result = std::unexpected(std::string("no active speaker"));
  frames(2);
  const auto enabled = resync_button();  // the status card has grown: the card moved down
  ASSERT_TRUE(enabled);
  move_to(enabled->GetCenter().x, enabled->GetCenter().y);
  ASSERT_TRUE(tooltip_shown());
  EXPECT_GT(ImGui::FindWindowByName("##Tooltip_00")->Size.y, short_tip);  // the longer explanation
  click_at(enabled->GetCenter().x, enabled->GetCenter().y);
  EXPECT_EQ(controller_->resyncs, 1);
  EXPECT_EQ(controller_->statuses, std::vector<std::string>{"Resync failed: no active speaker"});
}

// "−25 ms" with the program's own audio loop running on the test tone: the card shows the
// whole trim at once (in the warning colour) while the loop is held, and "In sync" once the
// loop, let go, has worked it off.
TEST_F(LatencyCard, ATrimShowsUntilTheAudioLoopHasWorkedItOff) {
  auto app = App::create(test::loopback_app_config());
  testing::StepClock audio_clock;
  std::thread loop([app, &audio_clock] {
    (void)audio_loop::run(app, std::make_unique<SineSource>(audio_clock), audio_clock);
  });
  ASSERT_TRUE(audio_clock.wait_parked(0));
  open(2, nullptr, app_controller(app));
  frames(2);
  EXPECT_EQ(indicator_warm_pixels(shot("latency-in-sync-light")), 0);
  ASSERT_TRUE(click_step("\u221225 ms"));
  EXPECT_EQ(app->pending_adjust_frames.load(), 1102);  // "Trimming 24 ms…"
  EXPECT_GT(indicator_warm_pixels(shot("latency-trimming-24-light")), 50);
  audio_clock.run_to(10s);
  for (int i = 0; i < 100 && app->pending_adjust_frames.load() != 0; ++i) settle(50ms);
  EXPECT_EQ(app->pending_adjust_frames.load(), 0);
  EXPECT_EQ(indicator_warm_pixels(shot("latency-drained-light")), 0);
  app->shutdown.store(true);
  audio_clock.release();
  loop.join();
}

}  // namespace
}  // namespace corvane::gui
