// The buffered sender of an AirPlay 2 session (ap2_session_audio.hpp).
#include <algorithm>
#include <limits>
#include <optional>

#include "airplay/alac.hpp"
#include "airplay/ap2/aac_encoder.hpp"
#include "airplay/ap2/ap2_session_audio.hpp"
#include "base/bytes.hpp"
#include "base/log.hpp"

namespace corvane::ap2 {
namespace {

using namespace std::chrono_literals;

const log::Target kLog{"corvane::airplay::ap2_session"};

constexpr Clock::Duration kMaxWait = 50ms;
constexpr Clock::Duration kNoAudioWarning = 3s;
// A failed SETRATEANCHORTIME is tried again at the next pending audio, this much later.
constexpr Clock::Duration kAnchorRetry = 1s;
// Audio collected before the anchor: the newest 2 s are kept.
constexpr std::size_t kUnanchoredKeep = 2 * 44100 * 2;
// Packets sent back to back at most between two looks at the audio subscription.
constexpr int kMaxPacketsPerRound = 33;
constexpr std::uint64_t kProgressEvery = 500;
// Once anchored the backlog is never cut (everything received is sent, in order), so a
// receiver that reads slower than real time makes it grow; past this it is reported.
constexpr std::size_t kBacklogReport = 5 * 44100 * 2;
// Past this the receiver does not keep up at all (one that reads at 90 % of real time falls
// behind by 6 s a minute): the stream is given up and the session marked dead, so that the
// watchdog starts afresh, rather than let memory and delay grow without end.
constexpr std::size_t kBacklogLimit = 10 * 44100 * 2;

class BufferedSender {
 public:
  BufferedSender(BufferedSenderArgs& args, airplay::RtpPacing& pacing)
      : a_(args),
        clock_(*pacing.clock),
        wait_(airplay::pcm_wait_of(pacing)),
        frames_(args.use_aac ? kAacPacketFrames : kAlacPacketFrames),
        samples_per_packet_(2 * std::size_t{frames_}),
        period_ns_(args.use_aac ? kAacPacketPeriodNs : airplay::kRtpPacketPeriodNs),
        pending_(samples_per_packet_),
        seq_(args.first_seq),
        rtp_(args.first_rtp_time) {}

  void run();

 private:
  enum class Step { Go, End, Stop };  // End: at once, without the stop line

  bool stopping() const { return a_.stop_flag->load(); }
  Step gather();
  void try_anchor();
  Step cut_packets();
  Step send_frame(std::span<const std::uint8_t> frame);
  void report_backlog();
  void give_up_backlog();
  void stopped() { kLog.info("AirPlay 2 buffered sender stopped after {} packets", n_); }

