/*
 * Tests the RTP sender loop by running it against a scripted clock and scripted audio and
 * comparing the packets it sends with exact bytes and times. A harness feeds PCM chunks in. The
 * sender writes to a real UDP socket on loopback, and its callback records the packet, reads the
 * datagram back and raises the stop flag once enough packets are out. Because time is scripted,
 * deadlines are compared for equality; the last test alone uses a real thread and the real clock,
 * and so checks bounds instead. Separate tests check the AES-CBC payload step against a published
 * vector and a small OpenSSL reference.
 */
#include "airplay/rtp.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "airplay/alac.hpp"
#include "airplay/alac_decoder.hpp"
#include "support/scripted_audio.hpp"
#include "support/log_capture.hpp"

namespace corvane::airplay {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Instant = Clock::Instant;

// Spacing of two packet slots, about 7.98 ms: 352 frames at 44100 Hz. Expected send times are
// multiples of it counted from the start, so rounding does not add up from packet to packet.
constexpr auto kPeriod = std::chrono::nanoseconds(kRtpPacketPeriodNs);

// Test audio whose bytes depend on their position in the stream: `pattern(n, k)` equals bytes k to
// k+n of `pattern(big, 0)`, so chunks cut at different offsets join without a seam. The second
// term matters because `i * 7` alone repeats every 256 bytes. Packets lie 1408 bytes apart, so
// without it packets two apart (2816 = 11 × 256) would be identical and a mix-up between them
// would go unnoticed.
Bytes pattern(std::size_t length, std::size_t offset) {
  Bytes out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>((offset + i) * 7 + (offset + i) / 251);
  return out;
}

// The expected uncompressed ALAC payload for a piece of PCM. Bytes are paired low byte first into
// 16-bit samples, so 1408 bytes give 704 samples, or 352 stereo frames. An odd last byte would be
// ignored.
Bytes escape_of(std::span<const std::uint8_t> pcm) {
  std::vector<std::int16_t> samples(pcm.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
  }
  return alac_escape_frame(samples);
}

using testing::be16;
using testing::be32;

UniqueFd udp_on_loopback() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the kernel pick a free port, so tests running side by side do not collide. The
  // receiver's port is read back afterwards with `local_address_of`.
  const Sockaddr any = to_sockaddr({Ipv4Address::loopback(), 0});
  EXPECT_EQ(::bind(fd.get(), any.get(), any.length), 0);
  // A datagram that does not arrive costs one second and then shows up as a failed comparison,
  // where a blocking receive would hang the test.
  const timeval timeout{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// One packet as the sender reported it and as it arrived over UDP.
struct Sent {
  Instant at;
  std::uint16_t seq;
  // The bytes as handed to the callback, compared with `received` to show that what is reported is
  // what went over the wire.
  Bytes packet;
  // Stays empty if nothing arrived before the socket's time-out.
  Bytes received;
  std::uint32_t rtptime_after;
  // The RTP timestamp sits in bytes 4 to 7 of the header, in network byte order.
  std::uint32_t rtp() const { return be32(packet, 4); }
  // Everything after the fixed 12-byte RTP header. The packet must be at least that long.
  Bytes payload() const { return Bytes(packet.begin() + 12, packet.end()); }
};

// The sender on the test thread against the scripted clock and audio of `ScriptedAudio`.
class RtpHarness {
 public:
  RtpHarness() {
    config.name = "Kitchen";
    receiver_ = udp_on_loopback();
    // The receiver has to be bound before this line, since its port is only known then.
    config.destination = *local_address_of(receiver_.get());
    config.socket = udp_on_loopback();
    // The flag is shared with the scripted audio and with the test, so `stop_at`, the callback
    // below and a direct store all end the same loop.
    config.stop = stop;
    config.rtptime = rtptime;
    config.dead = dead;
    config.initial_seq = 1000;
    config.initial_rtptime = 5000;
    config.ssrc = 0x11223344;
    // Escape frames have a fixed size and can be computed by the test, so payloads can be compared
    // exactly. The compression test switches this off.
    config.uncompressed_alac = true;
    // Runs inside the sender loop after a successful send, so the datagram can be read back at
    // once. It captures `this`, so the harness must stay where it is while the loop runs.
    config.on_sent = [this](std::uint16_t seq, std::span<const std::uint8_t> packet) {
      Sent s{clock.now(), seq, Bytes(packet.begin(), packet.end()), {}, 0};
      std::uint8_t buffer[2048];
      const ssize_t n = ::recv(receiver_.get(), buffer, sizeof buffer, 0);
      if (n > 0) s.received.assign(buffer, buffer + n);
      sent.push_back(std::move(s));
      // The flag goes up from within the callback, so the loop ends after exactly `stop_after`
      // packets. `on_packet` runs after the record is stored, so it can look at `sent` with the
      // index it gets.
      if (sent.size() >= stop_after) stop->store(true);
      if (on_packet) on_packet(sent.size() - 1);
    };
  }

  void chunk_at(Clock::Duration at, Bytes bytes) { audio.chunk_at(at, std::move(bytes)); }
  void gone_at(Clock::Duration at) { audio.gone_at(at); }
  void stop_at(Clock::Duration at) { audio.stop_at(at); }
  void queue_now(Bytes bytes) { audio.queue_now(std::move(bytes)); }

  // Runs the loop on the calling thread until it ends. The configuration is moved into the loop,
  // so a harness can run once, and changes to `config` must be made before. `packets` is an upper
  // limit: a lost source, a scripted stop or a send error can end the run sooner.
  void run(std::size_t packets) {
    stop_after = packets;
    rtp_sender_loop(std::move(config), audio.pacing());
  }

  Instant start() const { return audio.start(); }
  // Slot 0 is due one full period after the start, not at the start itself, hence the `+ 1`.
  Instant deadline(std::uint64_t slot) const { return start() + kPeriod * static_cast<std::int64_t>(slot + 1); }

  // Declared first because members are initialised in order of declaration: `clock`, `config` and
  // `stop` below all take something from it.
  testing::ScriptedAudio audio;
  testing::ScriptClock& clock = audio.clock;
  RtpSenderConfig config{.pcm = audio.take_receiver()};
  std::shared_ptr<std::atomic<bool>> stop = audio.stop;
  std::shared_ptr<std::atomic<std::uint32_t>> rtptime = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<bool>> dead = std::make_shared<std::atomic<bool>>(false);
  std::vector<Sent> sent;
  std::size_t stop_after = 0;
  std::function<void(std::size_t index)> on_packet;

 private:
  UniqueFd receiver_;
};

// The payload of a packet for which no full 1408 bytes of audio were ready.
const Bytes kSilentFrame = escape_of(Bytes(1408, 0));

TEST(RtpSender, SteadySupplyPacesPacketsOnAbsoluteDeadlines) {
  test::LogCapture log;
  RtpHarness h;
  // Chunks of 10 ms (441 frames, 1764 bytes) do not line up with packets of 1408 bytes, so the
  // sender has to carry remainders over. The supply is just enough: at the fifth deadline (39.9
  // ms) four chunks have come, 7056 bytes, and five packets need 7040.
  for (std::size_t i = 0; i < 20; ++i) h.chunk_at(10ms * static_cast<int>(i), pattern(1764, i * 1764));
  h.run(20);

  ASSERT_EQ(h.sent.size(), 20u);
  const Bytes stream = pattern(20 * 1764, 0);
  for (std::size_t i = 0; i < h.sent.size(); ++i) {
    const Sent& s = h.sent[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(s.at, h.deadline(i));
    EXPECT_EQ(s.packet, s.received);  // the datagram is the packet, byte for byte
    ASSERT_EQ(s.packet.size(), 12u + 1416u);
    EXPECT_EQ(s.packet[0], 0x80);
    // The first packet carries the RTP marker bit, 0x80, on top of payload type 96 (0x60); later
    // ones carry the type alone.
    EXPECT_EQ(s.packet[1], i == 0 ? 0xE0 : 0x60);
    EXPECT_EQ(be16(s.packet, 2), 1000 + i);
    EXPECT_EQ(s.seq, 1000 + i);
    // The timestamp counts frames, not bytes, so it grows by 352 per packet.
    EXPECT_EQ(s.rtp(), 5000 + 352 * i);
    EXPECT_EQ(be32(s.packet, 8), 0x11223344u);
    EXPECT_EQ(s.payload(), escape_of(std::span(stream).subspan(i * 1408, 1408)));
  }
  // The shared value ends one step past the last packet sent: it holds the timestamp of the next
  // one.
  EXPECT_EQ(h.rtptime->load(), 5000u + 352 * 20);
  EXPECT_EQ(log.count("AirPlay RTP sender starting → 127.0.0.1:"), 1);
  EXPECT_EQ(log.count("(initial seq=1000, rtptime=5000, codec=alac-escape)"), 1);
  EXPECT_EQ(log.count("AirPlay RTP sender: stop flag set, exiting"), 1);
  // The duration is shown in whole seconds; 20 packets are about 0.16 s and print as 0.
  EXPECT_EQ(log.count("AirPlay RTP sender stopped after 20 packets (0 s of audio, 0 silence-filled)"), 1);
}

TEST(RtpSender, NoAudioSendsSilenceAtEveryDeadline) {
  test::LogCapture log;
  RtpHarness h;
  h.run(5);
  ASSERT_EQ(h.sent.size(), 5u);
  // Silence keeps the same schedule as audio, so sequence numbers and timestamps go on without a
  // gap while the source is quiet.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(h.sent[i].at, h.deadline(i));
    EXPECT_EQ(h.sent[i].payload(), kSilentFrame);
  }
  EXPECT_EQ(log.count("stopped after 5 packets (0 s of audio, 5 silence-filled)"), 1);
}

TEST(RtpSender, PartialPacketWaitsForTheRest) {
  RtpHarness h;
  const Bytes audio = pattern(1408, 0);
  // At the first deadline, 7.98 ms, 1000 bytes are there and 1408 are needed. The sender fills the
  // slot with silence and keeps the 1000 bytes. They are joined by the 408 that come at 10 ms and
  // go out whole at 15.96 ms, not padded with zeros.
  h.chunk_at(0ms, Bytes(audio.begin(), audio.begin() + 1000));
  h.chunk_at(10ms, Bytes(audio.begin() + 1000, audio.end()));
  h.run(3);
  ASSERT_EQ(h.sent.size(), 3u);
  EXPECT_EQ(h.sent[0].payload(), kSilentFrame);
  EXPECT_EQ(h.sent[1].payload(), escape_of(audio));
  EXPECT_EQ(h.sent[1].at, h.deadline(1));
  EXPECT_EQ(h.sent[2].payload(), kSilentFrame);
}

TEST(RtpSender, TrailingPartialFrameOfAChunkIsDropped) {
  RtpHarness h;
  const Bytes audio = pattern(1408, 0);
  Bytes first(audio.begin(), audio.begin() + 1000);
  // A stereo 16-bit frame is 4 bytes, so 1000 bytes are 250 frames. If the extra byte stayed in
  // the buffer, all later samples would be put together from the wrong bytes.
  first.push_back(0xAA);  // 1001 bytes: the last byte is no whole frame
  h.chunk_at(0ms, first);
  h.chunk_at(1ms, Bytes(audio.begin() + 1000, audio.end()));
  h.run(1);
  EXPECT_EQ(h.sent[0].payload(), escape_of(audio));
}

TEST(RtpSender, BacklogIsCutToTheNewestTwoPackets) {
  test::LogCapture log;
  RtpHarness h;
  const Bytes burst = pattern(6000, 0);
  h.chunk_at(0ms, burst);
  h.run(3);
  ASSERT_EQ(h.sent.size(), 3u);
  // Two packets are 2816 bytes, so 6000 − 2816 = 3184 of the oldest bytes go. That is 796 whole
  // frames, which keeps the channels aligned. The second packet starts at 3184 + 1408 = 4592, and
  // the buffer is then empty.
  EXPECT_EQ(h.sent[0].payload(), escape_of(std::span(burst).subspan(3184, 1408)));
  EXPECT_EQ(h.sent[1].payload(), escape_of(std::span(burst).subspan(4592, 1408)));
  EXPECT_EQ(h.sent[2].payload(), kSilentFrame);
  EXPECT_EQ(log.count("AirPlay RTP sender: dropped 3184 bytes of backlog to cap latency"), 1);
}

// The thread stalls for `stall` past the deadline of the second packet, with a partial
// packet buffered and a chunk queued.
TEST(RtpSender, StallCatchUp) {
  struct Case {
    const char* name;
    Clock::Duration stall;
    std::uint64_t skipped;
  };
  const std::vector<Case> cases{
      {"1.5 s", 1500ms, 188},
      {"exactly 1 s", 1s, 0},
      {"just over 1 s", 1s + 1ns, 126},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    RtpHarness h;
    // In the 1.5 s case the second packet's time is 352 × 189 = 66528 past the initial value. Only
    // 65536 steps remain before the wrap, so it comes out as 992.
    h.config.initial_rtptime = 0xFFFF0000;  // the jump wraps the 32-bit RTP time
    h.chunk_at(0ms, pattern(1000, 0));
    h.on_packet = [&](std::size_t index) {
      if (index != 0) return;
      h.queue_now(pattern(1764, 0));
      // The callback runs at the deadline of slot 0, so one period more reaches the deadline of
      // slot 1 and the rest is the stall proper.
      h.clock.advance(kPeriod + c.stall);
    };
    h.run(2);
    ASSERT_EQ(h.sent.size(), 2u);
    const Sent& next = h.sent[1];
    EXPECT_EQ(next.seq, 1001);  // the sequence number does not jump
    EXPECT_EQ(next.rtp(), static_cast<std::uint32_t>(0xFFFF0000u + 352 * (1 + c.skipped)));
    EXPECT_EQ(h.rtptime->load(), static_cast<std::uint32_t>(0xFFFF0000u + 352 * (2 + c.skipped)));
    if (c.skipped != 0) {
      EXPECT_EQ(next.at, h.deadline(1 + c.skipped));
      // The sender resumes at the first slot still to come, less than one period after the stall
      // ended.
      EXPECT_LT(next.at - h.deadline(1), c.stall + kPeriod);
      EXPECT_EQ(next.payload(), kSilentFrame);  // the buffered and queued audio went
      EXPECT_EQ(log.count(fmt::format("AirPlay RTP sender: stalled {:.1f} s; skipped {} packet slots to stay "
                                      "glued to wall-clock",
                                      std::chrono::duration<double>(c.stall).count(), c.skipped)),
                1);
      // The total counts skipped slots along with packets really sent: 2 + 188 = 190 in the first
      // case.
      EXPECT_EQ(log.count(fmt::format("stopped after {} packets", 2 + c.skipped)), 1);
    } else {
      EXPECT_EQ(next.at, h.deadline(1) + c.stall);  // late, at once
      Bytes kept = pattern(1000, 0);
      const Bytes queued = pattern(1764, 0);
      // The 1000 buffered bytes are topped up with 408 of the queued chunk. Together 2764 bytes
      // wait, less than two packets, so the backlog limit drops nothing here.
      kept.insert(kept.end(), queued.begin(), queued.begin() + 408);
      EXPECT_EQ(next.payload(), escape_of(kept));
      EXPECT_EQ(log.count("stalled"), 0);
    }
  }
}

TEST(RtpSender, SequenceNumberWrapsAt16Bits) {
  RtpHarness h;
  h.config.initial_seq = 65534;
  h.config.initial_rtptime = 0xFFFFFF00;
  h.run(3);
  ASSERT_EQ(h.sent.size(), 3u);
  EXPECT_EQ(be16(h.sent[0].packet, 2), 65534);
  EXPECT_EQ(be16(h.sent[1].packet, 2), 65535);
  EXPECT_EQ(be16(h.sent[2].packet, 2), 0);
  EXPECT_EQ(h.sent[2].seq, 0);
  // 0xFFFFFF00 + 352 (0x160) passes 2^32 and leaves 0x60. The timestamp wraps on the second packet
  // and the sequence number on the third, so the two are seen to wrap independently.
  EXPECT_EQ(h.sent[1].rtp(), 0x00000060u);
}

TEST(RtpSender, LeftoverPacketsGoOutWhenTheBroadcasterHasGone) {
  test::LogCapture log;
  RtpHarness h;
  const Bytes audio = pattern(3000, 0);
  h.chunk_at(0ms, audio);
  h.gone_at(1ms);
  // The limit of 100 is not reached: the loop ends by itself once no full packet is left. Of the
  // 3000 bytes, 2816 go out at their normal deadlines, and the last 184 are not padded and sent.
  h.run(100);
  ASSERT_EQ(h.sent.size(), 2u);
  EXPECT_EQ(h.sent[0].payload(), escape_of(std::span(audio).first(1408)));
  EXPECT_EQ(h.sent[1].payload(), escape_of(std::span(audio).subspan(1408, 1408)));
  EXPECT_EQ(h.sent[1].at, h.deadline(1));
  EXPECT_EQ(log.count("AirPlay RTP sender: PCM source disconnected, exiting"), 1);
  EXPECT_EQ(log.count("AirPlay RTP sender stopped after 2 packets (0 s of audio, 0 silence-filled)"), 1);
  EXPECT_EQ(log.count("stop flag"), 0);
}

TEST(RtpSender, AudioQueuedBeforeTheStartIsStale) {
  test::LogCapture log;
  RtpHarness h;
  // These chunks are in the queue before the loop begins. Playing them would put old audio at the
  // head of the stream, so they are thrown away and the first slot is silent. The logged number
  // counts chunks, not sample frames.
  for (int i = 0; i < 3; ++i) h.queue_now(pattern(1764, 0));
  h.run(1);
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent[0].payload(), kSilentFrame);
  EXPECT_EQ(log.count("AirPlay RTP sender: dropped 3 stale pre-handshake frames"), 1);
}

// How the thread ends, and what it says then.
TEST(RtpSender, Endings) {
  struct Case {
    const char* name;
    std::function<void(RtpHarness&)> setup;
    std::size_t packets;
    // Whether the shared `dead` flag is up afterwards. Of these endings a send failure alone
    // raises it; a stop or a lost source is an orderly end.
    bool dead;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
    // Checked only where it is set: the exact scripted time at which the loop must have returned.
    std::optional<Clock::Duration> ends_at = std::nullopt;
  };
  const std::vector<Case> cases{
      {"broadcaster gone before the start",
       [](RtpHarness& h) {
         h.queue_now(pattern(1764, 0));
         h.gone_at(0ms);
         h.clock.now();  // delivers the end now
       },
       0,
       false,
       {"AirPlay RTP sender: PCM source disconnected, exiting"},
       {"stopped after"}},
      {"stop before the first packet",
       [](RtpHarness& h) { h.stop->store(true); },
       0,
       false,
       {"AirPlay RTP sender: stop flag set, exiting",
        "AirPlay RTP sender stopped after 0 packets (0 s of audio, 0 silence-filled)"},
       {}},
      // Between the first deadline (7.98 ms) and the second (15.96 ms): the wait for audio
      // ends there, and no step-boundary line is written.
      {"stop while waiting for audio",
       [](RtpHarness& h) { h.stop_at(12ms); },
       1,
       false,
       {"AirPlay RTP sender stopped after 1 packets (0 s of audio, 1 silence-filled)"},
       {"stop flag set"},
       12ms},
      {"send failure",
       [](RtpHarness& h) { h.config.destination = {Ipv6Address::loopback(), 9}; },  // not from an IPv4 socket
       0,
       true,
       {"AirPlay RTP send failed: sendto: "},
       {"stopped after"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    RtpHarness h;
    c.setup(h);
    h.run(100);
    EXPECT_EQ(h.sent.size(), c.packets);
    EXPECT_EQ(h.dead->load(), c.dead);
    for (const auto& line : c.lines) EXPECT_EQ(log.count(line), 1) << line;
    for (const auto& line : c.absent) EXPECT_EQ(log.count(line), 0) << line;
    if (c.ends_at) {
      EXPECT_EQ(h.clock.now(), h.start() + *c.ends_at);
    }
  }
}

// Reference encryption made directly with OpenSSL. Padding is off, so the output is as long as the
// input, and the input must be a whole number of 16-byte blocks. All blocks then come out of the
// update call, and no final call is needed.
Bytes cbc(std::span<const std::uint8_t> plain, const Bytes& key, const Bytes& iv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(plain.size());
  int n = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(AesCbcPayload, KnownVector) {
  // The first CBC-AES128 block of NIST SP 800-38A, F.2.1.
  const Bytes key{0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  Bytes iv(16);
  for (std::uint8_t i = 0; i < 16; ++i) iv[i] = i;
  Bytes block{0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96, 0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};
  // The block is encrypted in place, so the same buffer holds the plain text before and the cipher
  // text after.
  ASSERT_TRUE(aes_cbc_encrypt_payload(block.data(), block.size(), std::span<const std::uint8_t, 16>(key.data(), 16),
                                      std::span<const std::uint8_t, 16>(iv.data(), 16)));
  EXPECT_EQ(block, (Bytes{0x76, 0x49, 0xab, 0xac, 0x81, 0x19, 0xb2, 0x46, 0xce, 0xe9, 0x8e, 0x9b, 0x12, 0xe9, 0x19,
                          0x7d}));
}

TEST(AesCbcPayload, WholeBlocksOnlyAndTheChainRestartsEveryPayload) {
  const Bytes key = pattern(16, 3);
  const Bytes iv = pattern(16, 40);
  AesCbcPayload aes(std::span<const std::uint8_t, 16>(key.data(), 16), std::span<const std::uint8_t, 16>(iv.data(), 16));
  struct Case {
    std::size_t length;
    std::size_t encrypted;
  };
  // One object serves all cases. The two equal payloads of 1416 bytes must give equal output,
  // which fails if the chain runs on from one payload to the next. Only whole blocks are
  // encrypted: 1416 is 88 blocks and 8 bytes left plain, 31 is one block and 15 plain, and 10
  // stays as it is.
  for (const auto& c : std::vector<Case>{{1416, 1408}, {1416, 1408}, {10, 0}, {16, 16}, {31, 16}, {0, 0}}) {
    SCOPED_TRACE(c.length);
    const Bytes plain = pattern(c.length, 9);
    Bytes payload = plain;
    ASSERT_TRUE(aes.encrypt(payload.data(), payload.size()));
    Bytes expected = cbc(std::span(plain).first(c.encrypted), key, iv);
    expected.insert(expected.end(), plain.begin() + static_cast<std::ptrdiff_t>(c.encrypted), plain.end());
    EXPECT_EQ(payload, expected);
  }
}

TEST(RtpSender, EncryptsThePayloadButNotTheHeader) {
  RtpHarness h;
  const Bytes key = pattern(16, 1);
  const Bytes iv = pattern(16, 77);
  h.config.cipher = RtpCipher{SecretBytes<16>(std::span<const std::uint8_t, 16>(key.data(), 16)),
                              SecretBytes<16>(std::span<const std::uint8_t, 16>(iv.data(), 16))};
  const Bytes audio = pattern(1408, 0);
  h.chunk_at(0ms, audio);
  h.run(2);
  ASSERT_EQ(h.sent.size(), 2u);
  EXPECT_EQ(h.sent[0].packet[1], 0xE0);
  EXPECT_EQ(be16(h.sent[0].packet, 2), 1000);
  // The second packet is silence and is encrypted just like audio, with the chain starting again
  // from the same IV.
  for (std::size_t i = 0; i < 2; ++i) {
    const Bytes frame = i == 0 ? escape_of(audio) : kSilentFrame;
    Bytes expected = cbc(std::span(frame).first(1408), key, iv);
    // The last 8 bytes of a 1416-byte frame do not fill a block and travel unencrypted.
    expected.insert(expected.end(), frame.end() - 8, frame.end());
    EXPECT_EQ(h.sent[i].payload(), expected) << i;
    EXPECT_EQ(h.sent[i].received, h.sent[i].packet);
  }
}

TEST(RtpSender, CompressedFramesDecodeToTheAudioSent) {
  RtpHarness h;
  h.config.uncompressed_alac = false;
  std::vector<std::int16_t> tone;
  // 4410 frames, 100 ms of a 440 Hz tone, with the right channel as the negated left so that
  // swapped channels would show. The peak of 10000 can be negated without overflow.
  for (int i = 0; i < 441 * 10; ++i) {
    const auto s = static_cast<std::int16_t>(10000 * std::sin(2 * M_PI * 440.0 * i / 44100));
    tone.push_back(s);
    tone.push_back(static_cast<std::int16_t>(-s));
  }
  Bytes stream;
  for (std::int16_t s : tone) {
    stream.push_back(static_cast<std::uint8_t>(s));
    stream.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  for (std::size_t i = 0; i < 10; ++i) {
    h.chunk_at(10ms * static_cast<int>(i), Bytes(stream.begin() + static_cast<std::ptrdiff_t>(i * 1764),
                                                 stream.begin() + static_cast<std::ptrdiff_t>((i + 1) * 1764)));
  }
  h.run(14);
  ASSERT_EQ(h.sent.size(), 14u);
  // One decoder takes all packets in the order sent.
  testing::AlacDecoder decoder;
  for (std::size_t i = 0; i < h.sent.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes payload = h.sent[i].payload();
    EXPECT_LT(payload.size(), 1000u);  // a tone compresses
    auto decoded = decoder.decode(payload);
    ASSERT_TRUE(decoded);
    const std::vector<std::int16_t> expected =
        i < 12 ? std::vector<std::int16_t>(tone.begin() + static_cast<std::ptrdiff_t>(i * 704),
                                           tone.begin() + static_cast<std::ptrdiff_t>((i + 1) * 704))
               : std::vector<std::int16_t>(704, 0);
    EXPECT_EQ(*decoded, expected);
  }
}

// The real thread on the real clock, as the session runs it.
TEST(RtpSender, SpawnedThreadSendsOverUdpUntilStopped) {
  test::LogCapture log;
  Broadcaster broadcaster;
  RtpSenderConfig config{.pcm = broadcaster.subscribe(std::nullopt)};
  config.name = "Kitchen";
  UniqueFd receiver = udp_on_loopback();
  config.destination = *local_address_of(receiver.get());
  config.socket = udp_on_loopback();
  // Kept outside the configuration, which is moved into the thread, so the test can still ask for
  // the stop.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  config.stop = stop;
  config.rtptime = std::make_shared<std::atomic<std::uint32_t>>(7);
  config.dead = std::make_shared<std::atomic<bool>>(false);
  config.initial_rtptime = 7;
  // Atomic because the callback runs on the sender's thread. It is captured by reference, so the
  // thread must be joined before this goes out of scope.
  std::atomic<int> pushed{0};
  config.on_sent = [&](std::uint16_t, std::span<const std::uint8_t>) { ++pushed; };
  auto thread = spawn_rtp_sender(std::move(config));
  ASSERT_TRUE(thread) << thread.error().chain();
  std::uint8_t buffer[2048];
  for (int i = 0; i < 3; ++i) {
    broadcaster.broadcast(std::make_shared<const std::vector<std::uint8_t>>(pattern(1764, 0)));
    // Blocks until a datagram arrives, which paces the loop at the sender's own speed. The packet
    // may hold audio or silence, so only its size is checked, with the uncompressed frame as the
    // upper bound.
    const ssize_t n = ::recv(receiver.get(), buffer, sizeof buffer, 0);
    ASSERT_GT(n, 12);
    EXPECT_LE(n, 12 + 1416);
  }
  const auto asked = std::chrono::steady_clock::now();
  stop->store(true);
  thread->join();
  // The thread must notice the flag promptly, without needing more audio to wake it.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 100ms);
  EXPECT_GE(pushed.load(), 3);
  EXPECT_EQ(log.count("AirPlay RTP sender stopped after"), 1);
}

}  // namespace
}  // namespace corvane::airplay
