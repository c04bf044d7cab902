/*
 * Checks the AirPlay packet builders and parsers byte for byte, then runs the timing, resend and
 * sync threads over real UDP sockets on loopback. In the thread tests, one Udp gives its
 * descriptor to the service thread while its saved address stays usable, and another Udp plays the
 * receiver. A shared StopFlag ends the thread, which has to be joined before the test's objects go
 * away. Shared counters and captured log lines show what a thread did when no reply is due. The
 * budget and clock tests pass their times in by hand, so they never wait.
 */
#include "airplay/timing.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <limits>
#include <span>

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "support/log_capture.hpp"

namespace corvane::airplay {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint64_t be64(const std::uint8_t* at) { return load_be(std::span(at, 8)); }
std::uint32_t be32(const std::uint8_t* at) { return static_cast<std::uint32_t>(load_be(std::span(at, 4))); }

// A UDP socket on a loopback address with an ephemeral port and a short receive time-out.
struct Udp {
  UniqueFd fd;
  SocketAddress address;

  explicit Udp(const char* host = "127.0.0.1", std::chrono::milliseconds timeout = std::chrono::milliseconds(300)) {
    const SocketAddress wanted{boost::asio::ip::make_address(host), 0};
    fd = std::move(*udp_socket_for(wanted.ip));
    const Sockaddr bound = to_sockaddr(wanted);
    EXPECT_EQ(::bind(fd.get(), bound.get(), bound.length), 0);
    address = *local_address_of(fd.get());
    timeval tv{0, static_cast<suseconds_t>(timeout.count() * 1000)};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const Bytes& bytes, const SocketAddress& to) const {
    const Sockaddr target = to_sockaddr(to);
    ASSERT_EQ(::sendto(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL, target.get(), target.length),
              static_cast<ssize_t>(bytes.size()));
  }
  std::optional<Bytes> receive() const {
    Bytes buffer(2048);
    const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    // A time-out ends here too, so nullopt is how a test sees silence; an empty datagram gives an
    // empty vector instead.
    if (got < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
  }
};

StopFlag new_stop() { return std::make_shared<std::atomic<bool>>(false); }

// Sets the flag and joins, measuring how long the thread took to notice.
std::chrono::milliseconds stop_and_join(const StopFlag& stop, std::thread& thread) {
  const auto start = std::chrono::steady_clock::now();
  stop->store(true);
  thread.join();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(AirplayTimingWire, NtpTimestamps) {
  using std::chrono::system_clock;
  // The upper 32 bits count seconds from 1900, which puts the Unix epoch at 2208988800. The lower
  // 32 are a binary fraction, so the half second in the next case is 0x80000000.
  EXPECT_EQ(ntp_timestamp(system_clock::time_point{}), 2208988800ull << 32);
  EXPECT_EQ(ntp_timestamp(system_clock::time_point{std::chrono::milliseconds(1500)}),
            ((2208988801ull) << 32) | 0x80000000ull);
  // 100 ns steps: 250 ns counts as 200 ns, so the fraction is 2 × 2^32 / 10^7, rounded down.
  EXPECT_EQ(ntp_timestamp(system_clock::time_point{std::chrono::nanoseconds(250)}),
            (2208988800ull << 32) | 858ull);
  EXPECT_EQ(ntp_timestamp(system_clock::time_point{std::chrono::seconds(-5)}), 2208988800ull << 32);
}

TEST(AirplayTimingWire, SyncPackets) {
  // Bytes 4 to 7 hold the second argument minus the third, modulo 2^32: 1000 - 88200 = -87200,
  // which is 0xFFFEAB60. The plain 1000 (0x3E8) follows at byte 16. The first argument picks 0x90
  // over 0x80.
  const auto ntp = ntp_sync_packet(true, 1000, 88200, 0x0102030405060708ull);
  EXPECT_EQ(Bytes(ntp.begin(), ntp.end()),
            (Bytes{0x90, 0xD4, 0x00, 0x07, 0xFF, 0xFE, 0xAB, 0x60, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x00, 0x03, 0xE8}));
  EXPECT_EQ(be32(&ntp[4]), static_cast<std::uint32_t>((1ull << 32) - 87200));
  EXPECT_EQ(ntp_sync_packet(false, 5, 0, 0)[0], 0x80);

  // Equal values give exactly zero at bytes 4 to 7, the edge just before the wrap. 88200 is
  // 0x00015888 at byte 16, and the clock identity fills bytes 20 to 27.
  const auto ptp = ptp_sync_packet(false, 88200, 88200, 0x1122334455667788ull, 0xA1A2A3A4A5A6A7A8ull);
  EXPECT_EQ(Bytes(ptp.begin(), ptp.end()),
            (Bytes{0x80, 0xD7, 0x00, 0x06, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x00, 0x01,
                   0x58, 0x88, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}));
  EXPECT_EQ(ptp_sync_packet(true, 0, 0, 0, 0)[0], 0x90);
}

TEST(AirplayTimingWire, TimingReplyAndResendRequests) {
  Bytes request(32);
  // Each byte holds its offset plus one, so the reply shows its sources: 3 and 4 are request bytes
  // 2 and 3, and 25 to 32 are bytes 24 to 31.
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i + 1);
  const auto reply = timing_reply(request, 0xAAAAAAAAAAAAAAAAull, 0xBBBBBBBBBBBBBBBBull);
  ASSERT_TRUE(reply);
  EXPECT_EQ(Bytes(reply->begin(), reply->end()),
            (Bytes{0x80, 0xD3, 3, 4, 0, 0, 0, 0, 25, 26, 27, 28, 29, 30, 31, 32, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                   0xAA, 0xAA, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB}));
  EXPECT_FALSE(timing_reply(Bytes(31), 0, 0));

  struct Case {
    Bytes datagram;
    std::optional<ResendRequest> expected;
  };
  // The second datagram shows that the first byte isn't checked and trailing bytes are ignored;
  // 0x01F4 is 500. The last two fail on the type byte and on being one byte short of eight.
  const Case cases[] = {
      {{0x80, 0xD5, 0, 1, 0xFF, 0xFF, 0, 3}, ResendRequest{65535, 3}},
      {{0, 0xD5, 9, 9, 0x12, 0x34, 0x01, 0xF4, 7, 7}, ResendRequest{0x1234, 500}},
      {{0x80, 0xD4, 0, 1, 0, 1, 0, 3}, std::nullopt},
      {{0x80, 0xD5, 0, 1, 0, 1, 0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_resend_request(c.datagram), c.expected);
  EXPECT_EQ(resend_reply(0xABCD, Bytes{1, 2, 3}), (Bytes{0x80, 0xD6, 0xAB, 0xCD, 1, 2, 3}));
}

TEST(AirplayResendBuffer, KeepsTheNewest512) {
  auto buffer = ResendBuffer::create();
  EXPECT_EQ(buffer->capacity(), 512u);
  for (int i = 0; i < 513; ++i) buffer->push(static_cast<std::uint16_t>(i), Bytes{static_cast<std::uint8_t>(i)});
  EXPECT_EQ(buffer->size(), 512u);
  EXPECT_FALSE(buffer->get(0));
  EXPECT_EQ(buffer->get(1), Bytes{1});
  EXPECT_EQ(buffer->get(512), Bytes{0});  // 512 as a byte
  // A repeated sequence number finds the newest packet.
  buffer->push(1, Bytes{9});
  EXPECT_EQ(buffer->get(1), Bytes{9});
}

TEST(AirplayTimingResponder, Answers32ByteRequestsFromTheReceiverOnly) {
  test::LogCapture capture;
  Udp responder_socket;
  Udp receiver;
  const SocketAddress responder = responder_socket.address;
  auto stop = new_stop();
  auto thread = spawn_timing_responder(std::move(responder_socket.fd), receiver.address.ip, stop, "Lab");
  ASSERT_TRUE(thread);

  receiver.send(Bytes(31, 0xEE), responder);
  EXPECT_FALSE(receiver.receive());

  Bytes request(40, 0);
  request[2] = 0x12;
  request[3] = 0x34;
  // Bytes 24 to 31 become 0xD8 to 0xDF, a pattern the reply has to echo at bytes 8 to 15.
  for (int i = 24; i < 32; ++i) request[i] = static_cast<std::uint8_t>(0xC0 + i);
  const std::uint64_t before = ntp_now();
  receiver.send(request, responder);
  const auto reply = receiver.receive();
  const std::uint64_t after = ntp_now();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 32u);
  EXPECT_EQ((*reply)[0], 0x80);
  EXPECT_EQ((*reply)[1], 0xD3);
  EXPECT_EQ((*reply)[2], 0x12);
  EXPECT_EQ((*reply)[3], 0x34);
  EXPECT_EQ(be32(&(*reply)[4]), 0u);
  EXPECT_TRUE(std::equal(reply->begin() + 8, reply->begin() + 16, request.begin() + 24));
  const std::uint64_t received = be64(&(*reply)[16]);
  const std::uint64_t sent = be64(&(*reply)[24]);
  EXPECT_LE(before, received);
  EXPECT_LE(received, sent);
  EXPECT_LE(sent, after);

  // Another host's request gets nothing: the reply would go wherever its source says.
  Udp stranger("127.0.0.2");
  stranger.send(request, responder);
  EXPECT_FALSE(stranger.receive());

  // No packet arrives to wake the responder now, so it has to look at the flag by itself within
  // this limit.
  EXPECT_LT(stop_and_join(stop, *thread), std::chrono::milliseconds(900));
  EXPECT_EQ(capture.count("AirPlay timing: short packet (31 bytes), ignoring"), 1);
  EXPECT_EQ(capture.count("AirPlay NTP timing: receiver engaged (first timing request from 127.0.0.1:"), 1);
  EXPECT_EQ(capture.count("not the receiver"), 1);
  EXPECT_EQ(capture.count("AirPlay timing responder: exiting"), 1);
}

// Runs a resend responder for the length of one test. The buffer, counters and flag are shared
// with its thread, so a test can push packets after the start and then watch the counters.
struct AirplayResendResponder : ::testing::Test {
  // Installed before the responder starts: the logger is set up before threads that log.
  test::LogCapture capture;
  Udp sender_control;  // the session's control socket, which the responder owns
  Udp receiver{"127.0.0.1", std::chrono::milliseconds(200)};
  SocketAddress responder;
  std::shared_ptr<ResendBuffer> buffer = ResendBuffer::create();
  std::shared_ptr<ResendStats> stats = std::make_shared<ResendStats>();
  StopFlag stop = new_stop();
  std::thread thread;

  void SetUp() override {
    responder = sender_control.address;
    auto started = spawn_resend_responder(std::move(sender_control.fd), receiver.address, buffer, stats, stop, "Lab");
    ASSERT_TRUE(started);
    thread = std::move(*started);
  }
  void TearDown() override {
    // A test may have joined the thread already, and a failed start leaves none. Joining again
    // would throw, while destroying a joinable std::thread would terminate the process.
    if (thread.joinable()) stop_and_join(stop, thread);
  }
  // Both numbers go big-endian: first 65535 and count 3 become FF FF 00 03. Another type makes a
  // datagram of the right length that isn't a resend request.
  static Bytes request(std::uint16_t first, std::uint16_t count, std::uint8_t type = 0xD5) {
    return {0x80, type, 0x00, 0x01, static_cast<std::uint8_t>(first >> 8), static_cast<std::uint8_t>(first),
            static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
  }
  // Every reply that arrives until the receive time-out.
  std::vector<Bytes> replies() const {
    // The time-out starts again for each datagram, so the loop ends after 200 ms of silence, not
    // 200 ms in total. That pause also gives the responder time to handle requests that get no
    // reply.
    std::vector<Bytes> out;
    while (auto reply = receiver.receive()) out.push_back(std::move(*reply));
    return out;
  }
  // Waits until the responder has counted `n` requests.
  void wait_requests(std::uint64_t n) const {
    // Gives up after 200 rounds of 5 ms, about a second, without failing; the caller's own check
    // of the counter reports it.
    for (int i = 0; i < 200 && stats->requests.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

TEST_F(AirplayResendResponder, OtherDatagramsAreNotCounted) {
  receiver.send(request(1, 1, 0xD4), responder);
  receiver.send(Bytes{0x80, 0xD5, 0, 1, 0, 1, 0}, responder);
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(stats->requests.load(), 0u);

  // With packet 7 stored the request could be served, so a refusal has to come from its source
  // address. replies() listens on the receiver, so the unchanged counter is what covers the
  // stranger.
  buffer->push(7, Bytes{7});
  Udp stranger("127.0.0.2");
  stranger.send(request(7, 1), responder);
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(stats->requests.load(), 0u);
}

TEST_F(AirplayResendResponder, CountZeroCountsTheRequestOnly) {
  buffer->push(1, Bytes{1});
  receiver.send(request(1, 0), responder);
  wait_requests(1);
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(stats->requests.load(), 1u);
  EXPECT_EQ(stats->resent.load(), 0u);
  EXPECT_EQ(capture.count("AirPlay resend: receiver 127.0.0.1:"), 1);
  // The exit line is checked only after the join, when the thread has surely finished logging;
  // TearDown then finds nothing to join.
  stop_and_join(stop, thread);
  EXPECT_EQ(capture.count("AirPlay resend responder: exiting after 1 resend request(s), 0 packet(s) re-sent"), 1);
}

TEST_F(AirplayResendResponder, WrapsAt65535AndSendsStoredPacketsAsFirstSent) {
  // 65534 and 2 lie just outside the request, so a range off by one at either end would show.
  // Three packets from 65535 are 65535, 0 and 1.
  for (std::uint16_t seq : {65534, 65535, 0, 1, 2}) {
    buffer->push(seq, Bytes{0x80, 0x60, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0xAB});
  }
  receiver.send(request(65535, 3), responder);
  const auto got = replies();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Bytes{0x80, 0xD6, 0xFF, 0xFF, 0x80, 0x60, 0xFF, 0xFF, 0xAB}));
  EXPECT_EQ(got[1], (Bytes{0x80, 0xD6, 0x00, 0x00, 0x80, 0x60, 0x00, 0x00, 0xAB}));
  EXPECT_EQ(got[2], (Bytes{0x80, 0xD6, 0x00, 0x01, 0x80, 0x60, 0x00, 0x01, 0xAB}));
  EXPECT_EQ(stats->resent.load(), 3u);
}

TEST_F(AirplayResendResponder, ACountOf500SendsAtMost128AndSkipsMissingPackets) {
  for (int seq = 0; seq < 512; ++seq) {
    if (seq != 3) buffer->push(static_cast<std::uint16_t>(seq), Bytes{static_cast<std::uint8_t>(seq)});
  }
  receiver.send(request(0, 500), responder);
  const auto got = replies();
  // The limit of 128 counts sequence numbers looked up, not packets sent: the gap at 3 is not made
  // up with packet 128.
  ASSERT_EQ(got.size(), 127u);  // 0..127 without the missing 3
  EXPECT_EQ(got.back()[3], 127);
  EXPECT_EQ(stats->requests.load(), 1u);
  EXPECT_EQ(stats->resent.load(), 127u);
}

// Full packets as a realtime stream sends them: one request for 128 of them (186 KB of
// replies for 8 bytes, from any sender that claims the receiver's address) is answered
// only up to the budget.
TEST_F(AirplayResendResponder, OneRequestGetsNoMoreThanTheBudget) {
  // Each reply is these 1452 bytes plus a four-byte header, which gives the 1456 used as the
  // divisor below.
  for (int seq = 0; seq < 128; ++seq) buffer->push(static_cast<std::uint16_t>(seq), Bytes(1452, 0x5A));
  receiver.send(request(0, 128), responder);
  const auto got = replies();
  std::size_t bytes = 0;
  for (const auto& reply : got) bytes += reply.size();
  EXPECT_LE(bytes, kResendBudgetBytesPerSecond);
  EXPECT_EQ(got.size(), kResendBudgetBytesPerSecond / 1456);  // whole replies until the budget runs out
  EXPECT_EQ(stats->resent.load(), got.size());
}

TEST(AirplayResendBudget, FillsAtItsRateUpToOneSecondsWorth) {
  using namespace std::chrono_literals;
  const ResendBudget::Instant t0{};
  ResendBudget budget(1000, t0);
  EXPECT_TRUE(budget.take(600, t0));
  EXPECT_FALSE(budget.take(600, t0));  // 400 left: nothing is taken
  EXPECT_TRUE(budget.take(400, t0));
  EXPECT_FALSE(budget.take(1, t0));
  // A refused take keeps the refill: half a second at 1000 per second gives 500, too little for
  // 600 but still there for the next line.
  EXPECT_FALSE(budget.take(600, t0 + 500ms));  // 500 back
  EXPECT_TRUE(budget.take(500, t0 + 500ms));
  EXPECT_FALSE(budget.take(1001, t0 + 1h));  // never more than a second's worth
  EXPECT_TRUE(budget.take(1000, t0 + 1h));
  EXPECT_FALSE(budget.take(1, t0 + 1h - 1s));  // time going back gives nothing
}

// Nothing here stops a thread, so each test has to call stop_and_join before this goes away.
struct SyncCase {
  Udp control_socket;  // the session's control socket
  Udp receiver{"127.0.0.1", std::chrono::milliseconds(1500)};
  SharedRtpTime rtptime = std::make_shared<std::atomic<std::uint32_t>>(1000);
  StopFlag stop = new_stop();
};

TEST(AirplaySyncSender, NtpAnchorThenOncePerSecond) {
  test::LogCapture capture;
  SyncCase c;
  auto thread = start_ntp_sync_sender(std::move(c.control_socket.fd), c.receiver.address, c.rtptime, 88200, c.stop,
                                      "Lab");
  ASSERT_TRUE(thread);
  const auto first = c.receiver.receive();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 20u);
  EXPECT_EQ((*first)[0], 0x90);
  EXPECT_EQ((*first)[1], 0xD4);
  EXPECT_EQ(be32(&(*first)[4]), static_cast<std::uint32_t>((1ull << 32) - 87200));
  EXPECT_EQ(be32(&(*first)[16]), 1000u);
  EXPECT_NEAR(static_cast<double>(be64(&(*first)[8]) >> 32), static_cast<double>(ntp_now() >> 32), 2.0);

  c.rtptime->store(5000);  // read afresh for every packet
  // The store above has to land before this packet is built; the gap of about a second between
  // packets leaves room for it.
  const auto second = c.receiver.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0], 0x80);
  EXPECT_EQ(be32(&(*second)[16]), 5000u);
  EXPECT_EQ(be32(&(*second)[4]), 5000u - 88200u);
  // Well under the one-second period, so the sender can't sleep through a whole interval before
  // looking at the flag.
  EXPECT_LT(stop_and_join(c.stop, *thread), std::chrono::milliseconds(300));
  EXPECT_EQ(capture.count("AirPlay NTP sync: anchor sync sent to 127.0.0.1:"), 1);
  EXPECT_EQ(capture.count("AirPlay NTP sync sender exiting after 2 packets"), 1);
}

TEST(AirplaySyncSender, PtpIdentityFollowsTheClockLock) {
  SyncCase c;
  auto clock = std::make_shared<PtpClock>();
  clock->clock_id = 0x0123456789ABCDEFull;
  const SocketAddress to = c.receiver.address;
  // Runs a fresh sender up to its first packet and stops it. Each run needs a socket of its own
  // because the sender takes the descriptor.
  auto first_packet = [&](UniqueFd fd) {
    const std::uint64_t before = clock->now_ns();
    auto thread = start_ptp_sync_sender(std::move(fd), to, c.rtptime, 88200, clock, c.stop, "Lab");
    EXPECT_TRUE(thread);
    // Read once the start call returns, so the upper bound checked below requires the first
    // packet's time to have been taken by then.
    const std::uint64_t after = clock->now_ns();
    auto packet = c.receiver.receive();
    stop_and_join(c.stop, *thread);
    // All three runs share the flag, and left set it would stop the next sender. It is cleared
    // only after the join, so the old thread can't miss it.
    c.stop->store(false);
    EXPECT_TRUE(packet && packet->size() == 28u);
    return std::tuple(*packet, before, after);
  };

  const auto [own, own_before, own_after] = first_packet(std::move(c.control_socket.fd));
  EXPECT_EQ(own[0], 0x90);
  EXPECT_EQ(own[1], 0xD7);
  EXPECT_EQ(be64(&own[20]), clock->clock_id);
  EXPECT_GE(be64(&own[8]), own_before);
  EXPECT_LE(be64(&own[8]), own_after);

  // Locked but with no grandmaster identity yet: still our own timeline.
  clock->locked = true;
  clock->offset_ns = 5'000'000'000;
  Udp second;
  const auto [unknown, u_before, u_after] = first_packet(std::move(second.fd));
  EXPECT_EQ(be64(&unknown[20]), clock->clock_id);

  clock->receiver_clock_id = 0xFEDCBA9876543210ull;
  Udp third;
  const auto [locked, l_before, l_after] = first_packet(std::move(third.fd));
  EXPECT_EQ(be64(&locked[20]), 0xFEDCBA9876543210ull);
  // Once locked with an identity, the packet's time is the local clock plus the offset, so both
  // bounds move by the same 5 s.
  EXPECT_GE(be64(&locked[8]), l_before + 5'000'000'000ull);
  EXPECT_LE(be64(&locked[8]), l_after + 5'000'000'000ull);
}

TEST(AirplayPtpClock, TimelineChoiceNeverWraps) {
  PtpClock clock;
  clock.clock_id = 7;
  using Timeline = PtpClock::Timeline;
  EXPECT_EQ(clock.timeline_at(100), (Timeline{7, 100}));
  clock.locked = true;
  clock.receiver_clock_id = 0x1234;
  clock.offset_ns = -5;
  // 5 - 5 = 0 is still valid, while 4 - 5 would be negative, so the next line expects our own
  // identity with the time unshifted.
  EXPECT_EQ(clock.timeline_at(5), (Timeline{0x1234, 0}));
  EXPECT_EQ(clock.timeline_at(4), (Timeline{7, 4}));  // negative: our own
  clock.offset_ns = std::numeric_limits<std::int64_t>::min();
  // The offset is -2^63, which has no positive counterpart in int64. 10 is far too small for it,
  // while 2^63 in the next line lands exactly on zero.
  EXPECT_EQ(clock.timeline_at(10), (Timeline{7, 10}));
  EXPECT_EQ(clock.timeline_at(1ull << 63), (Timeline{0x1234, 0}));
  clock.offset_ns = std::numeric_limits<std::int64_t>::max();
  // 2^64 - 11 plus 2^63 - 1 passes 64 bits. 1 plus 2^63 - 1 gives 2^63, too big for a signed value
  // but valid as an unsigned one.
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max() - 10;
  EXPECT_EQ(clock.timeline_at(big), (Timeline{7, big}));  // beyond 64 bits: our own
  EXPECT_EQ(clock.timeline_at(1), (Timeline{0x1234, (1ull << 63)}));
  // A zero identity counts as none, even with the lock set and an offset that would fit.
  clock.receiver_clock_id = 0;
  EXPECT_EQ(clock.timeline_at(1), (Timeline{7, 1}));
}

}  // namespace
}  // namespace corvane::airplay
