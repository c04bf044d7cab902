// Debian's linuxptp as a real PTP slave of our grandmaster (root only; the namespaces and
// the veth pair are the test's own).
#include <gtest/gtest.h>

#include <chrono>

#include "support/ptp4l_peer.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(PtpLinuxptpSlow, Ptp4lFollowsOurGrandmasterAndGetsItsDelayReqAnswered) {
  test::Ptp4lPeer peer(CORVANE_PROBE_DIR "/ptp_master_probe");
  if (!peer.skip_reason().empty()) GTEST_SKIP() << peer.skip_reason();
  peer.start(20);
  const auto clock_id = peer.clock_id(5s);
  ASSERT_TRUE(clock_id) << peer.master().err();
  const auto started = std::chrono::steady_clock::now();
  // ptp4l takes two Announces (a second apart) to qualify a foreign master.
  EXPECT_TRUE(peer.ptp4l().wait_for_stdout("selected best master clock " + test::ptp4l_clock_identity(*clock_id), 10s))
      << peer.ptp4l().out();
  EXPECT_TRUE(peer.ptp4l().wait_for_stdout("LISTENING to UNCALIBRATED on RS_SLAVE", 5s)) << peer.ptp4l().out();
  // A path delay is measured only from a Delay_Req we answered.
  EXPECT_TRUE(peer.master().wait_for_stderr("AirPlay 2 PTP: receiver 10.99.0.2 is exchanging Delay_Req", 10s))
      << peer.master().err();
  while (test::ptp4l_offsets(peer.ptp4l().out()).empty() && std::chrono::steady_clock::now() - started < 10s) {
    peer.ptp4l().wait_for_stdout("\x01", 200ms);  // reads on (a text ptp4l never prints)
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(test::ptp4l_offsets(peer.ptp4l().out()).empty()) << peer.ptp4l().out();
}

}  // namespace
}  // namespace corvane
