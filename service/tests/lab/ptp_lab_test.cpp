// Our PTP grandmaster against the lab's AirPlay 2 receiver's PTP follower (nqptp on
// cv-ap2). nqptp follows only the clocks that its AirPlay 2 receiver names for a session;
// the receiver does that when a sender's timing SETUP arrives, with the control message
// "<interface> T <sender's address>" on nqptp's local control port 9000. The test sends that
// message itself, inside cv-ap2, in place of a whole AirPlay 2 session.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "airplay/ap2/ap2_ptp.hpp"
#include "lab/lab_support.hpp"
#include "support/process.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Sends one control message to nqptp from inside cv-ap2 (its control port is local there).
bool tell_nqptp(const std::string& message) {
  const std::string send = fmt::format("printf '%s\\0' '{}' > /dev/udp/127.0.0.1/9000", message);
  const auto done = test::run("/bin/bash", {CORVANE_LAB_SCRIPT, "exec", "--ns", "cv-ap2", "bash", "-c", send},
                              {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LAB_DIR", test::lab_env("LAB_DIR")}},
                              20s);
  return done.code == 0;
}

TEST(PtpLab, NqptpFollowsOurGrandmaster) {
  REQUIRE_LAB();
  if (test::lab_env("LAB_AP2_IP").empty()) GTEST_SKIP() << "the lab has no AirPlay 2 receiver";
  const std::string log_path = test::lab_path("log/nqptp-cv-ap2.log");
  const auto log_start = test::file_size(log_path);
  const auto receiver = boost::asio::ip::make_address(test::lab_env("LAB_AP2_IP"));
  const auto local = boost::asio::ip::make_address(test::lab_env("LAB_PROG_IP"));

  ASSERT_TRUE(tell_nqptp("/nqptp T " + local.to_string()));
  auto master = ap2::PtpMaster::start(receiver, local, test::lab_env("LAB_AP2_NAME"));
  ASSERT_TRUE(master) << fmt::format("{:#}", master.error());
  // nqptp writes its clock identities in plain lower-case hex.
  const std::string followed = fmt::format("grandmaster is {:x}.", master->clock()->clock_id);
  std::string seen;
  for (int i = 0; i < 150 && seen.find(followed) == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    seen = test::read_from(log_path, log_start);
  }
  master->stop();
  EXPECT_TRUE(tell_nqptp("/nqptp T"));  // nqptp monitors no clock again
  EXPECT_NE(seen.find(followed), std::string::npos) << seen;
}

}  // namespace
}  // namespace corvane
