// The PIN pairing flow through the controller against an independent accessory that pairs
// only with a PIN (hap-nodejs behind its RTSP adapter, which answers transient pair-setup
// with 470), on loopback: the window's selection asks the receiver for its PIN and shows
// the prompt only once it has answered; the typed PIN pairs, the pairing and the controller
// identity are stored, and the speaker is selected again with pair-verify, which the
// accessory accepts; and the other ends of the wait (a wrong PIN, a cancel, the time
// running out, the pairing cleared). Skipped when scripts/setup has not installed it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/app.hpp"
#include "support/eventually.hpp"
#include "support/hap_accessory.hpp"
#include "support/log_capture.hpp"
#include "support/private_env.hpp"
#include "support/step_clock.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// hap-nodejs takes the PIN in its written form with the dashes.
constexpr std::string_view kPin = "031-45-154";
const std::string kDen = "airplay:4C4142484150";
const std::string kLoft = "airplay:4C4142484151";
const std::string kNeedsPairing = "Hap Den needs one-time pairing — enter the PIN shown on its screen.";

class AppPinPairing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::HapAccessory::installed()) GTEST_SKIP() << "hap-nodejs is not installed (scripts/setup installs it)";
    // Time passes only when the controller sleeps or the test moves it on.
    clock_.release();
    // For the whole test, before any thread of the controller logs.
    log_.emplace(log::Level::Trace);
  }
  void TearDown() override {
    if (app_) {
      app_->shutdown.store(true);
      EXPECT_TRUE(app_->wait_for_service_threads(10s));
      app_->wait_for_session_stops(10s);
      app_->wait_for_endpoint_rename(10s);
    }
    app_.reset();
    log_.reset();
  }

  // The accessory (a fresh one: it takes one pair-setup), announced as an AirPlay 2
  // receiver under these names, and a controller that finds them.
  void start(std::chrono::milliseconds pin_start_hold = 0ms) {
    accessory_.emplace(env_.home(), kPin, pin_start_hold);
    ASSERT_TRUE(accessory_->ready()) << accessory_->output();
    announce("Hap Den", "4C:41:42:48:41:50");
    announce("Hap Loft", "4C:41:42:48:41:51");
    AppConfig config;
    config.advertise_ip = "127.0.0.1";
    config.bind = {boost::asio::ip::make_address("127.0.0.1"), 0};
    app_ = App::create(config, std::make_shared<RendererList>(), discovery_, clock_);
  }
  void announce(const std::string& name, const std::string& device_id) {
    const std::uint64_t features = airplay::kFeatureAudio | airplay::kFeatureBit48;
    discovery_->upsert(airplay::kAirplayServiceType,
                       {name + "._airplay._tcp.local.", accessory_->port(), {boost::asio::ip::make_address("127.0.0.1")},
                        {{"deviceid", device_id},
                         {"features", fmt::format("{:#x},{:#x}", features & 0xFFFFFFFF, features >> 32)},
                         {"model", "Speaker1,1"}}});
  }
  // The window's click, up to the prompt.
  void select_and_await_prompt() {
    app_->select_async(kDen, true);
    ASSERT_TRUE(eventually([&] { return app_->pending_pairing().has_value(); }, 15s)) << accessory_->output();
  }
  bool pairing_over() { return !app_->with_pending_pairing([](auto& p) { return p.has_value(); }) && !app_->connecting_to(); }

  test::PrivateEnv env_;
  testing::StepClock clock_;
  std::shared_ptr<airplay::AirplayDiscovery> discovery_ = airplay::AirplayDiscovery::create();
  std::optional<test::HapAccessory> accessory_;
  std::optional<test::LogCapture> log_;
  std::shared_ptr<App> app_;
};

