/*
 * Runs the realtime RTP sender against a UDP socket on loopback and checks each datagram's time,
 * header, decrypted payload and nonce counter. Most tests go through a harness that calls the
 * sender directly on a scripted clock: the clock's hook drains the socket, and the drain stamps
 * each packet and raises the stop flag once enough have come. Expected times are therefore exact
 * multiples of the packet period. The last test uses the spawned thread and real time instead, so
 * it checks only sizes and minimum counts.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "airplay/alac.hpp"
#include "airplay/ap2/ap2_session_audio.hpp"
#include "airplay/ap2/sealed_audio.hpp"
#include "support/log_capture.hpp"

namespace corvane::ap2 {
namespace {

using namespace std::chrono_literals;
using test::Instant;

constexpr auto kPeriod = std::chrono::nanoseconds(airplay::kRtpPacketPeriodNs);

using test::be16;
using test::be32;

// Port 0 lets the kernel pick a free port, so tests running side by side don't collide. The socket
// must be non-blocking: drain() reads until recv fails, and a blocking one would hang there.
UniqueFd udp_on_loopback() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const Sockaddr any = to_sockaddr({Ipv4Address::loopback(), 0});
  EXPECT_EQ(::bind(fd.get(), any.get(), any.length), 0);
  return fd;
}

// One datagram as the fake receiver got it, and when.
struct Got {
  Instant at;
  Bytes bytes;
  std::uint16_t seq() const { return be16(bytes, 2); }
  std::uint32_t rtp() const { return be32(bytes, 4); }
  // The first 12 bytes are the RTP header, passed apart from the sealed rest. The result carries
  // the plaintext, if it opened, and the nonce counter.
  test::Opened open(const Key32& key) const {
    return test::open_audio(key, std::span(bytes).first(12), std::span(bytes).subspan(12));
  }
};

// The realtime sender against a UDP fake receiver on loopback.
class RealtimeHarness {
 public:
  // The clock hook captures this, so a harness must stay where it was built. receiver_ is declared
  // last but is already bound here, because member initialisers run before the constructor body.
  RealtimeHarness() {
    args.name = "Kitchen";
    args.data_addr = *local_address_of(receiver_.get());
    args.socket = udp_on_loopback();
    args.stop_flag = audio.stop;
    args.dead_flag = dead;
    args.rtp_time = rtp_time;
    args.resend_buffer = resend;
    args.key = test::test_key();
    args.first_rtp_time = 5000;
    args.ssrc = 0x11223344;
    args.first_seq = 1000;
    audio.on_clock = [this] { drain(); };
  }

  // Usable once per harness, since args is moved into the sender. Changes to args must come before
  // this call. The closing drain picks up datagrams sent after the clock hook last ran.
  void run(std::size_t packets) {
    stop_after = packets;
    run_realtime_sender(std::move(args), audio.pacing());
    drain();
  }

  // Slot 0 is due one whole period after the start, not at the start itself, hence the + 1.
  Instant deadline(std::uint64_t slot) const { return audio.start() + kPeriod * static_cast<std::int64_t>(slot + 1); }

  test::ScriptedAudio audio;
  // Members are initialised in declaration order, so audio has to stay above args, which takes its
  // receiver from it.
  RealtimeSenderArgs args{.audio_rx = audio.take_receiver()};
  std::shared_ptr<std::atomic<bool>> dead = std::make_shared<std::atomic<bool>>(false);
  airplay::SharedRtpTime rtp_time = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<airplay::ResendBuffer> resend = airplay::ResendBuffer::create();
  std::vector<Got> got;
  std::size_t stop_after = 0;
  std::function<void(std::size_t)> on_packet;
  const Key32 key = test::test_key();

 private:
  void drain() {
    std::uint8_t buffer[2048];
    for (;;) {
      // 2048 bytes leave room for the 1452-byte packets; a datagram larger than the buffer would
      // be cut short.
      const ssize_t n = ::recv(receiver_.get(), buffer, sizeof buffer, 0);
      if (n < 0) return;
      got.push_back({audio.clock.peek(), Bytes(buffer, buffer + n)});
      // Stop is raised before on_packet runs, and from within the hook, so the sender can end
      // after exactly stop_after packets.
      if (got.size() >= stop_after) audio.stop->store(true);
      if (on_packet) on_packet(got.size() - 1);
    }
  }
  UniqueFd receiver_ = udp_on_loopback();
};

Bytes escape_of(const std::vector<std::int16_t>& samples) { return airplay::alac_escape_frame(samples); }
// One packet holds 352 stereo frames, thus 704 samples, while its RTP timestamp advances by 352.
const Bytes kSilentFrame = escape_of(std::vector<std::int16_t>(704, 0));

TEST(Ap2RealtimeSender, IdleStreamIsSilenceOnEveryDeadline) {
  corvane::test::LogCapture log;
  RealtimeHarness h;
  const std::size_t packets = 400;  // past the 3 s warning (376 periods)
  h.run(packets);

  ASSERT_EQ(h.got.size(), packets);
  for (std::size_t i = 0; i < packets; ++i) {
    const Got& g = h.got[i];
    SCOPED_TRACE(i);
    // The 704 samples take 1408 bytes and the ALAC escape frame adds 8, giving 1416.
    ASSERT_EQ(g.bytes.size(), 1452u);  // 12 + 1416 + 16 + 8
    EXPECT_EQ(g.at, h.deadline(i));
    EXPECT_EQ(g.bytes[0], 0x80);
    // Only the first packet has the RTP marker bit (0x80) set; the payload type is 0x60 in both
    // cases.
    EXPECT_EQ(g.bytes[1], i == 0 ? 0xE0 : 0x60);
    EXPECT_EQ(g.seq(), 1000 + i);
    EXPECT_EQ(g.rtp(), 5000 + 352 * i);
    EXPECT_EQ(be32(g.bytes, 8), 0x11223344u);
    const auto opened = g.open(h.key);
    ASSERT_TRUE(opened.plain);
    EXPECT_EQ(*opened.plain, kSilentFrame);
    EXPECT_EQ(opened.counter, 1000 + i);
  }
  // After the run the shared time is that of the next packet: the last one carries 145448, the
  // shared value is 145800.
  EXPECT_EQ(h.rtp_time->load(), 5000u + 352 * packets);
  // Every datagram is kept for the resend responder, byte for byte.
  EXPECT_EQ(h.resend->get(1000 + packets - 1), h.got.back().bytes);
  EXPECT_EQ(h.resend->get(1000), h.got.front().bytes);
  EXPECT_EQ(log.count("AirPlay 2 RTP sender → 127.0.0.1:"), 1);
  EXPECT_EQ(log.count("(seq=1000, rtptime=5000)"), 1);
  EXPECT_EQ(log.count("AirPlay 2: stream open — first packet (1452 bytes) sent to 127.0.0.1:"), 1);
  EXPECT_EQ(log.count("AirPlay 2: no audio from the source after 3s — is something playing with Corvane selected as "
                      "the Windows output device? (streaming silence to keep the timeline anchored)"),
            1);
  EXPECT_EQ(log.count(fmt::format("AirPlay 2 RTP sender stopped after {} packets ({} silence-filled)", packets,
                                  packets)),
            1);
}

TEST(Ap2RealtimeSender, SteadyAudioGoesOutInOrder) {
  corvane::test::LogCapture log;
  RealtimeHarness h;
  // 30 packets span about 240 ms, so 400 ms of audio never runs dry and no silence is expected.
  h.audio.steady(0ms, 400ms);
  h.run(30);
  ASSERT_EQ(h.got.size(), 30u);
  for (std::size_t i = 0; i < h.got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h.got[i].at, h.deadline(i));
    EXPECT_EQ(*h.got[i].open(h.key).plain, escape_of(test::counting(704, i * 704)));
  }
  EXPECT_EQ(log.count("no audio from the source"), 0);
  EXPECT_EQ(log.count("stopped after 30 packets (0 silence-filled)"), 1);
}

TEST(Ap2RealtimeSender, PartialPacketWaitsAndBacklogIsCut) {
  struct Case {
    const char* name;
    std::size_t first;  // samples at the start
    std::vector<Bytes> payloads;
    std::string line;
  };
  const std::vector<Case> cases{
      // 300 samples before the deadline: silence then, the 300 go with the next 404.
      {"300 samples", 300, {kSilentFrame, escape_of(test::counting(704, 0))}, ""},
      // 3000 pending at a send: the newest 1408 stay.
      {"3000 samples",
       3000,
       {escape_of(test::counting(704, 1592)), escape_of(test::counting(704, 2296))},
       "AirPlay 2 RTP sender: dropped 1592 samples of backlog to cap latency"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::test::LogCapture log;
    RealtimeHarness h;
    h.audio.chunk_at(0ms, test::le_bytes(test::counting(c.first, 0)));
    // 10 ms falls between the first deadline (about 7.98 ms) and the second (about 15.96 ms), so
    // 300 + 404 makes exactly one packet in time for the second.
    if (c.first == 300) h.audio.chunk_at(10ms, test::le_bytes(test::counting(404, 300)));
    h.run(c.payloads.size());
    ASSERT_EQ(h.got.size(), c.payloads.size());
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
      EXPECT_EQ(h.got[i].at, h.deadline(i)) << i;
      EXPECT_EQ(*h.got[i].open(h.key).plain, c.payloads[i]) << i;
    }
    if (!c.line.empty()) {
      EXPECT_EQ(log.count(c.line), 1);
    }
  }
}

// The thread is held up past the deadline of the second packet, with audio pending.
TEST(Ap2RealtimeSender, StallSkipsSlotsButNoSequenceNumbers) {
  struct Case {
    const char* name;
    Clock::Duration stall;
    std::uint64_t skipped;
  };
  // 1.5 s is about 187.9 periods, rounded up to 188 so that the next packet lands on a deadline
  // still ahead. A delay of exactly 1 s does not yet count as a stall.
  const std::vector<Case> cases{{"1.5 s", 1500ms, 188}, {"exactly 1 s", 1s, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::test::LogCapture log;
    RealtimeHarness h;
    // 300 samples are too few for a packet, so the first one is silence and this audio is still
    // pending when the stall comes.
    h.audio.chunk_at(0ms, test::le_bytes(test::counting(300, 0)));
    h.on_packet = [&](std::size_t index) {
      // The first packet leaves at deadline 0; one period more reaches deadline 1, and the stall
      // is counted from there.
      if (index == 0) h.audio.clock.advance(kPeriod + c.stall);
    };
    h.run(2);
    ASSERT_EQ(h.got.size(), 2u);
    const Got& next = h.got[1];
    EXPECT_EQ(next.seq(), 1001);
    EXPECT_EQ(next.open(h.key).counter, 1001u);
    EXPECT_EQ(next.rtp(), 5000u + 352 * (1 + c.skipped));
    if (c.skipped != 0) {
      // 188 skipped slots of 352 frames make 66176, on top of the ordinary step of 352.
      EXPECT_EQ(next.rtp() - h.got[0].rtp(), 352u + 66176u);
      EXPECT_EQ(next.at, h.deadline(1 + c.skipped));
      EXPECT_EQ(*next.open(h.key).plain, kSilentFrame);  // the pending audio went
      EXPECT_EQ(log.count("AirPlay 2 RTP sender: stalled 1.5s; skipped 188 packet slots to stay glued to "
                          "wall-clock"),
                1);
      // Skipped slots count as packets here: 2 sent and 188 skipped make 190. Only the two sent
      // count as silence-filled.
      EXPECT_EQ(log.count("stopped after 190 packets (2 silence-filled)"), 1);
    } else {
      EXPECT_EQ(next.at, h.deadline(1) + c.stall);  // late, at once
      EXPECT_EQ(log.count("stalled"), 0);
    }
  }
}

// The sequence number wraps from 65535 to 0 while the counter goes on to 65536, so no nonce
// repeats under the same key. The resend buffer is looked up by the wrapped number.
TEST(Ap2RealtimeSender, NonceCounterGoesOnPastTheSequenceNumberWrap) {
  RealtimeHarness h;
  h.args.first_seq = 65535;
  h.run(3);
  ASSERT_EQ(h.got.size(), 3u);
  EXPECT_EQ(h.got[1].seq(), 0);
  EXPECT_EQ(h.got[1].open(h.key).counter, 65536u);
  EXPECT_EQ(h.got[2].open(h.key).counter, 65537u);
  EXPECT_TRUE(h.resend->get(1));
}

TEST(Ap2RealtimeSender, Endings) {
  struct Case {
    const char* name;
    std::function<void(RealtimeHarness&)> setup;
    std::size_t packets;
    bool dead;
    std::string line;
    bool stop_line;
  };
  const std::vector<Case> cases{
      {"stop before the start", [](RealtimeHarness& h) { h.audio.stop->store(true); }, 0, false, "", true},
      {"stop while waiting", [](RealtimeHarness& h) { h.audio.stop_at(12ms); }, 1, false, "", true},
      // The whole packets still pending go out first.
      {"source gone",
       [](RealtimeHarness& h) {
         // 1500 samples hold two whole packets (1408); the other 92 are too few for a third.
         h.audio.chunk_at(0ms, test::le_bytes(test::counting(1500, 0)));
         h.audio.gone_at(1ms);
       },
       2, false, "", true},
      {"send failure",
       [](RealtimeHarness& h) { h.args.data_addr = {Ipv6Address::loopback(), 9}; },  // not from an IPv4 socket
       0, true, "AirPlay 2 RTP send failed: sendto: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::test::LogCapture log;
    RealtimeHarness h;
    c.setup(h);
    // 100 is only an upper bound; each case must end by its own cause well before it.
    h.run(100);
    EXPECT_EQ(h.got.size(), c.packets);
    EXPECT_EQ(h.dead->load(), c.dead);
    if (!c.line.empty()) {
      EXPECT_EQ(log.count(c.line), 1);
    }
    // A failed send sets the dead flag and leaves out the stop line, whereas the other endings log
    // it and leave the flag clear.
    EXPECT_EQ(log.count(fmt::format("AirPlay 2 RTP sender stopped after {} packets", c.packets)), c.stop_line ? 1 : 0);
  }
}

// The real thread on the real clock, as the session runs it.
TEST(Ap2RealtimeSender, SpawnedThreadStreamsUntilStopped) {
  corvane::test::LogCapture log;
  Broadcaster broadcaster;
  UniqueFd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const Sockaddr any = to_sockaddr({Ipv4Address::loopback(), 0});
  ASSERT_EQ(::bind(receiver.get(), any.get(), any.length), 0);
  // The time-out makes a missing packet fail the recv below instead of hanging the test.
  ASSERT_TRUE(set_io_timeouts(receiver.get(), 1000ms));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  RealtimeSenderArgs args{.audio_rx = broadcaster.subscribe(std::nullopt)};
  args.name = "Kitchen";
  args.data_addr = *local_address_of(receiver.get());
  args.socket = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  args.stop_flag = stop;
  args.dead_flag = std::make_shared<std::atomic<bool>>(false);
  args.rtp_time = std::make_shared<std::atomic<std::uint32_t>>(0);
  args.resend_buffer = airplay::ResendBuffer::create();
  args.key = test::test_key();
  // Taken before args is moved away, so the buffer can still be inspected after the thread has
  // ended.
  auto resend = args.resend_buffer;
  auto thread = spawn_realtime_sender(std::move(args));
  ASSERT_TRUE(thread) << thread.error().chain();
  std::uint8_t buffer[2048];
  for (int i = 0; i < 3; ++i) {
    // 1764 bytes are 441 stereo frames, or 10 ms. Silence-filled packets have the same size, so
    // the check holds whichever the sender picks.
    broadcaster.broadcast(std::make_shared<const std::vector<std::uint8_t>>(1764, 0));
    EXPECT_EQ(::recv(receiver.get(), buffer, sizeof buffer, 0), 1452);
  }
  stop->store(true);
  // Joining first ensures the stop line is logged before it is counted. More than three packets
  // may have gone out by then, hence the lower bound on the buffer's size.
  thread->join();
  EXPECT_GE(resend->size(), 3u);
  EXPECT_EQ(log.count("AirPlay 2 RTP sender stopped after"), 1);
}

}  // namespace
}  // namespace corvane::ap2
