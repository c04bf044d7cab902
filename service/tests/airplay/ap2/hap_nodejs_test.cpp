// PIN pair-setup and pair-verify against an independent accessory: a HomeKit accessory
// server from the npm registry (hap-nodejs), behind the small RTSP adapter in
// tests/peers/hap_accessory, on loopback. Skipped when scripts/setup has not installed it.
#include <gtest/gtest.h>

#include "airplay/ap2/ap2_rtsp.hpp"
#include "airplay/ap2/hap_pairing.hpp"
#include "support/hap_accessory.hpp"

namespace corvane::ap2 {
namespace {

using namespace std::chrono_literals;

// hap-nodejs takes the PIN in its written form with the dashes, and so does its SRP.
constexpr std::string_view kPin = "031-45-154";

class HapNodejs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::HapAccessory::installed()) GTEST_SKIP() << "hap-nodejs is not installed (scripts/setup installs it)";
    accessory_ = std::make_unique<test::HapAccessory>(home_, kPin);
    ASSERT_TRUE(accessory_->ready()) << accessory_->output();
  }

  std::unique_ptr<Ap2RtspConnection> connect(std::chrono::milliseconds timeout = 5s) {
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    auto connection = Ap2RtspConnection::connect(loopback, accessory_->port(), loopback, timeout);
    if (!connection) throw std::runtime_error(connection.error().chain());
    return std::move(*connection);
  }

  test::TempHome home_;
  std::unique_ptr<test::HapAccessory> accessory_;
};

TEST_F(HapNodejs, PinPairSetupThenPairVerify) {
  const auto identity = new_controller_identity();
  auto credentials = connect()->pair_setup_pin(kPin, identity.controller_id, identity.controller_seed_hex);
  ASSERT_TRUE(credentials) << credentials.error().chain();
  EXPECT_EQ(credentials->accessory_id, accessory_->id());
  EXPECT_EQ(credentials->accessory_ltpk_hex, accessory_->ltpk_hex());

  // An accessory takes one pair-setup (protocol fact: later controllers are added by an
  // admin), so the rounds are pair-verifies, each with a fresh ephemeral key.
  for (int round = 0; round < 3; ++round) {
    // The accessory's channel speaks HTTP once sealed, so the sealed TEARDOWN at the end
    // goes unanswered: a short time-out keeps that wait short.
    auto connection = connect(300ms);
    auto shared = connection->pair_verify(*credentials);
    ASSERT_TRUE(shared) << shared.error().error.chain();
    EXPECT_TRUE(connection->encrypted());
  }
  auto again = connect()->pair_setup_pin(kPin, identity.controller_id, identity.controller_seed_hex);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(), "PIN pair-setup M2→M3: pairing: device returned error 6 (unavailable)");
}

TEST_F(HapNodejs, WrongPinAndUnknownController) {
  const auto identity = new_controller_identity();
  auto wrong = connect()->pair_setup_pin("111-11-111", identity.controller_id, identity.controller_seed_hex);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().chain().starts_with("PIN pair-setup M4→M5 (wrong PIN?): ")) << wrong.error().chain();

  // A controller the accessory never paired: it signs M2 with its key, then refuses M3.
  const PairingCredentials stranger{identity.controller_id, identity.controller_seed_hex, accessory_->id(),
                                    accessory_->ltpk_hex()};
  auto verified = connect()->pair_verify(stranger);
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().rejected);
  EXPECT_TRUE(verified.error().error.chain().starts_with("pair-verify M4: ")) << verified.error().error.chain();
}

}  // namespace
}  // namespace corvane::ap2
