#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <numbers>

#include "airplay/alac.hpp"
#include "airplay/ap2/aac_decoder.hpp"
#include "airplay/ap2/ap2_session_audio.hpp"
#include "airplay/ap2/sealed_audio.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace corvane::ap2 {
namespace {

using namespace std::chrono_literals;
using test::Instant;
using LogCapture = corvane::test::LogCapture;

constexpr auto kAlacPeriod = std::chrono::nanoseconds(airplay::kRtpPacketPeriodNs);
constexpr auto kAacPeriod = std::chrono::nanoseconds(kAacPacketPeriodNs);
constexpr std::uint64_t kOurClock = 0x0123456789ABCDEF;

using test::be16;
using test::be32;

// A TCP connection on loopback: the sender's end and the fake receiver's.
struct TcpPair {
  UniqueFd sender;
  UniqueFd receiver;
};
TcpPair tcp_pair(int buffer_bytes = 0) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const Sockaddr any = to_sockaddr({Ipv4Address::loopback(), 0});
  EXPECT_EQ(::bind(listener.get(), any.get(), any.length), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  TcpPair pair;
  pair.sender = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (buffer_bytes != 0) {
    ::setsockopt(pair.sender.get(), SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
    ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  }
  const Sockaddr to = to_sockaddr(*local_address_of(listener.get()));
  EXPECT_EQ(::connect(pair.sender.get(), to.get(), to.length), 0);
  pair.receiver = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  return pair;
}

// One frame as the fake receiver read it off the connection, and when.
struct Frame {
  Instant at;
  Bytes bytes;  // with its 2-byte length
  std::uint16_t seq() const { return be16(bytes, 4); }
  std::uint32_t rtp() const { return be32(bytes, 6); }
  test::Opened open(const Key32& key) const {
    return test::open_audio(key, std::span(bytes).subspan(2, 12), std::span(bytes).subspan(14));
  }
};

// The buffered sender against a TCP fake receiver and a scripted anchor.
class BufferedHarness {
 public:
  explicit BufferedHarness(bool aac = false) {
    TcpPair pair = tcp_pair();
    receiver_ = std::move(pair.receiver);
    args.name = "Den";
    args.data_socket = std::move(pair.sender);
    args.stop_flag = audio.stop;
    args.rtp_time = rtp_time;
    args.seq = seq;
    args.anchor = [this](const RateAnchor& anchor) -> Result<void> {
      anchors.push_back({audio.clock.peek(), anchor});
      if (anchors.size() <= failing_anchors) return fail("SETRATEANCHORTIME → 500 Internal Server Error");
      return {};
    };
    ptp->clock_id = kOurClock;
    ptp->epoch = audio.start() - 2300ms;  // our PTP time is 2.3 s at the start
    args.clock = ptp;
    args.dead_flag = dead;
    args.key = test::test_key();
    args.first_rtp_time = 7000;
    args.ssrc = 0x55667788;
    args.first_seq = 40;
    args.use_aac = aac;
    audio.on_clock = [this] { drain(); };
  }

  void run(std::size_t frames) {
    stop_after = frames;
    run_buffered_sender(std::move(args), audio.pacing());
    drain();
  }

  struct Anchored {
    Instant at;
    RateAnchor anchor;
  };

  test::ScriptedAudio audio;
  BufferedSenderArgs args{.audio_rx = audio.take_receiver()};
  std::shared_ptr<airplay::PtpClock> ptp = std::make_shared<airplay::PtpClock>();
  std::shared_ptr<std::atomic<bool>> dead = std::make_shared<std::atomic<bool>>(false);
  airplay::SharedRtpTime rtp_time = std::make_shared<std::atomic<std::uint32_t>>(0);
  SharedSeq seq = std::make_shared<std::atomic<std::uint16_t>>(0);
  std::vector<Anchored> anchors;
  std::size_t failing_anchors = 0;
  std::vector<Frame> frames;
  std::size_t stop_after = 0;
  const Key32 key = test::test_key();

 private:
  void drain() {
    std::uint8_t buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(receiver_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      bytes_.insert(bytes_.end(), buffer, buffer + n);
    }
    while (bytes_.size() >= 2 && bytes_.size() >= be16(bytes_, 0)) {
      const std::size_t length = be16(bytes_, 0);
      ASSERT_GE(length, 14u);
      frames.push_back({audio.clock.peek(), Bytes(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(length))});
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(length));
      if (frames.size() >= stop_after) audio.stop->store(true);
    }
  }
  UniqueFd receiver_;
  Bytes bytes_;
};

TEST(Ap2BufferedSender, AnchorNetworkTimeRoundsUpFromHalfASecondOn) {
  struct Case {
    std::uint64_t t;
    std::uint64_t network;
  };
  for (const auto& c : std::vector<Case>{{2'300'000'000, 3'000'000'000},
                                         {2'500'000'000, 3'000'000'000},
                                         {2'500'000'001, 4'000'000'000},
                                         {0, 1'000'000'000},
                                         {3'000'000'000, 4'000'000'000},
                                         {~std::uint64_t{0}, ~std::uint64_t{0}}}) {
    EXPECT_EQ(anchor_network_time(c.t), c.network) << c.t;
  }
}

// Nothing goes out before the anchor; the anchor is taken at the first whole packet of
// audio, and the first frame follows one period later.
TEST(Ap2BufferedSender, AlacStreamStartsAtTheAnchor) {
  struct Case {
    const char* name;
    bool receiver_clock;
    std::uint64_t timeline;
    std::uint64_t network;
    const char* whose;
  };
  const std::vector<Case> cases{
      // Our PTP time at the anchor: 2.3 s + 100 ms (the first audio), which rounds to 3 s.
      {"our clock", false, kOurClock, 3'000'000'000, " (our clock)"},
      // The receiver's is 0.4 s ahead: 2.8 s, which rounds to 4 s.
      {"the receiver's clock", true, 0x00AA00BB00CC00DD, 4'000'000'000, " (receiver's clock)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    BufferedHarness h;
    if (c.receiver_clock) {
      h.ptp->receiver_clock_id = c.timeline;
      h.ptp->offset_ns = 400'000'000;
      h.ptp->locked = true;
    }
    h.audio.steady(100ms, 400ms);
    h.run(20);

    ASSERT_EQ(h.anchors.size(), 1u);
    const auto& anchored = h.anchors[0];
    EXPECT_EQ(anchored.at, h.audio.start() + 100ms);
    EXPECT_EQ(anchored.anchor, (RateAnchor{1, 7000, c.network, c.timeline}));
    ASSERT_EQ(h.frames.size(), 20u);
    for (std::size_t i = 0; i < h.frames.size(); ++i) {
      const Frame& f = h.frames[i];
      SCOPED_TRACE(i);
      ASSERT_EQ(f.bytes.size(), 1454u);  // 2 + 12 + 1416 + 16 + 8
      EXPECT_EQ(be16(f.bytes, 0), 1454u);
      EXPECT_EQ(f.at, anchored.at + kAlacPeriod * static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(f.bytes[2], 0x80);
      EXPECT_EQ(f.bytes[3], i == 0 ? 0xE0 : 0x60);
      EXPECT_EQ(f.seq(), 40 + i);
      EXPECT_EQ(f.rtp(), 7000 + 352 * i);
      EXPECT_EQ(be32(f.bytes, 10), 0x55667788u);
      const auto opened = f.open(h.key);
      ASSERT_TRUE(opened.plain);
      EXPECT_EQ(opened.counter, 40 + i);
      EXPECT_EQ(*opened.plain, airplay::alac_escape_frame(test::counting(704, i * 704)));
    }
    EXPECT_EQ(h.seq->load(), 60);
    EXPECT_EQ(h.rtp_time->load(), 7000u + 352 * 20);
    EXPECT_EQ(log.count("AirPlay 2 buffered sender → Some(127.0.0.1:"), 1);
    EXPECT_EQ(log.count("(seq=40, rtptime=7000)"), 1);
    EXPECT_EQ(log.count(fmt::format("AirPlay 2: anchored at first audio — rtpTime 7000 on timeline {:#018x}{}",
                                    c.timeline, c.whose)),
              1);
    EXPECT_EQ(log.count("AirPlay 2: buffered ALAC audio flowing — first packet (1454 bytes framed)"), 1);
    EXPECT_EQ(log.count("AirPlay 2 buffered sender stopped after 20 packets"), 1);
  }
}

// The receiver refuses the first anchors: each retry waits a second and a whole packet of
// audio; the audio collected meanwhile is kept, the newest 2 s of it.
TEST(Ap2BufferedSender, FailedAnchorIsRetriedAfterASecondKeepingTheNewestAudio) {
  LogCapture log;
  BufferedHarness h;
  h.failing_anchors = 3;
  h.audio.steady(0ms, 3600ms);
  h.run(3);

  ASSERT_EQ(h.anchors.size(), 4u);
  for (std::size_t i = 1; i < h.anchors.size(); ++i) {
    EXPECT_GE(h.anchors[i].at - h.anchors[i - 1].at, 1s) << i;
    EXPECT_LT(h.anchors[i].at - h.anchors[i - 1].at, 1s + 20ms) << i;
  }
  const Instant anchored = h.anchors.back().at;
  ASSERT_EQ(h.frames.size(), 3u);
  for (const auto& f : h.frames) EXPECT_GT(f.at, anchored);
  EXPECT_EQ(log.count("AirPlay 2 anchor failed (will retry): SETRATEANCHORTIME → 500 Internal Server Error"), 3);

  // The first frame after the anchor starts within the newest 176,400 samples collected
  // before the anchor's round (that round's chunk came on top), and the frames go on from
  // there without a gap.
  const std::size_t received = 882 * static_cast<std::size_t>((anchored - h.audio.start()) / 10ms + 1);
  const auto first = *h.frames[0].open(h.key).plain;
  std::optional<std::size_t> start;
  for (std::size_t s = received - 176400 - 882; s <= received - 176400 && !start; ++s) {
    if (first == airplay::alac_escape_frame(test::counting(704, s))) start = s;
  }
  ASSERT_TRUE(start);
  EXPECT_GT(*start, 0u);
  for (std::size_t f = 1; f < 3; ++f) {
    EXPECT_EQ(*h.frames[f].open(h.key).plain, airplay::alac_escape_frame(test::counting(704, *start + 704 * f))) << f;
  }
}

TEST(Ap2BufferedSender, AacFramesDecodeToTheTone) {
  LogCapture log;
  BufferedHarness h(true);
  // About 1 s of a 1 kHz tone on both channels: one block (1024 frames) at the start,
  // which anchors the stream, then 10 ms chunks that come 5 ms late (as they do from a
  // source scheduled a little late), so the chunk before each block's last one can arrive
  // just after a packet's period.
  const auto tone = [](std::size_t from, std::size_t frames) {
    std::vector<std::int16_t> samples;
    for (std::size_t i = from; i < from + frames; ++i) {
      const auto v = static_cast<std::int16_t>(std::lround(12000 * std::sin(2 * std::numbers::pi * 1000 * i / 44100.0)));
      samples.push_back(v);
      samples.push_back(v);
    }
    return test::le_bytes(samples);
  };
  h.audio.chunk_at(0ms, tone(0, 1024));
  for (int chunk = 1; chunk < 100; ++chunk) {
    h.audio.chunk_at(10ms * chunk + 5ms, tone(1024 + 441 * static_cast<std::size_t>(chunk - 1), 441));
  }
  h.audio.stop_at(1100ms);
  h.run(1000);

  ASSERT_GE(h.frames.size(), 30u);
  ASSERT_EQ(h.anchors.size(), 1u);
  std::vector<Bytes> units;
  for (std::size_t i = 0; i < h.frames.size(); ++i) {
    const Frame& f = h.frames[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(be16(f.bytes, 0), f.bytes.size());
    EXPECT_EQ(f.bytes[3], i == 0 ? 0xE0 : 0x60);
    EXPECT_EQ(f.seq(), 40 + i);
    EXPECT_EQ(f.rtp(), 7000 + 1024 * i);
    // The encoder holds one block back, so a packet waits for the block after its own:
    // it goes out at its period, or as soon as that block is complete (within a period).
    // (Past the end of the tone, silence goes out after each 50 ms wait for audio.)
    const Instant due = h.anchors[0].at + kAacPeriod * static_cast<std::int64_t>(i + 1);
    EXPECT_GE(f.at, due);
    if (due + 2 * kAacPeriod < h.audio.start() + 990ms) {
      EXPECT_LT(f.at, due + kAacPeriod);
    }
    auto opened = f.open(h.key);
    ASSERT_TRUE(opened.plain);
    units.push_back(std::move(*opened.plain));
  }
  const auto left = testing::decode_aac_left(units);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1024 * units.size());
  // The middle of the stream: a full-scale tone of the same frequency (10 periods in 441
  // samples), past the encoder's priming delay.
  const std::size_t from = 4096;
  double energy = 0;
  int crossings = 0;
  for (std::size_t i = from; i < from + 4410; ++i) {
    energy += (*left)[i] * (*left)[i];
    crossings += (*left)[i - 1] < 0 && (*left)[i] >= 0;
  }
  EXPECT_GT(std::sqrt(energy / 4410), 0.2);
  EXPECT_NEAR(crossings, 100, 2);
  // No silence was put into the flowing tone: from the end of the encoder's priming delay
  // to the end of the tone no stretch of 1 ms is quiet.
  std::size_t quiet = 0;
  std::size_t longest = 0;
  for (std::size_t i = 2048; i < 42000 && i < left->size(); ++i) {
    quiet = std::abs((*left)[i]) < 0.01f ? quiet + 1 : 0;
    longest = std::max(longest, quiet);
  }
  EXPECT_LT(longest, 44u);
  EXPECT_EQ(log.count("AirPlay 2: buffered AAC-LC audio flowing — first packet ("), 1);
}

// Held up for 6 s after its first packet with 6 s of audio arriving meanwhile, the sender
// sends the whole backlog at once, without sleeping, and reports it once.
TEST(Ap2BufferedSender, BacklogIsSentWithoutSleepingAndReportedPastFiveSeconds) {
  LogCapture log;
  BufferedHarness h;
  h.audio.chunk_at(0ms, test::le_bytes(test::counting(704, 0)));
  const std::size_t burst = 6 * 88200 / 704;  // 751 packets, all due by the end of the hold
  bool held = false;
  std::size_t sleeps_at_hold = 0;
  std::size_t sleeps_after_burst = 0;
  h.audio.on_clock = [&, drain = h.audio.on_clock] {
    drain();
    if (h.frames.size() == 1 && !held) {
      held = true;
      h.audio.clock.advance(6s);
      h.audio.queue_now(test::le_bytes(test::counting(6 * 88200, 704)));
      sleeps_at_hold = h.audio.clock.sleeps.size();
    }
    if (h.frames.size() == 1 + burst && sleeps_after_burst == 0) sleeps_after_burst = h.audio.clock.sleeps.size();
  };
  h.run(1 + burst);
  ASSERT_GE(h.frames.size(), 1 + burst);
  // Between two rounds of at most 33 packets the sender waits for audio (50 ms here, as
  // none comes), but it never sleeps for a deadline.
  EXPECT_EQ(sleeps_after_burst, sleeps_at_hold);
  EXPECT_EQ(h.frames[33].at, h.frames[1].at);
  EXPECT_GT(h.frames[34].at, h.frames[33].at);
  for (std::size_t i = 1; i <= burst; ++i) {
    ASSERT_EQ(*h.frames[i].open(h.key).plain, airplay::alac_escape_frame(test::counting(704, 704 * i))) << i;
  }
  EXPECT_EQ(log.count("AirPlay 2 buffered sender: "), 1);
  EXPECT_EQ(log.count("s of audio pending (the receiver takes it slower than real time)"), 1);
  EXPECT_EQ(log.count("AirPlay 2: 500 buffered packets sent (3 s)"), 1);
}

// A receiver that takes the stream slower than real time leaves audio pending; past 10 s
// of it the sender gives up with a warning and marks the session dead.
TEST(Ap2BufferedSender, BacklogPastTenSecondsIsDead) {
  LogCapture log;
  BufferedHarness h;
  h.audio.chunk_at(0ms, test::le_bytes(test::counting(704, 0)));
  bool held = false;
  h.audio.on_clock = [&, drain = h.audio.on_clock] {
    drain();
    if (h.frames.size() == 1 && !held) {
      held = true;
      h.audio.clock.advance(11s);
      h.audio.queue_now(test::le_bytes(test::counting(11 * 88200, 704)));
    }
  };
  h.run(100000);
  EXPECT_TRUE(h.dead->load());
  EXPECT_LT(h.frames.size(), 100000u);
  EXPECT_EQ(log.count("WARN  corvane::airplay::ap2_session] AirPlay 2 buffered sender: 11.0 s of audio pending, more "
                      "than 10 s (the receiver takes it slower than real time); giving the stream up"),
            1)
      << log.text();
  EXPECT_EQ(log.count("AirPlay 2 buffered sender stopped after"), 0);
}

TEST(Ap2BufferedSender, Endings) {
  struct Case {
    const char* name;
    std::function<void(BufferedHarness&)> setup;
    std::size_t frames;
    bool stop_line;
    std::string line;
  };
  const std::vector<Case> cases{
      {"stop before the start", [](BufferedHarness& h) { h.audio.stop->store(true); }, 0, true, ""},
      {"no audio: a warning, nothing sent", [](BufferedHarness& h) { h.audio.stop_at(3100ms); }, 0, true,
       "AirPlay 2: no audio from the source after 3s — is something playing with Corvane selected as the Windows "
       "output device?"},
      // A closed subscription ends the thread at once, audio pending or not.
      {"source gone",
       [](BufferedHarness& h) {
         h.audio.steady(0ms, 100ms);
         h.audio.gone_at(100ms);
       },
       0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    BufferedHarness h;
    c.setup(h);
    const bool gone = std::string(c.name) == "source gone";
    h.run(gone ? 1000 : 1);
    if (!gone) {
      EXPECT_EQ(h.frames.size(), c.frames);
    }
    EXPECT_FALSE(h.dead->load());
    EXPECT_EQ(log.count("AirPlay 2 buffered sender stopped after"), c.stop_line ? 1 : 0);
    if (!c.line.empty()) {
      EXPECT_EQ(log.count(c.line), 1);
    }
  }
}

// The real thread against a receiver that stops reading: audio comes as fast as the
// sender takes it, and its clock never waits, so the connection's buffers fill at once.
class StuckReceiver {
 public:
  StuckReceiver() {
    TcpPair pair = tcp_pair(4096);
    peer = std::move(pair.receiver);
    shutdown_handle = *duplicate_socket(pair.sender.get());
    BufferedSenderArgs args{.audio_rx = std::move(channel.second)};
    args.name = "Den";
    args.data_socket = std::move(pair.sender);
    args.stop_flag = stop;
    args.rtp_time = std::make_shared<std::atomic<std::uint32_t>>(0);
    args.seq = std::make_shared<std::atomic<std::uint16_t>>(0);
    args.anchor = [](const RateAnchor&) -> Result<void> { return {}; };
    args.clock = std::make_shared<airplay::PtpClock>();
    args.dead_flag = dead;
    args.key = test::test_key();
    airplay::RtpPacing pacing;
    pacing.clock = clock.get();
    const auto chunk = std::make_shared<const std::vector<std::uint8_t>>(1764, 0);
    pacing.wait = [chunk](Receiver<PcmChunk>&, Instant, Recv&) -> std::optional<PcmChunk> { return chunk; };
    started = std::chrono::steady_clock::now();
    thread = std::move(*spawn_buffered_sender(std::move(args), std::move(pacing)));
  }
  ~StuckReceiver() {
    if (thread.joinable()) thread.join();
  }

  std::pair<Sender<PcmChunk>, Receiver<PcmChunk>> channel = make_channel<PcmChunk>(1);
  std::unique_ptr<corvane::testing::FakeClock> clock = std::make_unique<corvane::testing::FakeClock>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> dead = std::make_shared<std::atomic<bool>>(false);
  UniqueFd peer;
  UniqueFd shutdown_handle;
  std::chrono::steady_clock::time_point started;
  std::thread thread;
};

TEST(Ap2BufferedSender, ReceiverThatStopsReadingIsDeadAfterTheSendTimeOut) {
  LogCapture log;
  StuckReceiver s;
  s.thread.join();
  const auto took = std::chrono::steady_clock::now() - s.started;
  EXPECT_TRUE(s.dead->load());
  EXPECT_GE(took, kDataSendTimeout - 100ms);
  EXPECT_LT(took, kDataSendTimeout + 3s);
  EXPECT_EQ(log.count("AirPlay 2 buffered send failed (receiver stopped reading?): write timed out"), 1);
  EXPECT_EQ(log.count("stopped after"), 0);
}

// The session's stop sets the flag and shuts the connection down: a write blocked on a
// full connection returns at once, and ends as a stop, not as a dead receiver.
TEST(Ap2BufferedSender, BlockedWriteEndsWithTheSessionsStop) {
  LogCapture log;
  StuckReceiver s;
  std::this_thread::sleep_for(300ms);  // long enough to fill the buffers and block
  const auto asked = std::chrono::steady_clock::now();
  s.stop->store(true);
  ::shutdown(s.shutdown_handle.get(), SHUT_RDWR);
  s.thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(log.count("AirPlay 2 buffered send failed"), 0);
  EXPECT_EQ(log.count("AirPlay 2 buffered sender stopped after "), 1);
  EXPECT_FALSE(s.dead->load());
}

}  // namespace
}  // namespace corvane::ap2