TEST_F(AppPinPairing, TheWindowsSelectionPairsWithThePinAndConnectsWithPairVerify) {
  auto& log = *log_;
  start(1500ms);
  app_->select_async(kDen, true);
  // Until the receiver has answered /pair-pin-start there is no prompt, and no PIN is taken.
  ASSERT_TRUE(accessory_->printed("PIN START", 15s)) << accessory_->output();
  EXPECT_FALSE(app_->pending_pairing());
  EXPECT_FALSE(app_->submit_pairing_pin(kPin));
  ASSERT_TRUE(eventually([&] { return app_->pending_pairing().has_value(); }, 10s));
  EXPECT_EQ(app_->pending_pairing(), (PairingPrompt{kDen, "Hap Den"}));
  EXPECT_EQ(app_->status_message(), "Couldn't connect to speaker: " + kNeedsPairing);

  // While the prompt is up: the speaker cannot be selected, and a second receiver that
  // wants a PIN starts no second pairing.
  EXPECT_EQ(app_->select(kDen, true).error(), "Pairing with Hap Den is in progress — enter the PIN shown on its screen.");
  EXPECT_EQ(app_->select(kLoft, true).error(), "Hap Loft needs one-time pairing — enter the PIN shown on its screen.");
  EXPECT_EQ(log.count("DEBUG corvane::app] PIN pairing already in progress for Hap Den; ignoring request for Hap Loft"),
            1)
      << log.text();

  EXPECT_TRUE(app_->submit_pairing_pin(fmt::format(" {}\t", kPin)));
  EXPECT_FALSE(app_->submit_pairing_pin(kPin));
  EXPECT_FALSE(app_->pending_pairing());
  ASSERT_TRUE(accessory_->printed("VERIFIED", 20s)) << accessory_->output() << log.text();
  EXPECT_EQ(log.count("INFO  corvane::app] AirPlay 2: paired Hap Den — connecting"), 1);
  EXPECT_EQ(log.count("AirPlay 2: verifying stored pairing with Hap Den"), 1);

  const UserConfig saved = UserConfig::load_from(env_.config_file());
  ASSERT_EQ(saved.airplay_pairings.count(kDen), 1u);
  const PairingCredentials& pairing = saved.airplay_pairings.at(kDen);
  EXPECT_EQ(pairing.accessory_id, accessory_->id());
  EXPECT_EQ(pairing.accessory_ltpk_hex, accessory_->ltpk_hex());
  EXPECT_EQ(saved.airplay_controller_id, pairing.controller_id);
  EXPECT_EQ(saved.airplay_controller_seed_hex, pairing.controller_seed_hex);
  EXPECT_EQ(app_->controller_identity().controller_id, pairing.controller_id);  // made once

  // The accessory pairs but does not stream: the new selection ends after pair-verify.
  ASSERT_TRUE(eventually([&] { return pairing_over() && !app_->has_session(); }, 20s));
  ASSERT_TRUE(app_->status_message());
  EXPECT_TRUE(app_->status_message()->starts_with("Couldn't connect to speaker: AirPlay 2: ")) << *app_->status_message();
  EXPECT_EQ(saved.airplay_pairings.count(kDen), 1u);
  // Neither the PIN nor the seed reaches the log.
  EXPECT_EQ(log.text().find(kPin), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find(pairing.controller_seed_hex), std::string::npos);
}

// The other ends of the wait for the PIN, each with no pairing stored afterwards.
struct WaitEnd {
  const char* what;
  std::function<void(App&, testing::StepClock&)> act;
  std::optional<std::string> status;  // how the status line starts afterwards; none: as it was
  const char* logged;                 // the line that says the flow has ended
};

void PrintTo(const WaitEnd& end, std::ostream* out) { *out << end.what; }

class AppPinPairingEnds : public AppPinPairing, public ::testing::WithParamInterface<WaitEnd> {};

TEST_P(AppPinPairingEnds, WithoutAPairing) {
  const WaitEnd& end = GetParam();
  auto& log = *log_;
  start();
  select_and_await_prompt();
  const int warnings = log.count("WARN ");
  end.act(*app_, clock_);
  ASSERT_TRUE(eventually([&] { return pairing_over() && log.count(end.logged) == 1; }, 20s)) << log.text();
  if (end.status) {
    ASSERT_TRUE(app_->status_message());
    EXPECT_TRUE(app_->status_message()->starts_with(*end.status)) << *app_->status_message();
  } else {
    EXPECT_EQ(app_->status_message(), "Couldn't connect to speaker: " + kNeedsPairing);
    EXPECT_EQ(log.count("WARN "), warnings) << log.text();
  }
  EXPECT_FALSE(app_->pending_pairing());
  EXPECT_EQ(UserConfig::load_from(env_.config_file()).airplay_pairings.count(kDen), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppPinPairingEnds,
    ::testing::Values(
        WaitEnd{"WrongPin", [](App& app, testing::StepClock&) { EXPECT_TRUE(app.submit_pairing_pin("111-11-111")); },
                "Pairing Hap Den failed: PIN pair-setup M4→M5 (wrong PIN?): ", "(check the PIN and try again)"},
        WaitEnd{"Cancelled", [](App& app, testing::StepClock&) { EXPECT_TRUE(app.submit_pairing_pin(std::nullopt)); },
                std::nullopt, "INFO  corvane::app] PIN pairing for Hap Den cancelled by user"},
        WaitEnd{"NoPinInTime", [](App&, testing::StepClock& clock) { clock.advance(kPinWait + 1s); },
                "PIN entry for Hap Den timed out — select it again to retry.", "timed out"},
        WaitEnd{"PairingCleared", [](App& app, testing::StepClock&) { app.clear_pending_pairing(); },
                "PIN entry for Hap Den timed out — select it again to retry.", "timed out"}),
    [](const ::testing::TestParamInfo<WaitEnd>& param) { return std::string(param.param.what); });

}  // namespace
}  // namespace corvane
