// The Speakers card against the lab's AirPlay 1 receiver, in the window drawn on a private
// X server inside cv-prog, with the controller discovering the lab: a click on the
// receiver's row plays the tone on it. With LAB_AP1_PASSWORD the click asks for the password
// first and nothing plays until it is typed; the typed password plays and is stored.
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "airplay/discovery.hpp"
#include "app/app.hpp"
#include "lab/lab_support.hpp"
#include "support/log_capture.hpp"
#include "support/private_env.hpp"
#include "support/tone_feeder.hpp"
#include "ui/support/drawn_window.hpp"

namespace corvane::gui {
namespace {

using namespace std::chrono_literals;
using corvane::test::lab_env;

class SpeakersCardLab : public test::DrawnWindow {
 protected:
  void SetUp() override {
    REQUIRE_LAB();
    discovery_ = airplay::AirplayDiscovery::create();
    auto browsing = airplay::AirplayDiscovery::start(discovery_, std::nullopt);
    ASSERT_TRUE(browsing) << browsing.error().chain();
    browsing_ = std::move(*browsing);
    AppConfig config;
    config.advertise_ip = lab_env("LAB_PROG_IP");
    config.bind = {boost::asio::ip::make_address(lab_env("LAB_PROG_IP")), 0};
    app_ = App::create(config, std::make_shared<RendererList>(), discovery_);
    feeder_ = std::make_unique<corvane::test::ToneFeeder>(app_->broadcaster);
    open(2, nullptr, app_controller(app_));
  }
  void TearDown() override {
    if (app_) {
      if (auto session = app_->take_session()) app_->stop_session(std::move(*session));
    }
    DrawnWindow::TearDown();
    feeder_.reset();
  }

  // The receiver's entry, once the card lists it and its row is in sight.
  std::optional<SpeakerEntry> receiver_row() {
    const std::string name = lab_env("LAB_AP1_NAME");
    for (int i = 0; i < 150; ++i) {
      for (const SpeakerEntry& entry : app_->speaker_list().first) {
        if (entry.label.starts_with(name + " (AirPlay") && speaker_row(entry.id)) return entry;
      }
      settle(100ms);
    }
    return std::nullopt;
  }
  void click_row(const SpeakerEntry& entry) {
    const auto rect = speaker_row(entry.id);
    ASSERT_TRUE(rect);
    click_at(rect->GetCenter().x, rect->GetCenter().y);
  }
  // Frames until the receiver has written 3 s since `from`; then the tone's frequency.
  double played_since(std::uintmax_t from) {
    const std::string pcm = lab_env("LAB_AP1_PCM");
    for (int i = 0; i < 200 && corvane::test::file_size(pcm) < from + 3 * corvane::test::kPcmSecond; ++i) {
      settle(100ms);
    }
    return corvane::test::played_frequency(pcm, from);
  }

  corvane::test::PrivateEnv env_;
  corvane::test::LogCapture log_;
  std::shared_ptr<airplay::AirplayDiscovery> discovery_;
  std::unique_ptr<airplay::AirplayBrowsing> browsing_;
  std::shared_ptr<App> app_;
  std::unique_ptr<corvane::test::ToneFeeder> feeder_;
};

TEST_F(SpeakersCardLab, AClickOnTheReceiversRowPlaysTheTone) {
  if (!lab_env("LAB_AP1_PASSWORD").empty()) GTEST_SKIP() << "the receiver wants a password";
  const auto entry = receiver_row();
  ASSERT_TRUE(entry) << "the card did not list " << lab_env("LAB_AP1_NAME") << "\n" << log_.text();
  EXPECT_EQ(entry->label, lab_env("LAB_AP1_NAME") + " (AirPlay)");
  shot("lab-speakers-light");
  const auto before = corvane::test::file_size(lab_env("LAB_AP1_PCM"));
  click_row(*entry);
  EXPECT_FALSE(gui_->password_prompt());
  EXPECT_NEAR(played_since(before), 440.0, 2.0) << log_.text();
  EXPECT_EQ(app_->speaker_list().second, entry->id);
  EXPECT_EQ(log_.count(fmt::format("AirPlay: attempting AirPlay/RAOP to {}", lab_env("LAB_AP1_NAME"))), 1);
  shot("lab-speakers-streaming-light");
}

TEST_F(SpeakersCardLab, APasswordReceiversRowAsksThenPlaysWithTheTypedPassword) {
  const std::string password = lab_env("LAB_AP1_PASSWORD");
  if (password.empty()) GTEST_SKIP() << "the lab runs without LAB_AP1_PASSWORD";
  const auto entry = receiver_row();
  ASSERT_TRUE(entry) << "the card did not list " << lab_env("LAB_AP1_NAME") << "\n" << log_.text();
  EXPECT_EQ(entry->label, lab_env("LAB_AP1_NAME") + " (AirPlay, password)");
  const auto before = corvane::test::file_size(lab_env("LAB_AP1_PCM"));
  click_row(*entry);
  ASSERT_TRUE(gui_->password_prompt());
  EXPECT_EQ(gui_->password_prompt()->name, entry->label);
  EXPECT_EQ(gui_->password_prompt()->text.view(), "");  // nothing stored yet
  shot("lab-password-prompt-light");
  // Nothing connects while the prompt waits.
  settle(1s);
  EXPECT_EQ(app_->speaker_list().second, std::nullopt);
  EXPECT_EQ(log_.count("attempting AirPlay/RAOP"), 0);

  type(password);
  key("Return");
  EXPECT_FALSE(gui_->password_prompt());
  EXPECT_NEAR(played_since(before), 440.0, 2.0) << log_.text();
  EXPECT_EQ(app_->speaker_list().second, entry->id);
  EXPECT_EQ(app_->airplay_password(entry->id), password);
  shot("lab-password-streaming-light");
}

}  // namespace
}  // namespace corvane::gui
