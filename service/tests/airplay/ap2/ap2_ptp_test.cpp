/*
 * Checks the PTP side of an AirPlay 2 sender in three layers, each using less made-up input than
 * the last. The clock rules are tried on plain numbers. The inbox is then fed datagrams with
 * invented arrival times and judged by the shared clock it updates, the replies it returns and its
 * counters. Last, a running master talks over loopback to a scripted receiver, and the tests read
 * its packets, its clock and its log. The loopback tests bind the fake receiver before they start
 * the master, so the first round is already waiting in its sockets.
 */
#include "airplay/ap2/ap2_ptp.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "airplay/ap2/tlv8.hpp"
#include "base/socket.hpp"
#include "support/log_capture.hpp"
#include "support/udp_flood.hpp"

namespace corvane::ap2 {
namespace {

using namespace std::chrono_literals;

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

// The default identity 0x42 differs from the receiver identities used below, so the clock_id in a
// timeline shows whose clock was chosen.
std::shared_ptr<airplay::PtpClock> test_clock(std::uint64_t clock_id = 0x42) {
  auto clock = std::make_shared<airplay::PtpClock>();
  clock->clock_id = clock_id;
  return clock;
}

// A Follow_Up from the receiver whose preciseOriginTimestamp is `origin_ns`.
Bytes follow_up(std::uint16_t seq, std::uint64_t origin_ns) { return build_ptp_follow_up(0x77, seq, origin_ns); }
// The sequence number stays 0, so repeated announcements differ in nothing but the identity they
// carry.
Bytes announce(std::uint64_t grandmaster) { return build_ptp_announce(grandmaster, 0); }

// ---------------------------------------------------------------------------------------
// The clock's shared rules.

TEST(PtpClock, TimelineIsTheReceiversOnlyWhenLockedKnownAndNotNegative) {
  // The cases are all read at local time 1000. Offset 500 gives 1500 on the receiver's timeline,
  // and −1000 gives exactly 0, which still counts as valid.
  struct Case {
    bool locked;
    std::uint64_t receiver;
    std::int64_t offset;
    airplay::PtpClock::Timeline expected;
  };
  const Case cases[] = {
      {true, 0x1234, 500, {0x1234, 1500}},
      {true, 0x1234, -1000, {0x1234, 0}},
      {true, 0x1234, -1005, {0x42, 1000}},  // now + offset = −5: ours
      {false, 0x1234, 500, {0x42, 1000}},
      {true, 0, 500, {0x42, 1000}},  // locked seen before the receiver's identity
      {true, 0x1234, INT64_MIN, {0x42, 1000}},
  };
  // A fresh clock per case keeps one case's lock or identity from leaking into the next. The
  // offset labels a failure.
  for (const auto& c : cases) {
    auto clock = test_clock();
    clock->locked = c.locked;
    clock->receiver_clock_id = c.receiver;
    clock->offset_ns = c.offset;
    EXPECT_EQ(clock->timeline_at(1000), c.expected) << c.offset;
  }
  // A late reading plus an offset does not wrap round to a small time.
  auto clock = test_clock();
  // In 64 bits, UINT64_MAX − 1 + 5 would wrap to 3. The expected answer is our own identity with
  // the reading unchanged.
  clock->locked = true;
  clock->receiver_clock_id = 0x1234;
  clock->offset_ns = 5;
  EXPECT_EQ(clock->timeline_at(UINT64_MAX - 1), (airplay::PtpClock::Timeline{0x42, UINT64_MAX - 1}));
}

TEST(PtpClock, NowNeverGoesBelowZero) {
  auto clock = test_clock();
  // An epoch in the future makes the elapsed time negative. As an unsigned number that would be
  // enormous, so the result is held at 0.
  clock->epoch = std::chrono::steady_clock::now() + 1h;
  EXPECT_EQ(clock->now_ns(), 0u);
  // A lower bound is all that can be checked, since real time passes between setting the epoch and
  // reading the clock.
  clock->epoch = std::chrono::steady_clock::now() - 2s;
  EXPECT_GE(clock->now_ns(), 2'000'000'000u);
}

TEST(PtpClock, SmoothingTakesSevenEighthsOfTheOldOffset) {
  EXPECT_EQ(smooth_ptp_offset(false, 0, 1'000'000), 1'000'000);
  EXPECT_EQ(smooth_ptp_offset(true, 1'000'000, 2'000'000), 1'125'000);
  EXPECT_EQ(smooth_ptp_offset(true, -15, 0), -7);  // 7 × (−15 / 8) = 7 × −1
  // The extremes stay in range.
  EXPECT_EQ(smooth_ptp_offset(true, INT64_MAX, INT64_MAX), INT64_MAX - 7);
  // Dividing by 8 before multiplying keeps the sum in range. INT64_MAX leaves a remainder of 7,
  // which is lost, while INT64_MIN divides evenly and comes back exactly.
  EXPECT_EQ(smooth_ptp_offset(true, INT64_MIN, INT64_MIN), INT64_MIN);
}

// ---------------------------------------------------------------------------------------
// What the master makes of the receiver's datagrams, on bytes.

class PtpInboxTest : public ::testing::Test {
 protected:
  // Returns the reply the inbox wants sent, if there is one. The default source port is 319 even
  // for datagrams fed to 320, so these tests also show that the source port plays no part in
  // accepting a message.
  std::optional<Bytes> feed(const Bytes& datagram, std::uint16_t port, std::uint64_t arrival_ns,
                            SocketAddress from = {ip("10.0.0.2"), 319}) {
    return inbox.handle(datagram, from, port, arrival_ns);
  }
  // The receiver's Sync arriving at `arrival_ns`, then its Follow_Up.
  void pair(std::uint16_t seq, std::uint64_t arrival_ns, std::uint64_t origin_ns) {
    // The offset is the Follow_Up's origin time minus the arrival of the Sync. The extra 100 ns on
    // the Follow_Up's own arrival must therefore not show up in any expected offset.
    feed(build_ptp_sync(0x77, seq, 0), 319, arrival_ns);
    feed(follow_up(seq, origin_ns), 320, arrival_ns + 100);
  }

  // Must stay above inbox: members are initialised in declaration order, and the inbox is built
  // from this clock. Both share the one object, which is how the tests see what a datagram
  // changed.
  std::shared_ptr<airplay::PtpClock> clock = test_clock();
  PtpInbox inbox{clock, ip("10.0.0.2")};
};

TEST_F(PtpInboxTest, FollowUpsLockOnlyWithTheirOwnSyncAndThenSmooth) {
  test::LogCapture log;
  // Sequence 7 arrives at 10,000,000 and its Follow_Up says 11,000,000, which makes the first
  // offset 1,000,000. The Follow_Up numbered 8 in between must neither lock nor discard this Sync.
  feed(build_ptp_sync(0x77, 7, 0), 319, 10'000'000);
  feed(follow_up(8, 11'000'000), 320, 10'000'100);
  EXPECT_FALSE(clock->locked.load());
  feed(follow_up(7, 11'000'000), 320, 10'000'200);  // the Sync of 7 is still pending
  EXPECT_TRUE(clock->locked.load());
  EXPECT_EQ(clock->offset_ns.load(), 1'000'000);
  // The new sample is 22,000,000 − 20,000,000 = 2,000,000. Smoothed with the old 1,000,000 it
  // gives 1,125,000.
  pair(9, 20'000'000, 22'000'000);
  EXPECT_EQ(clock->offset_ns.load(), 1'125'000);
  // The pending Sync was used up: a repeated Follow_Up changes nothing.
  feed(follow_up(9, 90'000'000), 320, 0);
  // Had the Sync of 9 still been pending, a sample of 70,000,000 would have moved the offset to
  // 984,375 + 8,750,000 = 9,734,375.
  EXPECT_EQ(clock->offset_ns.load(), 1'125'000);
  // The line belongs to the change from unlocked to locked, so the second sample adds no other.
  // 0.001 s is the first offset of 1,000,000 ns.
  EXPECT_EQ(log.count("AirPlay 2 PTP: locked to the receiver's clock (offset 0.001 s) — can anchor on its timeline"), 1);
}

TEST_F(PtpInboxTest, NegativeOffsetsSmoothTowardZero) {
  pair(1, 1'000, 985);  // −15
  EXPECT_EQ(clock->offset_ns.load(), -15);
  // Division truncates toward zero: −15 / 8 is −1, times 7 is −7. Rounding down would give −14
  // instead.
  pair(2, 5'000, 5'000);  // sample 0
  EXPECT_EQ(clock->offset_ns.load(), -7);
}

TEST_F(PtpInboxTest, AShortFollowUpDropsItsSyncWithoutLocking) {
  feed(build_ptp_sync(0x77, 3, 0), 319, 1000);
  Bytes short_one = follow_up(3, 5000);
  // A whole Follow_Up is 44 bytes, a 34-byte header and a 10-byte timestamp. At 43 the header and
  // its sequence number can still be read, so the message matches its Sync and uses it up.
  short_one.resize(43);
  feed(short_one, 320, 1100);
  feed(follow_up(3, 5000), 320, 1200);  // its Sync is gone
  EXPECT_FALSE(clock->locked.load());
}

TEST_F(PtpInboxTest, FollowUpsWithImpossibleTimesAreIgnored) {
  feed(build_ptp_sync(0x77, 3, 0), 319, 1000);
  Bytes bad = follow_up(3, 0);
  // Bytes 40 to 43 hold the nanoseconds, high byte first. 0x3B9ACA00 is 1,000,000,000, one more
  // than the largest fraction of a second.
  bad[40] = 0x3B, bad[41] = 0x9A, bad[42] = 0xCA, bad[43] = 0x00;  // 10^9 nanoseconds
  feed(bad, 320, 1100);
  EXPECT_FALSE(clock->locked.load());
  Bytes far = follow_up(3, 0);
  // Byte 34 is the top byte of the 48-bit seconds, so 0x10 there means 0x10 << 40 = 2^44 seconds,
  // too many to count as nanoseconds in 64 bits.
  far[34] = 0x10;  // 2^44 s
  feed(far, 320, 1100);
  EXPECT_FALSE(clock->locked.load());
}

TEST_F(PtpInboxTest, MessagesOnTheWrongSocketDoNothing) {
  // Syncs count on 319 and Follow_Ups on 320. This Sync is not remembered, so the Follow_Up after
  // it, though on the right socket, finds nothing to pair with.
  feed(build_ptp_sync(0x77, 1, 0), 320, 1000);
  feed(follow_up(1, 5000), 320, 1100);
  EXPECT_FALSE(clock->locked.load());
  // The reverse case: the Sync is on its proper socket and the Follow_Up is not.
  feed(build_ptp_sync(0x77, 2, 0), 319, 1000);
  feed(follow_up(2, 5000), 319, 1100);
  EXPECT_FALSE(clock->locked.load());
  feed(announce(0x99), 319, 0);
  EXPECT_EQ(clock->receiver_clock_id.load(), 0u);
  EXPECT_FALSE(feed(build_ptp_delay_resp(0x77, 1, 0, {}), 320, 0));
  Bytes delay_req = build_ptp_sync(0x77, 1, 0);
  // A Delay_Req has the same layout as a Sync here, so changing the type in byte 0 is enough to
  // make one.
  delay_req[0] = 0x01;
  EXPECT_FALSE(feed(delay_req, 320, 0));
  EXPECT_EQ(inbox.delay_resps(), 0u);
}

TEST_F(PtpInboxTest, AnnouncesNameTheReceiversClockFromSixtyFourBytes) {
  test::LogCapture log;
  Bytes a = announce(0xABCDEF);
  // The identity sits in bytes 53 to 60 and is complete even in 63 bytes. The length alone is why
  // this one is refused.
  feed(Bytes(a.begin(), a.begin() + 63), 320, 0);
  EXPECT_EQ(clock->receiver_clock_id.load(), 0u);
  // The builder writes 76 bytes; the 12 after the first 64 are not needed to learn the identity.
  feed(Bytes(a.begin(), a.begin() + 64), 320, 0);
  EXPECT_EQ(clock->receiver_clock_id.load(), 0xABCDEFu);
  // The same identity again must not add a second log line.
  feed(a, 320, 0);
  EXPECT_EQ(log.count("AirPlay 2 PTP: receiver announces its own clock 0x0000000000abcdef (clockClass 6)"), 1);
}

TEST_F(PtpInboxTest, DelayReqsFromTheReceiverAreAnswered) {
  test::LogCapture log;
  Bytes request = build_ptp_sync(0x5566, 0x0102, 0);
  request[0] = 0x01;
  // The reply must echo the request's sequence number and sender identity, and carry the arrival
  // time passed in here as its timestamp. The odd source port 50000 does not prevent an answer.
  const auto reply = feed(request, 319, 3'000'000'007, {ip("10.0.0.2"), 50000});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply,
            build_ptp_delay_resp(clock->clock_id, 0x0102, 3'000'000'007, {0, 0, 0, 0, 0, 0, 0x55, 0x66, 0x80, 0x05}));
  feed(request, 319, 4);
  // Both requests count as served. The log splits them: the first gets the two introductory lines,
  // and the later one the plain line that names port 319.
  EXPECT_EQ(inbox.delay_resps(), 2u);
  EXPECT_EQ(log.count("AirPlay 2 PTP: receiver 10.0.0.2 is exchanging Delay_Req — clock lock in progress"), 1);
  EXPECT_EQ(log.count("AirPlay 2 PTP: first Delay_Req (type 0x1) from 10.0.0.2:50000 on :319"), 1);
  EXPECT_EQ(log.count("AP2 PTP: Delay_Req from 10.0.0.2:319 on :319"), 1);
}

TEST_F(PtpInboxTest, OtherSourcesAreCountedApartAndNeverActedOn) {
  test::LogCapture log;
  // Differs from the receiver in its address alone, so the address is what decides.
  const SocketAddress stranger{ip("10.0.0.3"), 319};
  Bytes request = build_ptp_sync(0x5566, 1, 0);
  request[0] = 0x01;
  EXPECT_FALSE(feed(request, 319, 0, stranger));
  // From the receiver, this Sync and the Follow_Up after it would lock the clock, and the Announce
  // would name an identity.
  feed(build_ptp_sync(0x77, 1, 0), 319, 1000, stranger);
  feed(follow_up(1, 5000), 320, 1100, {ip("10.0.0.3"), 320});
  feed(announce(0x99), 320, 0, stranger);
  EXPECT_FALSE(clock->locked.load());
  EXPECT_EQ(clock->receiver_clock_id.load(), 0u);
  EXPECT_EQ(inbox.received(), 0u);
  // One Delay_Req, one Sync, one Follow_Up and one Announce. The log names the source once, with
  // the port of the first of them, although the Follow_Up came from another port.
  EXPECT_EQ(inbox.foreign(), 4u);
  EXPECT_EQ(log.count("AirPlay 2 PTP: ignoring datagrams from 10.0.0.3:319 (not the receiver 10.0.0.2)"), 1);
}

TEST_F(PtpInboxTest, ShortOrOtherVersionDatagramsAreCountedOnly) {
  Bytes v1 = build_ptp_sync(0x77, 1, 0);
  v1[1] = 1;
  feed(v1, 319, 0);
  // The version in byte 1 is right this time, but 33 bytes is one short of a header.
  feed(Bytes(33, 0x02), 319, 0);
  EXPECT_EQ(inbox.received(), 2u);
  // This would lock if the version 1 Sync with the same sequence number had been remembered.
  feed(follow_up(1, 5), 320, 10);
  EXPECT_FALSE(clock->locked.load());
}

TEST(PtpStatus, LinesFollowWhatTheReceiverHasDone) {
  test::LogCapture log;
  // The arguments after the address are packets received and Delay_Resps served. Zero packets
  // selects the warning, and zero served leaves that part out of the status line.
  log_ptp_status(ip("10.0.0.2"), 0, 0);
  log_ptp_status(ip("10.0.0.2"), 5, 0);
  log_ptp_status(ip("10.0.0.2"), 9, 3);
  // The level and logger name are part of the text looked for, so a change of severity fails here
  // too.
  EXPECT_EQ(log.count("WARN  corvane::airplay::ap2_ptp] AirPlay 2 PTP: receiver 10.0.0.2 has sent us NOTHING on "
                      "319/320 after 5s — it isn't engaging our clock. Likely inbound UDP 319/320 is "
                      "firewall-blocked, or it expects unicast-PTP signaling we don't send yet. No clock lock = "
                      "silent audio."),
            1);
  EXPECT_EQ(log.count("AirPlay 2 PTP status: 5 packet(s) from receiver"), 1);
  EXPECT_EQ(log.count("AirPlay 2 PTP status: 9 packet(s) from receiver, 3 Delay_Resp served"), 1);
}

TEST(PtpUuid, IsUpperCaseHexInFiveGroups) {
  std::array<std::uint8_t, 16> bytes{};
  // Sixteen different bytes, A0 to AF, make any swap visible. The groups take 4, 2, 2, 2 and 6
  // bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  EXPECT_EQ(ap2::format_uuid(bytes), "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF");
}

// ---------------------------------------------------------------------------------------
// The master over loopback, against a scripted receiver that holds ports 319 and 320 of
// its own loopback address (binding them needs root, as the tests run).

// Time that moves only when the test says so.
class ManualClock final : public Clock {
 public:
  // Starts at 1000 s and stands still between calls to advance, so a test decides which messages
  // fall due.
  Instant now() override { return Instant(std::chrono::seconds(1000)) + std::chrono::nanoseconds(offset_.load()); }
  // Returns at once: waiting on this clock must not block, as time moves only from the test's
  // thread.
  void sleep_until(Instant) override {}
  void advance(Duration by) { offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count(); }

 private:
  // Atomic because the test advances it while the running master reads it.
  std::atomic<std::int64_t> offset_{0};
};

struct Received {
  Bytes bytes;
  SocketAddress from;
};

class FakeReceiver {
 public:
  // A failed bind leaves an empty descriptor instead of failing here. Callers must check ready()
  // before they use the sockets.
  explicit FakeReceiver(const char* address) : ip_(ip(address)) {
    event_ = bound(319);
    general_ = bound(320);
  }
  bool ready() const { return event_ && general_; }
  const IpAddress& address() const { return ip_; }

  // Gives nothing on a timeout or a socket error. A port other than 319 means the general socket.
  // The 512-byte buffer leaves ample room beyond the longest message expected, 106 bytes.
  std::optional<Received> next(int port, std::chrono::milliseconds wait = 2000ms) {
    const int fd = port == 319 ? event_.get() : general_.get();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    Bytes buffer(512);
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return Received{buffer, *from_sockaddr(reinterpret_cast<sockaddr*>(&from), length)};
  }
  // The next datagram of `type` on `port`, passing over others.
  std::optional<Received> next_of(int port, PtpMessageType type) {
    // Each wait has its own time limit, so the count is what ends the search when other messages
    // keep arriving.
    for (int i = 0; i < 200; ++i) {
      auto got = next(port);
      if (!got) return std::nullopt;
      // The type is in the low four bits of byte 0. The length check also lets callers pass the
      // result to sequence_of, which reads bytes 30 and 31.
      if (got->bytes.size() >= 34 && (got->bytes[0] & 0x0F) == static_cast<int>(type)) return got;
    }
    return std::nullopt;
  }
  void drain() {
    // Empties 319 first, since 320 is tried only when 319 has nothing, and ends once both are
    // empty. With a zero wait it never blocks.
    while (next(319, 0ms) || next(320, 0ms)) {
    }
  }
  // Sends through the bound sockets, so the master sees port 319 or 320 as the source.
  void send(int from_port, const Bytes& message, SocketAddress to) {
    const Sockaddr address = to_sockaddr(to);
    ::sendto(from_port == 319 ? event_.get() : general_.get(), message.data(), message.size(), MSG_NOSIGNAL,
             address.get(), address.length);
  }

 private:
  UniqueFd bound(std::uint16_t port) {
    auto fd = udp_socket_for(ip_);
    if (!fd) return {};
    const Sockaddr address = to_sockaddr(SocketAddress{ip_, port});
    // Returning here closes the socket that could not be bound.
    if (::bind(fd->get(), address.get(), address.length) != 0) return {};
    return std::move(*fd);
  }

  // Declared first so that it is set before the constructor body calls bound(), which reads it.
  IpAddress ip_;
  UniqueFd event_;
  UniqueFd general_;
};

// The sequence number is stored high byte first. The datagram must have at least 32 bytes.
std::uint16_t sequence_of(const Received& r) { return static_cast<std::uint16_t>(r.bytes[30] << 8 | r.bytes[31]); }

// Polls for about 2 s (400 × 5 ms), then gives up. Used where the master's own thread makes the
// change a test waits for.
template <class Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Each test has loopback addresses of its own, since CTest runs them side by side.
#define REQUIRE_RECEIVER(fake) \
  if (!(fake).ready()) GTEST_SKIP() << "ports 319/320 need root"

TEST(PtpMasterLoopback, PacesItsMessagesAndNumbersEachTypeFromZero) {
  test::LogCapture log;
  FakeReceiver fake("127.0.21.2");
  // A macro and not a function, because GTEST_SKIP returns from the function it stands in, which
  // has to be the test itself.
  REQUIRE_RECEIVER(fake);
  // Declared before the master, which is given a pointer to it: locals are destroyed in reverse
  // order, so the clock outlives its user.
  ManualClock pace;
  auto master = PtpMaster::start(fake.address(), ip("127.0.21.1"), "Loop", {&pace});
  ASSERT_TRUE(master) << fmt::format("{:#}", master.error());
  // The top bit of the identity is clear. The identity text below has 32 hex digits and 4 hyphens,
  // 36 characters.
  EXPECT_LT(master->clock()->clock_id, std::uint64_t{1} << 63);
  EXPECT_EQ(master->uuid().size(), 36u);

  // The first round: Announce, Signaling and Follow_Up on 320, the Sync on 319, each from
  // the master's own port of the same number.
  const struct {
    int port;
    PtpMessageType type;
    std::size_t length;
  } first_round[] = {{320, PtpMessageType::Announce, 76},
                     {320, PtpMessageType::Signaling, 106},
                     {320, PtpMessageType::FollowUp, 44},
                     {319, PtpMessageType::Sync, 44}};
  std::optional<Received> sync;
  std::optional<Received> follow;
  // The three entries for 320 check their order, since one socket delivers them in turn. The Sync
  // has a queue of its own, so its place among them is not tested.
  for (const auto& m : first_round) {
    auto got = fake.next(m.port);
    ASSERT_TRUE(got) << static_cast<int>(m.type);
    EXPECT_EQ(got->bytes[0], static_cast<int>(m.type));
    EXPECT_EQ(got->bytes.size(), m.length);
    EXPECT_EQ(sequence_of(*got), 0);
    EXPECT_EQ(got->from, (SocketAddress{ip("127.0.21.1"), static_cast<std::uint16_t>(m.port)}));
    if (m.type == PtpMessageType::Sync) sync = got;
    if (m.type == PtpMessageType::FollowUp) follow = got;
  }
  // The Follow_Up's precise time is taken after the Sync went, so it is not earlier.
  EXPECT_LE(*parse_ptp_body_timestamp(sync->bytes), *parse_ptp_body_timestamp(follow->bytes));
  // Time stands still: nothing more goes out.
  EXPECT_FALSE(fake.next(320, 150ms));

  // 125 ms is the spacing of Syncs, eight a second. Announce and Signaling wait for the full
  // second.
  pace.advance(125ms);
  auto second = fake.next(320);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes[0], 0x08);  // a Follow_Up, and no Announce yet
  EXPECT_EQ(sequence_of(*second), 1);
  EXPECT_EQ(sequence_of(*fake.next(319)), 1);

  // 125 + 875 ms completes the second. The jump spans seven Sync intervals, yet the next number is
  // 2 and not 8: numbers count messages sent, not time passed.
  pace.advance(875ms);
  for (auto [type, seq] : {std::pair{0x0B, 1}, {0x0C, 1}, {0x08, 2}}) {
    auto got = fake.next(320);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes[0], type);
    EXPECT_EQ(sequence_of(*got), seq);
  }
  EXPECT_EQ(sequence_of(*fake.next(319)), 2);
  master->stop();
  EXPECT_EQ(log.count("AirPlay 2 PTP: serving as grandmaster for 127.0.21.2 (clock_id="), 1);
  EXPECT_EQ(log.count("AirPlay 2 PTP master exiting (0 delay-resps served)"), 1);
}

TEST(PtpMasterLoopback, WarnsEveryFiveSecondsWhileTheReceiverIsSilent) {
  test::LogCapture log;
  FakeReceiver fake("127.0.21.4");
  REQUIRE_RECEIVER(fake);
  ManualClock pace;
  auto master = PtpMaster::start(fake.address(), ip("127.0.21.3"), "Silent", {&pace});
  ASSERT_TRUE(master) << fmt::format("{:#}", master.error());
  const std::string warning = "AirPlay 2 PTP: receiver 127.0.21.4 has sent us NOTHING on 319/320 after 5s";
  // Lets a few rounds pass after time has moved (each round sends a Sync first).
  const auto rounds_after = [&](Clock::Duration by) {
    pace.advance(by);
    // Proves that a round ran after the move. A step must therefore be long enough for a Sync to
    // fall due, and the sleep gives the rest of that round time to finish.
    ASSERT_TRUE(fake.next_of(319, PtpMessageType::Sync));
    std::this_thread::sleep_for(100ms);
  };
  ASSERT_TRUE(fake.next_of(319, PtpMessageType::Sync));
  rounds_after(4999ms);
  EXPECT_EQ(log.count(warning), 0);
  // 1 ms would reach the five seconds but need not bring a Sync. The total is now 5,125 ms.
  rounds_after(1ms + 125ms);
  EXPECT_EQ(log.count(warning), 1);
  // 9,925 ms in total, so the second warning is not due yet. The next step reaches 10,125 ms,
  // exactly five seconds after the first warning was seen.
  rounds_after(4800ms);
  EXPECT_EQ(log.count(warning), 1);
  rounds_after(200ms);
  EXPECT_EQ(log.count(warning), 2);

  // Once the receiver has said anything, the status line counts it instead.
  fake.send(320, announce(0x99), {ip("127.0.21.3"), 320});
  // Time may move only once the message has been read, or the next status could still find the
  // receiver silent.
  ASSERT_TRUE(eventually([&] { return master->clock()->receiver_clock_id.load() == 0x99; }));
  rounds_after(5s);
  EXPECT_EQ(log.count("AirPlay 2 PTP status: 1 packet(s) from receiver"), 1);
  EXPECT_EQ(log.count(warning), 2);
}

TEST(PtpMasterLoopback, LocksOnTheReceiversSyncAndFollowUp) {
  FakeReceiver fake("127.0.21.6");
  REQUIRE_RECEIVER(fake);
  auto master = PtpMaster::start(fake.address(), ip("127.0.21.5"), "Lock");
  ASSERT_TRUE(master) << fmt::format("{:#}", master.error());
  const auto clock = master->clock();
  const SocketAddress event{ip("127.0.21.5"), 319};
  const SocketAddress general{ip("127.0.21.5"), 320};
  // A marker behind a message on the general socket: once its identity shows, the
  // message before it has been handled.
  std::uint64_t marker = 0x100;
  // The marker grows with each call, so an identity left from an earlier call cannot satisfy the
  // wait. Needed because "did not lock" means nothing until the message has been read.
  const auto handled = [&] {
    fake.send(320, announce(++marker), general);
    return eventually([&] { return clock->receiver_clock_id.load() == marker; });
  };
  // The receiver's clock runs 1000 s ahead of ours.
  const auto theirs = [&] { return clock->now_ns() + 1000'000'000'000; };

  fake.send(319, build_ptp_sync(0x77, 7, 0), event);
  // The two messages use different sockets, and nothing orders one socket against the other except
  // this pause.
  std::this_thread::sleep_for(60ms);  // the Sync is read before the Follow_Up
  fake.send(320, follow_up(8, theirs()), general);
  ASSERT_TRUE(handled());
  EXPECT_FALSE(clock->locked.load());

  Bytes short_one = follow_up(7, theirs());
  short_one.resize(43);
  fake.send(320, short_one, general);
  fake.send(320, follow_up(7, theirs()), general);  // its Sync has been dropped
  ASSERT_TRUE(handled());
  EXPECT_FALSE(clock->locked.load());

  fake.send(319, build_ptp_sync(0x77, 9, 0), event);
  std::this_thread::sleep_for(60ms);
  // The time is read about 60 ms after the Sync arrived, so the offset comes out near 1000.06 s,
  // well inside the tolerance of 1 s.
  fake.send(320, follow_up(9, theirs()), general);
  ASSERT_TRUE(eventually([&] { return clock->locked.load(); }));
  // Loopback takes microseconds, so the measured offset is the 1000 s within a second.
  EXPECT_NEAR(static_cast<double>(clock->offset_ns.load()), 1e12, 1e9);
  const airplay::PtpClock::Timeline now = clock->timeline_now();
  // The last identity announced is 0x102, from the second call of handled().
  EXPECT_EQ(now.clock_id, marker);
  EXPECT_NEAR(static_cast<double>(now.time_ns), static_cast<double>(theirs()), 1e9);
}

TEST(PtpMasterLoopback, AnnouncesShorterThanSixtyFourBytesNameNoClock) {
  FakeReceiver fake("127.0.21.8");
  REQUIRE_RECEIVER(fake);
  auto master = PtpMaster::start(fake.address(), ip("127.0.21.7"), "Announce");
  ASSERT_TRUE(master) << fmt::format("{:#}", master.error());
  const SocketAddress general{ip("127.0.21.7"), 320};
  Bytes a = announce(0xAAAA);
  fake.send(320, Bytes(a.begin(), a.begin() + 63), general);
  fake.send(320, Bytes(a.begin(), a.begin() + 63), general);
  fake.send(320, Bytes(a.begin(), a.begin() + 64), general);
  ASSERT_TRUE(eventually([&] { return master->clock()->receiver_clock_id.load() == 0xAAAA; }));
  Bytes b = announce(0xBBBB);
  // Sent from one socket, so it is ahead of the 0xCCCC message. A short Announce must not keep the
  // next one from being read.
  fake.send(320, Bytes(b.begin(), b.begin() + 63), general);
  fake.send(320, announce(0xCCCC), general);
  ASSERT_TRUE(eventually([&] { return master->clock()->receiver_clock_id.load() == 0xCCCC; }));
}

TEST(PtpMasterLoopback, AnswersTheReceiversDelayReqAtItsPort320Only) {
  FakeReceiver fake("127.0.21.10");
  REQUIRE_RECEIVER(fake);
  FakeReceiver stranger("127.0.21.11");
  ASSERT_TRUE(stranger.ready());
  auto master = PtpMaster::start(fake.address(), ip("127.0.21.9"), "Delay");
  ASSERT_TRUE(master) << fmt::format("{:#}", master.error());
  Bytes request = build_ptp_sync(0x5566, 0x0BAD, 0);
  request[0] = 0x01;

  // The stranger asks first and hears nothing.
  stranger.send(319, request, {ip("127.0.21.9"), 319});
  // Silence can be shown only by waiting. The stranger is not served, so no regular message could
  // arrive here either.
  EXPECT_FALSE(stranger.next(320, 300ms));

  // From another port of the receiver's address: the answer still goes to its 320.
  auto other_port = udp_socket_for(fake.address());
  ASSERT_TRUE(other_port);
  const Sockaddr from = to_sockaddr(SocketAddress{fake.address(), 50000});
  ASSERT_EQ(::bind(other_port->get(), from.get(), from.length), 0);
  const Sockaddr to = to_sockaddr(SocketAddress{ip("127.0.21.9"), 319});
  // This reading and the one after the reply bracket the moment of arrival. The timestamp in the
  // reply must lie between them, as it comes from the same clock.
  const std::uint64_t before = master->clock()->now_ns();
  ::sendto(other_port->get(), request.data(), request.size(), MSG_NOSIGNAL, to.get(), to.length);
  // Skips the Announces, Signalings and Follow_Ups that reach the same port meanwhile.
  auto reply = fake.next_of(320, PtpMessageType::DelayResp);
  const std::uint64_t after = master->clock()->now_ns();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes.size(), 54u);
  EXPECT_EQ(sequence_of(*reply), 0x0BAD);
  // The last 10 bytes repeat the requester's identity and port number, by which it knows the
  // answer is its own.
  EXPECT_EQ(Bytes(reply->bytes.begin() + 44, reply->bytes.end()),
            (Bytes{0, 0, 0, 0, 0, 0, 0x55, 0x66, 0x80, 0x05}));
  const auto received_at = parse_ptp_body_timestamp(reply->bytes);
  ASSERT_TRUE(received_at);
  EXPECT_GE(static_cast<std::uint64_t>(*received_at), before);
  EXPECT_LE(static_cast<std::uint64_t>(*received_at), after);
  EXPECT_FALSE(stranger.next(320, 100ms));
}

TEST(PtpMasterLoopback, FallsBackToAnEphemeralPortWhen319IsTaken) {
  test::LogCapture log;
  FakeReceiver fake("127.0.21.13");
  REQUIRE_RECEIVER(fake);
  auto holder = udp_socket_for(ip("127.0.21.12"));
  ASSERT_TRUE(holder);
  const Sockaddr taken = to_sockaddr(SocketAddress{ip("127.0.21.12"), 319});
  // Occupies 319 before the master starts, which forces the fallback. Port 320 is left free and
  // must still be used, as the Follow_Up shows.
  ASSERT_EQ(::bind(holder->get(), taken.get(), taken.length), 0);

  auto master = PtpMaster::start(fake.address(), ip("127.0.21.12"), "Ephemeral");
  ASSERT_TRUE(master) << fmt::format("{:#}", master.error());
  EXPECT_EQ(log.count("WARN  corvane::airplay::ap2_ptp] PTP: bind 319 failed (Address already in use); using "
                      "ephemeral port — receiver will likely not lock"),
            1);
  auto sync = fake.next_of(319, PtpMessageType::Sync);
  ASSERT_TRUE(sync);
  EXPECT_NE(sync->from.port, 319);
  EXPECT_NE(sync->from.port, 0);
  auto follow = fake.next_of(320, PtpMessageType::FollowUp);
  ASSERT_TRUE(follow);
  EXPECT_EQ(follow->from.port, 320);
}

TEST(PtpMasterLoopback, StopsWithinARoundAndAlsoWhenDropped) {
  FakeReceiver fake("127.0.21.15");
  REQUIRE_RECEIVER(fake);
  for (int i = 0; i < 2; ++i) {
    auto master = PtpMaster::start(fake.address(), ip("127.0.21.14"), "Stop");
    ASSERT_TRUE(master) << fmt::format("{:#}", master.error());
    // The drain at the end of the first pass removes old messages, so in the second pass this Sync
    // comes from the new master.
    ASSERT_TRUE(fake.next_of(319, PtpMessageType::Sync));
    const auto start = std::chrono::steady_clock::now();
    if (i == 0) master->stop();
    // Assigning an error destroys the master held in the result. In the first pass it was already
    // stopped; in the second, destruction alone has to stop it.
    master = std::unexpected(Error("dropped"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // Both ports are free again.
    fake.drain();
  }
}

// One grandmaster for the program: a second session's master, started while the first one
// still runs (a switch to another receiver), shares its sockets on 319 and 320, its clock
// identity and its identity text; the ports stay until the last one stops. Sessions of one
// receiver share that receiver's timeline.
TEST(PtpMasterLoopback, OneGrandmasterServesEverySessionThatNeedsIt) {
  test::LogCapture log;
  FakeReceiver first("127.0.27.2");
  REQUIRE_RECEIVER(first);
  FakeReceiver second("127.0.27.3");
  ASSERT_TRUE(second.ready());
  const IpAddress local = ip("127.0.27.1");
  const SocketAddress event{local, 319};
  auto a = PtpMaster::start(first.address(), local, "First");
  ASSERT_TRUE(a) << fmt::format("{:#}", a.error());
  auto b = PtpMaster::start(second.address(), local, "Second");
  ASSERT_TRUE(b) << fmt::format("{:#}", b.error());
  // A second attempt to bind the same ports would have logged a fallback here.
  EXPECT_EQ(log.count("PTP: bind"), 0) << log.text();
  EXPECT_EQ(a->clock()->clock_id, b->clock()->clock_id);
  EXPECT_EQ(a->uuid(), b->uuid());
  EXPECT_EQ(a->clock()->epoch, b->clock()->epoch);
  EXPECT_NE(a->clock(), b->clock());  // each receiver's lock is its own
  for (FakeReceiver* fake : {&first, &second}) {
    auto sync = fake->next_of(319, PtpMessageType::Sync);
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->from, event);
    EXPECT_EQ(sequence_of(*sync), 0);  // each receiver's messages are numbered from 0
  }

  // Another session of the first receiver shares its timeline; the receiver keeps its
  // messages while either session runs.
  auto again = PtpMaster::start(first.address(), local, "First again");
  ASSERT_TRUE(again);
  // Compares pointers: one receiver means one clock object, so a lock gained in either session
  // serves both.
  EXPECT_EQ(again->clock(), a->clock());
  a->stop();
  // Removes what was sent before the stop, so the next Sync shows that the remaining session keeps
  // the receiver served.
  first.drain();
  EXPECT_TRUE(first.next_of(319, PtpMessageType::Sync));
  again->stop();
  // Longer than one 125 ms round, so a message already on its way arrives before the drain. The
  // 300 ms of silence after it covers two Sync intervals.
  std::this_thread::sleep_for(200ms);
  first.drain();
  EXPECT_FALSE(first.next(319, 300ms));  // the first receiver is no longer served
  auto sync = second.next_of(319, PtpMessageType::Sync);
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->from, event);

  // The last one out closes the ports.
  b->stop();
  auto probe = udp_socket_for(local);
  ASSERT_TRUE(probe);
  const Sockaddr taken = to_sockaddr(event);
  // Binding works only once the shared socket has been closed.
  EXPECT_EQ(::bind(probe->get(), taken.get(), taken.length), 0);
  // Two sessions were started for this receiver. The three stops together log a single exit, as
  // there was one grandmaster behind them.
  EXPECT_EQ(log.count("AirPlay 2 PTP: serving as grandmaster for 127.0.27.2"), 2);
  EXPECT_EQ(log.count("AirPlay 2 PTP master exiting"), 1);
}

// A flood of foreign datagrams on port 320 (rightly ignored) is read a bounded number per
// round: the Syncs keep coming and stop keeps its bound while it lasts.
TEST(PtpMasterLoopbackSlow, AFloodOnTheGeneralPortStarvesNothing) {
  FakeReceiver fake("127.0.27.5");
  REQUIRE_RECEIVER(fake);
  const IpAddress local = ip("127.0.27.4");
  auto master = PtpMaster::start(fake.address(), local, "Flooded");
  ASSERT_TRUE(master) << fmt::format("{:#}", master.error());
  ASSERT_TRUE(fake.next_of(319, PtpMessageType::Sync));
  // The sender is not the receiver, so these Follow_Ups are read and thrown away. The limit of 20
  // s is far beyond the 5 s allowed for stop, so a stop that waits for the flood to end fails.
  test::UdpFlood flood(ip("127.0.27.6"), {local, 320}, build_ptp_follow_up(0x666, 1, 0), {.threads = 4, .limit = 20s});
  std::this_thread::sleep_for(200ms);  // the flood fills the socket's buffer
  fake.drain();
  int syncs = 0;
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    // Waits at most 100 ms at a time so that the deadline is looked at even if no Sync comes.
    if (auto got = fake.next(319, 100ms); got && got->bytes[0] == 0x00) ++syncs;
  }
  const auto stopping = std::chrono::steady_clock::now();
  master->stop();
  const auto stop_took = std::chrono::steady_clock::now() - stopping;
  // Prints the load actually reached, which helps in judging a failure on a slow machine.
  std::printf("flood: %llu datagrams sent; %d Syncs in 1 s; stop took %.1f ms\n",
              static_cast<unsigned long long>(flood.sent()), syncs,
              std::chrono::duration<double, std::milli>(stop_took).count());
  EXPECT_GE(syncs, 6);  // 8 a second; a loaded machine may lose a round or two
  EXPECT_LT(stop_took, 5s) << "stop waited for the flood to end";
}

}  // namespace
}  // namespace corvane::ap2
