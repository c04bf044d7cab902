// The privacy gate: who may fetch the stream, registrations, snapshots and the refusal
// reports, with a clock the test moves.
#include "http/stream_gate.hpp"

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Checks which client addresses the gate admits and how often it asks for a refusal to be
// reported. Loopback, the gate's own address and addresses held by live registrations pass when
// privacy is on; when it is off, outside addresses pass too. A registration is an object whose
// lifetime keeps its addresses admitted, so the tests hold it in a variable and drop it on
// purpose. Snapshots carry the same rule as plain data and must agree with the gate they were
// taken from. Addresses are compared in canonical form, so an IPv4 address mapped into IPv6 counts
// as the IPv4 one.
IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

std::vector<IpAddress> ips(std::initializer_list<const char*> texts) {
  std::vector<IpAddress> out;
  for (const char* text : texts) out.push_back(ip(text));
  return out;
}

TEST(StreamGate, PrivacyOffAdmitsEveryone) {
  auto gate = StreamGate::create(false, ip("192.0.2.10"));
  EXPECT_TRUE(gate->is_allowed(ip("203.0.113.5")));
  EXPECT_TRUE(gate->is_allowed(ip("2001:db8::5")));
  const GateSnapshot snapshot = gate->snapshot();
  EXPECT_FALSE(snapshot.privacy);
  EXPECT_TRUE(snapshot.allows(ip("203.0.113.5")));
}

TEST(StreamGate, PrivacyOnAdmitsLoopbackAndOwnAddressOnly) {
  auto gate = StreamGate::create(true, ip("::ffff:192.0.2.10"));  // stored canonical
  const GateSnapshot snapshot = gate->snapshot();
  EXPECT_EQ(snapshot.own_ips, ips({"192.0.2.10"}));
  struct Case {
    const char* peer;
    bool allowed;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"127.8.8.8", true}, Case{"::1", true},
                        Case{"::ffff:127.0.0.1", true}, Case{"192.0.2.10", true}, Case{"::ffff:192.0.2.10", true},
                        Case{"192.0.2.20", false}, Case{"::ffff:192.0.2.20", false}, Case{"::2", false},
                        Case{"128.0.0.1", false}}) {
    EXPECT_EQ(gate->is_allowed(ip(c.peer)), c.allowed) << c.peer;
    EXPECT_EQ(snapshot.allows(ip(c.peer)), c.allowed) << c.peer;
  }
  // Without an own address only loopback passes.
  auto bare = StreamGate::create(true, std::nullopt);
  EXPECT_TRUE(bare->is_allowed(ip("127.0.0.1")));
  EXPECT_FALSE(bare->is_allowed(ip("192.0.2.10")));
}

TEST(StreamGate, RegistrationsAreCanonicalSortedAndWithdrawnOnDrop) {
  auto gate = StreamGate::create(true, std::nullopt);
  auto first = std::make_optional(
      gate->register_addresses(ips({"2001:db8::2", "::ffff:198.51.100.7", "198.51.100.7", "192.0.2.30", "2001:db8::1"})));
  EXPECT_EQ(first->id(), 1u);
  EXPECT_EQ(first->addresses(), ips({"192.0.2.30", "198.51.100.7", "2001:db8::1", "2001:db8::2"}));
  GateRegistration second = gate->register_addresses(ips({"198.51.100.7", "203.0.113.9"}));
  EXPECT_EQ(second.id(), 2u);

  EXPECT_TRUE(gate->is_allowed(ip("198.51.100.7")));
  EXPECT_TRUE(gate->is_allowed(ip("::ffff:192.0.2.30")));
  // Listed once per registration, in id order.
  EXPECT_EQ(gate->snapshot().registered_ips,
            ips({"192.0.2.30", "198.51.100.7", "2001:db8::1", "2001:db8::2", "198.51.100.7", "203.0.113.9"}));

  first.reset();
  EXPECT_FALSE(gate->is_allowed(ip("192.0.2.30")));
  EXPECT_TRUE(gate->is_allowed(ip("198.51.100.7")));  // the second registration holds it too
  {
    // Moving hands over the duty to withdraw: the addresses stay admitted while the new owner
    // lives and go when this block ends.
    GateRegistration moved = std::move(second);
    EXPECT_TRUE(gate->is_allowed(ip("203.0.113.9")));
  }
  EXPECT_FALSE(gate->is_allowed(ip("198.51.100.7")));
  EXPECT_TRUE(gate->snapshot().registered_ips.empty());
  // Ids are never reused.
  EXPECT_EQ(gate->register_addresses({}).id(), 3u);
}

