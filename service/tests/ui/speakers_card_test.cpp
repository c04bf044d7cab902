// The Speakers card: its rules (the scan line, the searching help by the program's age, the
// volume text, the label's room), and the card as a person meets it in the window drawn on a
// private X server: the controller's merged list of three renderers and four AirPlay
// receivers, the hint on hover, the password prompt, the scan line after Ctrl+R, the help
// while nothing is found, Forget and the reconnect preferences, and one volume level per
// drag, counted at a fake renderer.
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/pin_receivers.hpp"
#include "support/private_env.hpp"
#include "ui/speakers_card.hpp"
#include "ui/support/drawn_window.hpp"
#include "ui/widgets.hpp"

namespace corvane::gui {
namespace {

using namespace std::chrono_literals;
using test::DrawnWindow;
using test::row_of;

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

TEST(SpeakersCardRules, ScanLineSearchingHelpVolumeTextAndLabelRoom) {
  struct ScanCase {
    ScanState scan;
    std::uint64_t now;
    std::optional<std::string> line;
  };
  const std::uint64_t t = 1'700'000'000;
  for (const ScanCase& c : std::vector<ScanCase>{
           {{true, t, 3}, t, "Scanning\u2026"},  // a scan runs: never the result
           {{false, t, 3}, t, "Scan complete \u2014 3 speakers found."},
           {{false, t, 3}, t + 4, "Scan complete \u2014 3 speakers found."},
           {{false, t, 3}, t + 5, std::nullopt},
           {{false, t, 1}, t + 1, "Scan complete \u2014 1 speaker found."},
           {{false, t, 0}, t + 1, "Scan complete \u2014 no speakers found."},
           {{false, 0, 0}, 3, std::nullopt},  // never scanned
           {{false, t, 2}, t - 1, std::nullopt},  // the clock went back
       }) {
    EXPECT_EQ(scan_line(c.scan, c.now), c.line) << c.scan.last_scan_unix << " " << c.now;
  }
  EXPECT_TRUE(still_searching(0));
  EXPECT_TRUE(still_searching(9));
  EXPECT_FALSE(still_searching(10));
  EXPECT_TRUE(still_searching(std::nullopt));
  EXPECT_EQ(volume_text(50), " 50");
  EXPECT_EQ(volume_text(100), "100");
  EXPECT_EQ(volume_text(7), "  7");
  EXPECT_EQ(volume_text(std::nullopt), "  ?");
  EXPECT_EQ(label_room(600), 428);
  EXPECT_EQ(label_room(150), 40);
}

// A label too long for its row ends in "…" within its room, so that it never reaches the
// address column; one that fits stays whole.
TEST(SpeakersCardRules, ALongLabelIsCutWithinItsRoom) {
  test::HeadlessFrames frames;
  frames.frame([] {
    ImGui::PushFont(font(kBodySize));
    const std::string name = "Living Room Ceiling Speakers, the pair by the window (AirPlay 2, higher delay)";
    for (float row : {300.0f, 450.0f, 640.0f}) {
      const std::string cut = ellipsized(name, label_room(row));
      EXPECT_TRUE(cut.ends_with("\u2026")) << row;
      EXPECT_LE(ImGui::CalcTextSize(cut.c_str()).x, label_room(row)) << row;
      EXPECT_TRUE(name.starts_with(cut.substr(0, cut.size() - 3))) << cut;
    }
    EXPECT_EQ(ellipsized("Kitchen", label_room(300)), "Kitchen");
    // A cut never splits a character.
    const std::string cut = ellipsized("\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9", 40);
    EXPECT_EQ((cut.size() - 3) % 2, 0u) << cut;
    ImGui::PopFont();
  });
}

// Three renderers (one a Sonos group) and four AirPlay receivers, one of them an AirPlay 2
// receiver at a renderer's address, on loopback addresses where nothing answers.
struct SpeakerFixture {
  std::shared_ptr<RendererList> renderers = std::make_shared<RendererList>();
  std::shared_ptr<airplay::AirplayDiscovery> airplay = airplay::AirplayDiscovery::create();

