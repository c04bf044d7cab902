#include "airplay/rtp_pacer.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/bytes.hpp"
#include "base/socket.hpp"

namespace corvane::airplay {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kFramesPerPacket = kRtpPacketSamples / 2;
// Room for a few packets and the chunks in flight before the backlog cap.
constexpr std::size_t kPendingReserve = 8 * kRtpPacketSamples;
// More than four packets held is latency that the receiver's buffer does not expect; the
// newest two are kept.
constexpr std::size_t kBacklogCap = 4 * kRtpPacketSamples;
constexpr std::size_t kBacklogKeep = 2 * kRtpPacketSamples;
// The longest a wait for audio lasts, so that `stop` is seen promptly.
constexpr Clock::Duration kMaxWait = 50ms;
// Behind by more than this, the sender skips slots instead of sending late audio.
constexpr Clock::Duration kStallLimit = 1s;

class Loop {
 public:
  Loop(const RealtimeLoop& c, RtpPacing& pacing, RealtimeStream& stream)
      : c_(c),
        clock_(*pacing.clock),
        wait_(pcm_wait_of(pacing)),
        stream_(stream),
        pending_(kPendingReserve),
        seq_(c.first_seq),
        rtp_(c.first_rtptime) {}

  void run();

 private:
  enum class Fill { Packet, Stop, Gone };

  bool stopping() const { return c_.stop.load(); }
  bool catch_up(Clock::Instant due);
  Fill fill(Clock::Instant due);
  Result<std::span<const std::uint8_t>> build();

  const RealtimeLoop& c_;
  Clock& clock_;
  PcmWait wait_;
  RealtimeStream& stream_;
  PcmBacklog pending_;
  std::uint64_t n_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t silence_filled_ = 0;
  std::uint16_t seq_;
  std::uint32_t rtp_;
  Clock::Instant t0_;
  bool audio_sent_ = false;
  std::array<std::int16_t, kRtpPacketSamples> samples_{};
};

void Loop::run() {
  using End = RealtimeStream::End;
  t0_ = clock_.now();
  if (stopping()) return stream_.ended(End::StopSeen, n_, silence_filled_);
  for (;;) {
    const Clock::Instant due = slot_deadline(t0_, n_, kRtpPacketPeriodNs);
    if (catch_up(due)) {
      if (stopping()) return stream_.ended(End::StopSeen, n_, silence_filled_);
      continue;
    }
    switch (fill(due)) {
      case Fill::Stop: return stream_.ended(End::StopWhileGathering, n_, silence_filled_);
      case Fill::Gone: return stream_.ended(End::SourceGone, n_, silence_filled_);
      case Fill::Packet: break;
    }
    auto datagram = build();
    if (datagram) {
      if (clock_.now() < due) clock_.sleep_until(due);
      const bool withheld = c_.withhold_packet == n_;
      if (auto sent = withheld ? Result<void>{} : send_datagram(c_.socket, *datagram, c_.destination); !sent) {
        datagram = std::unexpected(std::move(sent.error()));
      }
    }
    if (!datagram) {
      c_.dead.store(true);
      return stream_.send_failed(datagram.error());
    }
    stream_.sent(seq_, *datagram, n_ == 0);
    rtp_ += kFramesPerPacket;
    c_.rtptime.store(rtp_);
    ++n_;
    ++sent_;
    ++seq_;
    if (stopping()) return stream_.ended(End::StopSeen, n_, silence_filled_);
  }
}

// A thread that has fallen more than a second behind its deadline skips the slots it
// missed, so the receiver gets live audio rather than a second of stale audio. The
// sequence number does not jump: the receiver would ask for the skipped packets again.
bool Loop::catch_up(Clock::Instant due) {
  const Clock::Duration late = clock_.now() - due;
  if (late <= kStallLimit) return false;
  const auto lag_ns = static_cast<std::uint64_t>(std::chrono::nanoseconds(late).count());
  const std::uint64_t skipped = lag_ns / kRtpPacketPeriodNs + 1;
  n_ += skipped;
  rtp_ += static_cast<std::uint32_t>(skipped * kFramesPerPacket);  // wraps into the 32-bit RTP time
  c_.rtptime.store(rtp_);
  while (c_.pcm.try_recv()) {
  }
  pending_.clear();
  stream_.stalled(lag_ns, skipped);
  return true;
}

Loop::Fill Loop::fill(Clock::Instant due) {
  for (;;) {
    while (auto chunk = c_.pcm.try_recv()) pending_.append(*chunk);
    if (c_.pcm.is_closed()) {
      if (stopping()) return Fill::Stop;
      // The whole packets still pending go out first.
      return pending_.size() < kRtpPacketSamples ? Fill::Gone : Fill::Packet;
    }
    const Clock::Instant now = clock_.now();
    if (pending_.size() >= kRtpPacketSamples || now >= due) return stopping() ? Fill::Stop : Fill::Packet;
    Recv why = Recv::Timeout;
    if (auto chunk = wait_(c_.pcm, std::min(due, now + kMaxWait), why)) {
      pending_.append(*chunk);
    } else if (why == Recv::Timeout && stopping()) {
      return Fill::Stop;
    }
  }
}

Result<std::span<const std::uint8_t>> Loop::build() {
  if (!audio_sent_) stream_.no_audio_yet(clock_.now() - t0_);
  if (pending_.size() > kBacklogCap) stream_.backlog_dropped(pending_.keep_newest(kBacklogKeep));
  const bool audio = pending_.size() >= kRtpPacketSamples;
  if (audio) {
    const auto oldest = pending_.oldest(kRtpPacketSamples);
    std::copy(oldest.begin(), oldest.end(), samples_.begin());
    pending_.drop_oldest(kRtpPacketSamples);
    audio_sent_ = true;
  } else {
    samples_.fill(0);
    ++silence_filled_;  // a partial packet waits for the rest
  }
  return stream_.datagram(rtp_header(n_ == 0, seq_, rtp_, c_.ssrc), samples_, sent_);
}

std::optional<PcmChunk> wait_on_channel(Clock& clock, Receiver<PcmChunk>& pcm, Clock::Instant until, Recv& why) {
  why = Recv::Timeout;
  return pcm.recv_timeout(std::max(until - clock.now(), Clock::Duration::zero()), &why);
}

}  // namespace