  BufferedSenderArgs& a_;
  Clock& clock_;
  airplay::PcmWait wait_;
  const std::uint32_t frames_;
  const std::size_t samples_per_packet_;
  const std::uint64_t period_ns_;
  airplay::PcmBacklog pending_;
  std::optional<AacEncoder> aac_;
  std::uint16_t seq_;
  std::uint32_t rtp_;
  std::uint64_t n_ = 0;       // packets sent since the anchor
  std::uint64_t blocks_ = 0;  // input blocks cut since the anchor
  Clock::Instant start_;
  Clock::Instant packet_start_;
  std::optional<Clock::Instant> last_failed_anchor_;
  bool anchored_ = false;
  bool warned_ = false;
  bool backlog_reported_ = false;
  std::array<std::uint8_t, airplay::kAlacEscapeFrameBytes> alac_{};
};

void BufferedSender::run() {
  const auto peer = peer_address_of(a_.data_socket.get());
  kLog.info("AirPlay 2 buffered sender → {} (seq={}, rtptime={})",
            peer ? fmt::format("Some({})", peer->to_string()) : std::string("None"), a_.first_seq,
            a_.first_rtp_time);
  if (a_.use_aac) {
    // The encoder is made and used on this thread only.
    auto encoder = AacEncoder::create();
    if (!encoder) {
      kLog.warn("AirPlay 2: AAC encoder init failed on sender thread: {:#}", encoder.error());
      return;
    }
    aac_.emplace(std::move(*encoder));
  }
  start_ = clock_.now();
  packet_start_ = start_;
  if (stopping()) return stopped();
  for (;;) {
    if (gather() == Step::End) return;
    if (!anchored_) {
      try_anchor();
      if (!anchored_) {
        pending_.keep_newest(kUnanchoredKeep);
        if (stopping()) return stopped();
        continue;
      }
    }
    // The source is quiet: one packet's worth of silence behind the partial audio keeps
    // the receiver's timeline going. The block due is counted in blocks cut, not packets
    // sent: the AAC encoder holds one block back, so by packets the rule would fire while
    // the next block is still arriving on time, and put silence into flowing audio.
    const Clock::Instant due = airplay::slot_deadline(packet_start_, blocks_, period_ns_);
    if (pending_.size() < samples_per_packet_ && clock_.now() >= due) pending_.append_silence(samples_per_packet_);
    if (pending_.size() > kBacklogLimit) return give_up_backlog();
    if (pending_.size() >= samples_per_packet_) {
      const Step cut = cut_packets();
      if (cut == Step::End) return;
      if (cut == Step::Stop) return stopped();
      report_backlog();
    }
    if (stopping()) return stopped();
  }
}

// One wait for audio of at most 50 ms, then whatever else is queued.
BufferedSender::Step BufferedSender::gather() {
  Recv why = Recv::Timeout;
  auto chunk = wait_(a_.audio_rx, clock_.now() + kMaxWait, why);
  if (!chunk) {
    if (why == Recv::Closed) return Step::End;
    if (!anchored_ && !warned_ && clock_.now() - start_ > kNoAudioWarning) {
      warned_ = true;
      kLog.warn(
          "AirPlay 2: no audio from the source after 3s — is something playing with Corvane selected as the "
          "Windows output device?");
    }
    return Step::Go;
  }
  pending_.append(*chunk);
  while (auto more = a_.audio_rx.try_recv()) pending_.append(*more);
  return a_.audio_rx.is_closed() ? Step::End : Step::Go;
}

void BufferedSender::try_anchor() {
  if (pending_.size() < samples_per_packet_) return;
  const Clock::Instant attempt = clock_.now();
  if (last_failed_anchor_ && attempt - *last_failed_anchor_ < kAnchorRetry) return;
  // Our PTP time is the monotonic time since the clock's epoch, read on the sender's clock.
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(attempt - a_.clock->epoch).count();
  const auto timeline = a_.clock->timeline_at(since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0);
  const RateAnchor anchor{.rate = 1,
                          .rtp_time = rtp_,
                          .network_time_ns = anchor_network_time(timeline.time_ns),
                          .timeline_id = timeline.clock_id};
  if (auto sent = a_.anchor(anchor); !sent) {
    last_failed_anchor_ = attempt;
    kLog.warn("AirPlay 2 anchor failed (will retry): {:#}", sent.error());
    return;
  }
  packet_start_ = clock_.now();
  n_ = 0;
  blocks_ = 0;
  anchored_ = true;
  kLog.info("AirPlay 2: anchored at first audio — rtpTime {} on timeline {:#018x}{}", rtp_, timeline.clock_id,
            timeline.clock_id == a_.clock->clock_id ? " (our clock)" : " (receiver's clock)");
}

BufferedSender::Step BufferedSender::cut_packets() {
  for (int round = 0; round < kMaxPacketsPerRound && pending_.size() >= samples_per_packet_; ++round) {
    const auto samples = pending_.oldest(samples_per_packet_);
    ++blocks_;
    if (aac_) {
      auto units = aac_->encode(samples);
      pending_.drop_oldest(samples_per_packet_);
      if (!units) {
        kLog.warn("AirPlay 2: AAC encode failed: {:#}", units.error());
        return Step::End;
      }
      // The encoder's delay: an input may give no frame, or several, each its own packet.
      for (const auto& unit : *units) {
        if (const Step sent = send_frame(unit); sent != Step::Go) return sent;
      }
    } else {
      const std::size_t length = airplay::write_alac_escape_frame(samples, alac_);
      pending_.drop_oldest(samples_per_packet_);
      if (const Step sent = send_frame(std::span(alac_).first(length)); sent != Step::Go) return sent;
    }
  }
  return Step::Go;
}

BufferedSender::Step BufferedSender::send_frame(std::span<const std::uint8_t> frame) {
  const auto header = airplay::rtp_header(n_ == 0, seq_, rtp_, a_.ssrc);
  // Every packet since the anchor counts in the nonce, from the first sequence number.
  auto framed = buffered_frame(header, seal_audio(a_.key, header, a_.first_seq + n_, frame));
  if (framed) {
    const Clock::Instant due = airplay::slot_deadline(packet_start_, n_, period_ns_);
    if (clock_.now() < due) {
      // A round may sleep through many periods when audio is ahead of the clock (right
      // after the anchor, with up to 2 s collected): the stop flag is looked at first.
      if (stopping()) return Step::Stop;
      clock_.sleep_until(due);
    }
    if (auto sent = send_all(a_.data_socket.get(), *framed); !sent) framed = std::unexpected(std::move(sent.error()));
  }
  if (!framed) {
    // The session's stop shuts the data connection down to free a blocked write: that
    // failure is our own stop, not a receiver that stopped reading, so it gets the stop
    // line and leaves the dead flag alone (no reconnect for a speaker the user left).
    if (stopping()) return Step::Stop;
    kLog.warn("AirPlay 2 buffered send failed (receiver stopped reading?): {}", framed.error());
    a_.dead_flag->store(true);
    return Step::End;
  }
  if (n_ == 0) {
    kLog.info("AirPlay 2: buffered {} audio flowing — first packet ({} bytes framed)", aac_ ? "AAC-LC" : "ALAC",
              framed->size());
  }
  ++seq_;
  rtp_ += frames_;
  a_.seq->store(seq_);
  a_.rtp_time->store(rtp_);
  ++n_;
  if (n_ % kProgressEvery == 0) {
    kLog.debug("AirPlay 2: {} buffered packets sent ({} s)", n_, n_ * frames_ / 44100);
  }
  return Step::Go;
}

void BufferedSender::report_backlog() {
  const bool over = pending_.size() > kBacklogReport;
  if (over && !backlog_reported_) {
    kLog.debug("AirPlay 2 buffered sender: {:.1f} s of audio pending (the receiver takes it slower than real time)",
               static_cast<double>(pending_.size()) / (2 * 44100.0));
  }
  backlog_reported_ = over;
}

void BufferedSender::give_up_backlog() {
  kLog.warn("AirPlay 2 buffered sender: {:.1f} s of audio pending, more than {} s (the receiver takes it slower than "
            "real time); giving the stream up",
            static_cast<double>(pending_.size()) / (2 * 44100.0), kBacklogLimit / (2 * 44100));
  a_.dead_flag->store(true);
}

}  // namespace

std::uint64_t anchor_network_time(std::uint64_t timeline_ns) {
  constexpr std::uint64_t kSecond = 1'000'000'000;
  // ceil((t + 0.5 s) / 1 s): one second more than the whole seconds of t when the rest is
  // at most half a second, else two.
  const std::uint64_t seconds = timeline_ns / kSecond + (timeline_ns % kSecond <= kSecond / 2 ? 1 : 2);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return seconds > kMax / kSecond ? kMax : seconds * kSecond;
}

Result<Bytes> buffered_frame(const airplay::RtpHeader& header, std::span<const std::uint8_t> sealed) {
  const std::size_t length = 2 + header.size() + sealed.size();
  if (length > 0xFFFF) return fail("a buffered frame of {} bytes does not fit its 16-bit length", length);
  Bytes out;
  out.reserve(length);
  append_be(out, length, 2);
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

void run_buffered_sender(BufferedSenderArgs args, airplay::RtpPacing pacing) {
  BufferedSender(args, pacing).run();
}

Result<std::thread> spawn_buffered_sender(BufferedSenderArgs args, airplay::RtpPacing pacing) {
  std::string name = fmt::format("corvane-ap2-buffered:{}", args.name);
  const int socket = args.data_socket.get();
  return airplay::spawn_paced_sender(std::move(name), "spawning AirPlay 2 buffered sender", socket, kDataSendTimeout,
                                     std::move(args), std::move(pacing), &run_buffered_sender);
}

}  // namespace corvane::ap2