  SpeakerFixture() {
    auto renderer = [](std::string name, const char* address, std::string udn) {
      Renderer r;
      r.friendly_name = std::move(name);
      r.ip = ip(address);
      r.resolved_ips = {r.ip};
      r.udn = std::move(udn);
      r.base_url = std::string("http://") + address + ":9";
      r.av_transport_control_url = r.base_url + "/avt";
      r.rendering_control_url = r.base_url + "/rc";
      return r;
    };
    Renderer group = renderer("Living Room", "127.0.0.53", "uuid:RINCON_53");
    group.zone_name = "Living Room";
    group.group_member_names = {"Kitchen"};
    renderers->replace({renderer("TV", "127.0.0.51", "uuid:tv"), renderer("Bedroom", "127.0.0.52", "uuid:bedroom"),
                        group});
    const auto txt = [](std::vector<std::pair<std::string, std::string>> pairs) {
      std::vector<airplay::TxtProperty> out;
      for (auto& [k, v] : pairs) out.push_back({k, v});
      return out;
    };
    using airplay::kAirplayServiceType;
    using airplay::kRaopServiceType;
    airplay->upsert(kAirplayServiceType, {"TV._airplay._tcp.local.", 7000, {ip("127.0.0.51")},
                                          txt({{"deviceid", "0A"}, {"features", "0x400000000200"}})});
    airplay->upsert(kRaopServiceType, {"0B@Kitchen Speaker._raop._tcp.local.", 5000, {ip("127.0.0.54")},
                                       txt({{"cn", "0,1"}, {"et", "0,1"}})});
    airplay->upsert(kRaopServiceType,
                    {"0C@Old Receiver._raop._tcp.local.", 5000, {ip("127.0.0.55")}, txt({{"cn", "3"}})});
    airplay->upsert(kRaopServiceType,
                    {"0D@Attic._raop._tcp.local.", 5000, {ip("127.0.0.56")}, txt({{"cn", "3"}, {"pw", "true"}})});
  }
};

class SpeakersCard : public DrawnWindow {
 protected:
  corvane::test::PrivateEnv env_;
};

TEST_F(SpeakersCard, ListsTheMergedSpeakersWithTheirLabelsAndHints) {
  SpeakerFixture speakers;
  testing::FakeClock clock;
  auto app = App::create(test::loopback_app_config(), speakers.renderers, speakers.airplay, clock);
  open(2, nullptr, app_controller(app));
  shot("speakers-light");
  const auto [rows, active] = app->speaker_list();
  ASSERT_EQ(rows.size(), 7u);
  // The rows in the list's order, one below the other.
  const auto first = speaker_row(rows.front().id);
  ASSERT_TRUE(first);
  std::optional<float> above;
  for (const SpeakerEntry& entry : rows) {
    auto rect = speaker_row(entry.id);
    for (int turn = 0; turn < 5 && !rect; ++turn) {
      // Out of sight: the wheel over the list brings it in.
      x_.x_tool({"xdotool", "mousemove", std::to_string(int(first->GetCenter().x)),
                 std::to_string(int(first->GetCenter().y)), "click", "5"});
      settle();
      rect = speaker_row(entry.id);
    }
    ASSERT_TRUE(rect) << entry.label;
    EXPECT_NEAR(rect->GetHeight(), 44, 0.5) << entry.label;
    // Where in the list it lies, however far the list is scrolled.
    const float y = rect->Min.y + window_named("##speaker_rows")->Scroll.y;
    if (above) {
      EXPECT_NEAR(y - *above, 58, 0.5) << entry.label;
    }
    above = y;
  }
  // The AirPlay 2 receiver at the TV's address explains its higher delay when hovered; the
  // TV's own row has nothing to explain.
  const auto ap2 = speaker_row("airplay:0A");
  ASSERT_TRUE(ap2);
  move_to(ap2->GetCenter().x, ap2->GetCenter().y);
  ASSERT_TRUE(tooltip_shown());
  EXPECT_GT(ImGui::FindWindowByName("##Tooltip_00")->Size.y, 3 * ImGui::GetTextLineHeight());
  shot("speakers-higher-delay-hint-light");
  portal_->set_color_scheme(1);
  settle();
  shot("speakers-higher-delay-hint-dark");
  const auto tv = speaker_row("uuid:tv");
  ASSERT_TRUE(tv);
  move_to(tv->GetCenter().x, tv->GetCenter().y);
  EXPECT_FALSE(tooltip_shown());
}

// The password-protected receiver asks first, with what was stored for it; nothing
// connects until the prompt is confirmed, and confirming stores the password and selects.
TEST_F(SpeakersCard, APasswordRowOpensThePromptPrefilledAndConfirmingSelects) {
  SpeakerFixture speakers;
  auto app = App::create(test::loopback_app_config(), speakers.renderers, speakers.airplay);
  app->set_airplay_password("airplay:0D", "attic-pw");
  open(2, nullptr, app_controller(app));
  frames(2);
  const auto attic = speaker_row("airplay:0D");
  ASSERT_TRUE(attic);
  click_at(attic->GetCenter().x, attic->GetCenter().y);
  ASSERT_TRUE(gui_->password_prompt());
  EXPECT_EQ(gui_->password_prompt()->name, "Attic (AirPlay, password-protected)");
  EXPECT_EQ(gui_->password_prompt()->speaker_id, "airplay:0D");
  EXPECT_EQ(gui_->password_prompt()->text.view(), "attic-pw");
  shot("password-prompt-prefilled-light");
  settle(300ms);
  EXPECT_EQ(app->connecting_to(), std::nullopt);
  EXPECT_EQ(app->status_message(), std::nullopt);

  key("BackSpace");
  type("X");
  key("Return");
  EXPECT_FALSE(gui_->password_prompt());
  EXPECT_EQ(app->airplay_password("airplay:0D"), "attic-pX");
  // The selection ran (and this receiver has no way in that the program can use).
  for (int i = 0; i < 50 && !app->status_message(); ++i) settle(100ms);
  ASSERT_TRUE(app->status_message());
  EXPECT_TRUE(
      app->status_message()->starts_with("Couldn't connect to speaker: Attic doesn't advertise an AirPlay path"))
      << *app->status_message();
}

// After Ctrl+R the scan's progress, then its result for at most 4 s, takes a line above the
// list.
TEST_F(SpeakersCard, CtrlRShowsTheScanThenItsResultForFourSeconds) {
  open(2);
  controller_->speakers.first = {{"uuid:a", "Bedroom", "192.0.2.10", std::nullopt, false},
                                 {"uuid:b", "Kitchen", "192.0.2.11", std::nullopt, false},
                                 {"uuid:c", "Office", "192.0.2.12", std::nullopt, false}};
  frames(2);
  const auto top = [&] { return speaker_row("uuid:a").value_or(ImRect()).Min.y; };
  const float without = top();
  ASSERT_GT(without, 0);
  key("ctrl+r");
  EXPECT_EQ(controller_->rescans, 1);
  controller_->scan = {true, 0, 0};
  settle();
  const float scanning = top();
  EXPECT_GT(scanning, without + 10);
  shot("scan-running-light");
  controller_->scan = {false, controller_->unix_seconds, 3};
  settle();
  EXPECT_EQ(top(), scanning);
  shot("scan-complete-light");
  controller_->unix_seconds += 4;
  settle();
  EXPECT_EQ(top(), scanning);
  controller_->unix_seconds += 1;
  settle();
  EXPECT_EQ(top(), without);
}

// Nothing found: the searching hint in the program's first 10 s, then the help (taller, so
// the next card moves down). The age comes from the controller's clock.
TEST_F(SpeakersCard, AnEmptyListSearchesForTenSecondsThenHelps) {
  testing::FakeClock clock;
  auto app = App::create(test::loopback_app_config(), std::make_shared<RendererList>(),
                         airplay::AirplayDiscovery::create(), clock);
  open(2, nullptr, app_controller(app));
  frames(2);
  const auto latency_top = [&] { return item_rect("##cards", {"latency", "\u221225 ms"}).value_or(ImRect()).Min.y; };
  const float searching = latency_top();
  ASSERT_GT(searching, 0);
  shot("speakers-searching-light");
  clock.advance(9s);
  settle();
  EXPECT_EQ(latency_top(), searching);
  clock.advance(1s);
  settle();
  EXPECT_GT(latency_top(), searching + 60);
  shot("speakers-still-none-light");
  portal_->set_color_scheme(1);
  settle();
  shot("speakers-still-none-dark");
}

// Forget saved and the two preferences show only while a speaker is remembered, and act.
TEST_F(SpeakersCard, ForgetAndThePreferencesOnlyWithARememberedSpeaker) {
  open(2);
  controller_->speakers.first = {{"uuid:a", "Bedroom", "192.0.2.10", std::nullopt, true}};
  controller_->speakers.second = "uuid:a";
  frames(2);
  EXPECT_FALSE(item_rect("##cards", {"speakers", "Forget saved"}));
  EXPECT_FALSE(item_rect("##cards", {"speakers", "Auto-connect to this speaker when the app launches"}));
  controller_->remembered = "uuid:a";
  frames(2);
  shot("speakers-remembered-light");
  ASSERT_TRUE(click("##cards", {"speakers", "Auto-connect to this speaker when the app launches"}));
  ASSERT_TRUE(click("##cards", {"speakers", "Reconnect automatically if the connection drops"}));
  EXPECT_EQ(controller_->launch_calls, std::vector<bool>{false});
  EXPECT_EQ(controller_->drop_calls, std::vector<bool>{false});
  // The active speaker's row: a click changes nothing.
  const auto active = speaker_row("uuid:a");
  ASSERT_TRUE(active);
  click_at(active->GetCenter().x, active->GetCenter().y);
  EXPECT_TRUE(controller_->selections.empty());
  ASSERT_TRUE(click("##cards", {"speakers", "Forget saved"}));
  EXPECT_EQ(controller_->forgets, 1);
  EXPECT_FALSE(item_rect("##cards", {"speakers", "Forget saved"}));
}

// The keyboard reaches the rows too: a focused row (outlined) connects on Space or Enter.
TEST_F(SpeakersCard, AFocusedRowConnectsOnSpaceOrEnter) {
  open(1);
  controller_->speakers.first = {{"uuid:a", "Bedroom", "192.0.2.10", std::nullopt, false},
                                 {"uuid:b", "Kitchen", "192.0.2.11", std::nullopt, false}};
  frames(2);
  focus("##speaker_rows", {row_of("uuid:a"), "##row"});
  shot("speaker-row-focused-dark");
  key("space");
  EXPECT_EQ(controller_->selections, std::vector<std::string>{"uuid:a"});
  focus("##speaker_rows", {row_of("uuid:b"), "##row"});
  key("Return");
  EXPECT_EQ(controller_->selections, (std::vector<std::string>{"uuid:a", "uuid:b"}));
}

// Speaker ids come from the network (a UPnP UDN is any text): two that end alike after a
// "###", where the toolkit's hashing of a text id starts afresh, still get rows of their own,
// and Enter on the second connects to the second.
TEST_F(SpeakersCard, IdsEndingAlikeAfterThreeHashesKeepRowsOfTheirOwn) {
  open(2);
  controller_->speakers.first = {{"uuid:a###same", "Bedroom", "192.0.2.10", std::nullopt, false},
                                 {"uuid:b###same", "Kitchen", "192.0.2.11", std::nullopt, false}};
  frames(2);
  const auto first = speaker_row("uuid:a###same");
  const auto second = speaker_row("uuid:b###same");
  ASSERT_TRUE(first && second);
  EXPECT_LT(first->Max.y, second->Min.y);
  focus("##speaker_rows", {row_of("uuid:b###same"), "##row"});
  key("Return");
  EXPECT_EQ(controller_->selections, std::vector<std::string>{"uuid:b###same"});
}

// One drag of the slider sends one level, when the drag ends, to the speaker (a fake
// renderer counting its SetVolume calls); a click on the track sends one more.
TEST_F(SpeakersCard, OneVolumeDragSendsOneLevel) {
  std::atomic<int> set_volumes{0};
  test::RendererSession kitchen("127.0.0.61", [&](const std::string& request) {
    if (request.find("#SetVolume\"") != std::string::npos) ++set_volumes;
  });
  ASSERT_TRUE(kitchen.selected);
  auto& app = kitchen.app;
  // The guide and the donation banner would push the slider out of sight.
  app->dismiss_onboarding();
  app->snooze_donation_prompt(30);
  open(2, nullptr, app_controller(app));
  frames(2);
  const auto slider = item_rect("##cards", {"speakers", "##volume"});
  ASSERT_TRUE(slider);
  shot("volume-unknown-light");
  const int y = static_cast<int>(slider->GetCenter().y);
  const int left = static_cast<int>(slider->Min.x) + 20;
  x_.x_tool({"xdotool", "mousemove", std::to_string(left), std::to_string(y), "mousedown", "1"});
  settle(100ms);
  for (int step = 1; step <= 8; ++step) {
    x_.x_tool({"xdotool", "mousemove", std::to_string(left + step * 30), std::to_string(y)});
    settle(60ms);
  }
  EXPECT_EQ(set_volumes.load(), 0);  // nothing while the drag goes on
  x_.x_tool({"xdotool", "mouseup", "1"});
  settle(600ms);
  EXPECT_EQ(set_volumes.load(), 1);
  const auto level = app->volume_sync->speaker_level();
  ASSERT_TRUE(level);
  EXPECT_GT(*level, 30u);
  shot("volume-dragged-light");
  click_at(slider->Max.x - 10, slider->GetCenter().y);
  settle(400ms);
  EXPECT_EQ(set_volumes.load(), 2);
  EXPECT_GT(*app->volume_sync->speaker_level(), 90u);
}

// A receiver that pairs only with a PIN (hap-nodejs behind its adapter, which answers
// transient pairing with 470), on loopback, through the real controller; skipped when
// scripts/setup has not installed it.
class SpeakersCardPinReceiver : public SpeakersCard {
 protected:
  void SetUp() override {
    if (!corvane::test::HapAccessory::installed()) GTEST_SKIP() << "hap-nodejs is not installed (scripts/setup installs it)";
    // Before any thread of the controller logs.
    log_.emplace();
  }
  void TearDown() override {
    if (app_) {
      EXPECT_TRUE(corvane::test::shut_down(*app_));
    }
    SpeakersCard::TearDown();
    app_.reset();
    log_.reset();
  }