RtpHeader rtp_header(bool first, std::uint16_t seq, std::uint32_t rtptime, std::uint32_t ssrc) {
  RtpHeader header{0x80, static_cast<std::uint8_t>(first ? 0xE0 : 0x60)};
  store_be(&header[2], seq, 2);
  store_be(&header[4], rtptime, 4);
  store_be(&header[8], ssrc, 4);
  return header;
}

Clock::Instant slot_deadline(Clock::Instant start, std::uint64_t n, std::uint64_t period_ns) {
  return start + std::chrono::nanoseconds(static_cast<std::int64_t>((n + 1) * period_ns));
}

PcmWait pcm_wait_of(RtpPacing& pacing) {
  if (pacing.wait) return std::move(pacing.wait);
  return [&clock = *pacing.clock](Receiver<PcmChunk>& pcm, Clock::Instant until, Recv& why) {
    return wait_on_channel(clock, pcm, until, why);
  };
}

void PcmBacklog::append_pcm_le(std::span<const std::uint8_t> bytes) {
  const std::size_t whole = bytes.size() / 4 * 4;
  const std::size_t at = samples_.size();
  samples_.resize(at + whole / 2);
  for (std::size_t i = 0; i < whole / 2; ++i) {
    samples_[at + i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
}

void PcmBacklog::drop_oldest(std::size_t n) {
  head_ += std::min(n, size());
  if (head_ == samples_.size()) {
    clear();
  } else if (head_ >= samples_.size() / 2) {
    // Moves what is left to the front once the sent part is at least as large, so each
    // sample is moved at most about once.
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

std::size_t PcmBacklog::keep_newest(std::size_t n) {
  const std::size_t dropped = size() > n ? size() - n : 0;
  drop_oldest(dropped);
  return dropped;
}

void run_realtime_rtp(const RealtimeLoop& loop, RtpPacing pacing, RealtimeStream& stream) {
  Loop(loop, pacing, stream).run();
}

}  // namespace corvane::airplay
