// What the RTP audio senders of both AirPlay generations share: the 12-byte RTP header,
// the pending samples that the broadcaster's 10 ms chunks are regrouped in, the packet
// deadlines, the test seam of clock and audio wait, and the realtime pacing loop itself.
//
// The realtime loop sends one packet of 352 stereo frames per period on absolute deadlines
// from its start (start + (n + 1) x period, so errors never accumulate): audio when a
// whole packet is pending, else silence; late by up to a second it catches up at once,
// later than that it skips the missed slots. What goes into the datagram (codec and
// encryption) and what the loop's events log is the caller's part, a `RealtimeStream`.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/broadcaster.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/socket.hpp"
#include "base/thread.hpp"

namespace corvane::airplay {

// 352 frames at 44100 Hz, truncated to whole nanoseconds.
inline constexpr std::uint64_t kRtpPacketPeriodNs = 7981859;
inline constexpr std::size_t kRtpHeaderBytes = 12;
// One ALAC packet: 352 stereo frames, 704 interleaved samples.
inline constexpr std::size_t kRtpPacketSamples = 704;

using RtpHeader = std::array<std::uint8_t, kRtpHeaderBytes>;

// The 12-byte RTP header: version 2, payload type 96, the marker bit on the first packet
// (0xE0 in byte 1, else 0x60), then the sequence number, RTP time and SSRC, big-endian.
RtpHeader rtp_header(bool first, std::uint16_t seq, std::uint32_t rtptime, std::uint32_t ssrc);

// The deadline of packet slot `n` (counted from 0): `start` + (n + 1) x `period_ns`.
Clock::Instant slot_deadline(Clock::Instant start, std::uint64_t n, std::uint64_t period_ns);

// Waits for the next chunk until `until` on the sender's clock. On no chunk, `why` says
// whether the wait timed out or the broadcaster has gone.
using PcmWait = std::function<std::optional<PcmChunk>(Receiver<PcmChunk>& pcm, Clock::Instant until, Recv& why)>;

// The clock the sender paces by and how it waits for audio. The default is the monotonic
// clock and a wait on the channel; tests script both.
struct RtpPacing {
  Clock* clock = &Clock::system();
  PcmWait wait;  // empty: wait on the channel, with the time-out taken from `clock`
};

// The wait `pacing` describes, with the default filled in.
PcmWait pcm_wait_of(RtpPacing& pacing);

// Interleaved signed 16-bit samples waiting to be sent, oldest first. Packets are cut from
// the front without moving the rest each time.
class PcmBacklog {
 public:
  explicit PcmBacklog(std::size_t reserve = 0) { samples_.reserve(reserve); }

  // Appends the little-endian samples of `bytes` (low byte first). Only whole stereo
  // frames (4 bytes) are taken: a trailing partial frame is dropped, since half a frame
  // kept would swap left and right for the rest of the stream.
  void append_pcm_le(std::span<const std::uint8_t> bytes);
  void append(const PcmChunk& chunk) {
    if (chunk) append_pcm_le(*chunk);
  }
  void append_silence(std::size_t samples) { samples_.insert(samples_.end(), samples, 0); }

  std::size_t size() const { return samples_.size() - head_; }
  // The oldest `n` samples (n <= size()), valid until the next change.
  std::span<const std::int16_t> oldest(std::size_t n) const { return {samples_.data() + head_, n}; }
  void drop_oldest(std::size_t n);
  // Keeps only the newest `n` samples; returns how many went.
  std::size_t keep_newest(std::size_t n);
  void clear() {
    samples_.clear();
    head_ = 0;
  }

 private:
  std::vector<std::int16_t> samples_;
  std::size_t head_ = 0;
};

// The part of a realtime sender that differs between the generations.
class RealtimeStream {
 public:
  enum class End {
    StopSeen,            // the stop flag, seen between two steps
    StopWhileGathering,  // the stop flag, seen while waiting for audio
    SourceGone,          // the broadcaster has gone and no whole packet is left
  };
  virtual ~RealtimeStream() = default;

  // The datagram of one packet: `header` followed by the payload made of `samples` (audio
  // or silence). `sent_before` counts the packets sent before this one. The bytes stay
  // valid until the next call.
  virtual Result<std::span<const std::uint8_t>> datagram(const RtpHeader& header,
                                                         std::span<const std::int16_t, kRtpPacketSamples> samples,
                                                         std::uint64_t sent_before) = 0;
  // After a datagram went out; `first` for the packet of slot 0.
  virtual void sent(std::uint16_t seq, std::span<const std::uint8_t> datagram, bool first) = 0;
  // Before each packet while no real audio has been sent yet.
  virtual void no_audio_yet(Clock::Duration since_start) { (void)since_start; }
  virtual void stalled(std::uint64_t lag_ns, std::uint64_t skipped) = 0;
  virtual void backlog_dropped(std::size_t samples) = 0;
  // A datagram that could not be made or sent; the loop has set the dead flag and ends.
  virtual void send_failed(const Error& error) = 0;
  // The loop ends; `slots` counts the packet slots, skipped ones included.
  virtual void ended(End why, std::uint64_t slots, std::uint64_t silence_filled) = 0;
};

// What the realtime loop reads and writes.
struct RealtimeLoop {
  Receiver<PcmChunk>& pcm;
  int socket;  // UDP
  SocketAddress destination;
  const std::atomic<bool>& stop;
  std::atomic<std::uint32_t>& rtptime;  // the RTP time of the next packet, published
  std::atomic<bool>& dead;              // set when a send fails
  std::uint32_t first_rtptime = 0;
  std::uint32_t ssrc = 0;
  std::uint16_t first_seq = 0;
  // Tests only: the packet of this slot (0 = the first) is made, counted and handed to
  // `sent` but not sent, so the receiver asks for it again.
  std::optional<std::uint64_t> withhold_packet;
};

// Runs the loop on the calling thread from now (its start instant) until the stop flag,
// the end of the audio or a send failure. Audio queued before the call is the caller's.
void run_realtime_rtp(const RealtimeLoop& loop, RtpPacing pacing, RealtimeStream& stream);

// Starts `run(args, pacing)` on a thread named `name`, first setting `send_timeout` on the
// sender's `socket`; a failure has the context `what`.
template <class Args>
Result<std::thread> spawn_paced_sender(std::string name, std::string_view what, int socket,
                                       std::chrono::milliseconds send_timeout, Args args, RtpPacing pacing,
                                       void (*run)(Args, RtpPacing)) {
  if (auto set = set_send_timeout(socket, send_timeout); !set) {
    return std::unexpected(std::move(set.error()).context(std::string(what)));
  }
  auto shared = std::make_shared<Args>(std::move(args));
  auto pacing_shared = std::make_shared<RtpPacing>(std::move(pacing));
  auto thread = spawn_thread(std::move(name), [shared, pacing_shared, run] {
    run(std::move(*shared), std::move(*pacing_shared));
  });
  return with_context(std::move(thread), what);
}

}  // namespace corvane::airplay
