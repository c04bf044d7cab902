// The realtime sender of an AirPlay 2 session (ap2_session_audio.hpp).
#include <algorithm>

#include "airplay/alac.hpp"
#include "airplay/ap2/ap2_session_audio.hpp"
#include "base/log.hpp"

namespace corvane::ap2 {
namespace {

using namespace std::chrono_literals;
using airplay::RealtimeStream;
using airplay::RtpHeader;
using airplay::kRtpPacketSamples;

const log::Target kLog{"corvane::airplay::ap2_session"};

// With no audio for this long, the source is probably not playing into our device.
constexpr Clock::Duration kNoAudioWarning = 3s;
// A UDP send blocks only while the socket's buffer is full; longer than this means the
// stream cannot keep up anyway.
constexpr std::chrono::milliseconds kSendTimeout{100};

// The AirPlay 2 payload (an ALAC escape frame sealed with the stream key) and log lines
// around the realtime loop that both generations share.
class RealtimeSender final : public RealtimeStream {
 public:
  explicit RealtimeSender(RealtimeSenderArgs& args) : a_(args) {}

  void run(airplay::RtpPacing pacing) {
    kLog.info("AirPlay 2 RTP sender → {} (seq={}, rtptime={})", a_.data_addr.to_string(), a_.first_seq,
              a_.first_rtp_time);
    // Audio queued while the session was set up is stale by now.
    while (a_.audio_rx.try_recv()) {
    }
    const airplay::RealtimeLoop loop{.pcm = a_.audio_rx,
                                     .socket = a_.socket.get(),
                                     .destination = a_.data_addr,
                                     .stop = *a_.stop_flag,
                                     .rtptime = *a_.rtp_time,
                                     .dead = *a_.dead_flag,
                                     .first_rtptime = a_.first_rtp_time,
                                     .ssrc = a_.ssrc,
                                     .first_seq = a_.first_seq};
    airplay::run_realtime_rtp(loop, std::move(pacing), *this);
  }

  Result<std::span<const std::uint8_t>> datagram(const RtpHeader& header,
                                                 std::span<const std::int16_t, kRtpPacketSamples> samples,
                                                 std::uint64_t sent_before) override {
    const std::size_t length = airplay::write_alac_escape_frame(samples, frame_);
    // The nonce counts every packet of the stream from the first sequence number, 64 bits
    // wide, so it never repeats under the key.
    const Bytes sealed = seal_audio(a_.key, header, a_.first_seq + sent_before, std::span(frame_).first(length));
    datagram_.assign(header.begin(), header.end());
    datagram_.insert(datagram_.end(), sealed.begin(), sealed.end());
    return std::span<const std::uint8_t>(datagram_);
  }

  void sent(std::uint16_t seq, std::span<const std::uint8_t> datagram, bool first) override {
    a_.resend_buffer->push(seq, datagram);
    if (first) {
      kLog.info("AirPlay 2: stream open — first packet ({} bytes) sent to {}", datagram.size(),
                a_.data_addr.to_string());
    }
  }

  void no_audio_yet(Clock::Duration since_start) override {
    if (warned_ || since_start <= kNoAudioWarning) return;
    warned_ = true;
    kLog.warn(
        "AirPlay 2: no audio from the source after 3s — is something playing with Corvane selected as the Windows "
        "output device? (streaming silence to keep the timeline anchored)");
  }

  void stalled(std::uint64_t lag_ns, std::uint64_t skipped) override {
    kLog.warn("AirPlay 2 RTP sender: stalled {:.1f}s; skipped {} packet slots to stay glued to wall-clock",
              static_cast<float>(lag_ns) / 1e9f, skipped);
  }

  void backlog_dropped(std::size_t samples) override {
    kLog.debug("AirPlay 2 RTP sender: dropped {} samples of backlog to cap latency", samples);
  }

  void send_failed(const Error& error) override { kLog.warn("AirPlay 2 RTP send failed: {}", error); }

  void ended(End why, std::uint64_t slots, std::uint64_t silence_filled) override {
    (void)why;
    kLog.info("AirPlay 2 RTP sender stopped after {} packets ({} silence-filled)", slots, silence_filled);
  }

 private:
  RealtimeSenderArgs& a_;
  bool warned_ = false;
  std::array<std::uint8_t, airplay::kAlacEscapeFrameBytes> frame_{};
  Bytes datagram_;
};

}  // namespace

void run_realtime_sender(RealtimeSenderArgs args, airplay::RtpPacing pacing) {
  RealtimeSender(args).run(std::move(pacing));
}

Result<std::thread> spawn_realtime_sender(RealtimeSenderArgs args, airplay::RtpPacing pacing) {
  std::string name = fmt::format("corvane-ap2-rtp:{}", args.name);
  const int socket = args.socket.get();
  return airplay::spawn_paced_sender(std::move(name), "spawning AirPlay 2 RTP sender", socket, kSendTimeout,
                                     std::move(args), std::move(pacing), &run_realtime_sender);
}

}  // namespace corvane::ap2