TEST(StreamGate, Ipv4AndIpv6NeverMatchEachOther) {
  auto gate = StreamGate::create(true, std::nullopt);
  GateRegistration speaker = gate->register_addresses(ips({"192.0.2.40"}));
  EXPECT_FALSE(gate->is_allowed(ip("2001:db8::40")));
  // This form lacks the ffff group, so it is not a mapped address and stays IPv6 although it is
  // written with the same four numbers.
  EXPECT_FALSE(gate->is_allowed(ip("::192.0.2.40")));
  EXPECT_TRUE(gate->is_allowed(ip("::ffff:192.0.2.40")));
}

TEST(StreamGate, TurningPrivacyOnShowsInTheNextSnapshot) {
  auto gate = StreamGate::create(false, std::nullopt);
  gate->set_privacy(true);
  const GateSnapshot snapshot = gate->snapshot();
  EXPECT_TRUE(snapshot.privacy);
  EXPECT_TRUE(snapshot.registered_ips.empty());
  // The same kind of outside address passed while privacy was off; with no registration, loopback
  // is what remains.
  EXPECT_FALSE(snapshot.allows(ip("192.0.2.1")));
  EXPECT_TRUE(snapshot.allows(ip("127.0.0.1")));
}

TEST(StreamGate, RefusalsAreReportedOncePerMinuteAndForgottenAfterTenMinutes) {
  testing::FakeClock clock;
  auto gate = StreamGate::create(true, std::nullopt, clock);
  const IpAddress peer = ip("192.0.2.50");
  const Clock::Instant start = clock.now();
  // Moves the clock to t seconds after the start by advancing the difference: from 30 s, at(61s)
  // advances 31 s. Calls therefore go in rising order of time.
  auto at = [&](std::chrono::seconds t) {
    clock.advance(start + t - clock.now());
    return gate->should_notify_refusal(peer);
  };
  EXPECT_TRUE(at(0s));
  EXPECT_FALSE(at(30s));
  // The minute counts from the last report at 0 s, so the unreported refusal at 30 s does not
  // restart it. At 100 s just 39 s have passed since this report, hence the false that follows.
  EXPECT_TRUE(at(61s));
  EXPECT_FALSE(at(100s));
  // The mapped form is the same client.
  EXPECT_FALSE(gate->should_notify_refusal(ip("::ffff:192.0.2.50")));
  // Each client has its own minute, so a report for one does not silence another.
  EXPECT_TRUE(gate->should_notify_refusal(ip("192.0.2.51")));

  // Reported at 61 s, then silent until 700 s: its entry is purged, so it is reported again.
  testing::FakeClock later;
  auto fresh = StreamGate::create(true, std::nullopt, later);
  EXPECT_TRUE(fresh->should_notify_refusal(peer));
  later.advance(599s);
  // A different client asks at 599 s, so the gate is used again before the first client's entry is
  // ten minutes old.
  EXPECT_TRUE(fresh->should_notify_refusal(ip("192.0.2.99")));
  later.advance(101s);  // 700 s after the first report
  EXPECT_TRUE(fresh->should_notify_refusal(peer));
  // The renewed report starts a new minute, so asking again at the same instant gives false.
  EXPECT_FALSE(fresh->should_notify_refusal(peer));
}

}  // namespace
}  // namespace corvane