  std::optional<corvane::test::LogCapture> log_;
  std::optional<corvane::test::PinReceivers> receivers_;
  std::shared_ptr<App> app_;
};

// Clicking its row asks for the PIN once the receiver shows it; the PIN typed into the
// prompt pairs, and the pairing is stored for that speaker.
TEST_F(SpeakersCardPinReceiver, ClickingItsRowOpensThePinPromptAndTheTypedPinPairs) {
  const std::string den = "airplay:4C4142484150";
  receivers_.emplace(env_.home());
  auto& accessory = receivers_->accessory;
  ASSERT_TRUE(accessory.ready()) << accessory.output();
  receivers_->announce("Hap Den", "4C:41:42:48:41:50");
  app_ = receivers_->controller();
  open(2, nullptr, app_controller(app_));
  frames(2);
  const auto row = speaker_row(den);
  ASSERT_TRUE(row);
  click_at(row->GetCenter().x, row->GetCenter().y);
  ASSERT_TRUE(frames_until([&] { return gui_->pin_prompt().has_value(); }, 20s)) << accessory.output() << log_->text();
  EXPECT_EQ(gui_->pin_prompt()->speaker_id, den);
  shot("pin-prompt-hap-den-light");
  const std::string drawn = drawn_text("##text_prompt");
  EXPECT_TRUE(drawn.starts_with("Pair with Hap Den\n")) << drawn;

  type(std::string(corvane::test::kHapPin));
  key("Return");
  const std::string paired = "INFO  corvane::app] AirPlay 2: paired Hap Den \u2014 connecting";
  ASSERT_TRUE(frames_until([&] { return log_->count(paired) == 1; }, 30s)) << accessory.output() << log_->text();
  EXPECT_FALSE(gui_->pin_prompt());
  const UserConfig saved = UserConfig::load_from(env_.config_file());
  ASSERT_EQ(saved.airplay_pairings.count(den), 1u);
  EXPECT_EQ(saved.airplay_pairings.at(den).accessory_id, accessory.id());
  EXPECT_EQ(saved.airplay_pairings.at(den).accessory_ltpk_hex, accessory.ltpk_hex());
}

}  // namespace
}  // namespace corvane::gui
