// Transient pair-setup against the lab's real AirPlay 2 receiver, then requests over the
// sealed channel: GET /info is answered through the read key in more than one frame (its
// property list is over 1024 bytes) and the counters advance frame by frame.
#include <gtest/gtest.h>

#include "airplay/ap2/ap2_rtsp.hpp"
#include "airplay/ap2/bplist.hpp"
#include "lab/lab_support.hpp"

namespace corvane::ap2 {
namespace {

using namespace std::chrono_literals;
using corvane::test::lab_env;

std::unique_ptr<Ap2RtspConnection> connect_to_lab() {
  const auto port = test::lab_ap2_port();
  auto connection = Ap2RtspConnection::connect(boost::asio::ip::make_address(lab_env("LAB_AP2_IP")), port,
                                               boost::asio::ip::make_address(lab_env("LAB_PROG_IP")), 5s);
  if (!connection) throw std::runtime_error(connection.error().chain());
  return std::move(*connection);
}

TEST(AirPlay2Lab, TransientPairingThenSealedRequests) {
  REQUIRE_LAB();
  if (lab_env("LAB_AP2_IP").empty()) GTEST_SKIP() << "no AirPlay 2 receiver in this lab";
  if (!lab_env("LAB_AP2_PIN").empty()) GTEST_SKIP() << "the receiver takes a PIN of its own";
  auto connection = connect_to_lab();
  auto paired = connection->pair_setup_transient();
  ASSERT_TRUE(paired) << paired.error().chain();
  ASSERT_TRUE(std::holds_alternative<TransientPaired>(*paired));
  ASSERT_TRUE(connection->encrypted());

  auto info = connection->request("GET", "/info", {}, std::nullopt, {});
  ASSERT_TRUE(info) << info.error().chain();
  EXPECT_EQ(info->status, 200) << body_summary(info->body);
  EXPECT_EQ(connection->keys().write_key->counter, 1u);
  ASSERT_GT(info->body.size(), 1024u);
  // Head and body over 1024 bytes: at least two frames opened.
  EXPECT_GE(connection->keys().read_key->counter, 2u);
  auto plist = read_binary_plist(info->body);
  ASSERT_TRUE(plist) << plist.error().chain();
  ASSERT_NE(plist->find("features"), nullptr) << plist_debug_string(*plist);

  // A second request keeps both counters in step with the receiver's.
  const std::uint64_t read_before = connection->keys().read_key->counter;
  auto again = connection->request("GET", "/info", {}, std::nullopt, {});
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(connection->keys().write_key->counter, 2u);
  EXPECT_GT(connection->keys().read_key->counter, read_before);
}

}  // namespace
}  // namespace corvane::ap2
