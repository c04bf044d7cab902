#include "airplay/rtp.hpp"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "airplay/alac.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

namespace corvane::airplay {
namespace {

using namespace std::chrono_literals;

const log::Target kLog{"corvane::airplay::rtp"};

constexpr std::uint32_t kFramesPerPacket = kAlacFramesPerPacket;
constexpr std::size_t kPacketPcm = kAlacPacketPcmBytes;  // 1408
// Room for a few packets and the chunks in flight before the backlog cap.
constexpr std::size_t kPcmReserve = 11264;
// More than four packets held is latency that the receiver's buffer does not expect; the
// newest two are kept.
constexpr std::size_t kBacklogCap = 4 * kPacketPcm;
constexpr std::size_t kBacklogKeep = 2 * kPacketPcm;
// The longest a wait for audio lasts, so that `stop` is seen promptly.
constexpr Clock::Duration kMaxWait = 50ms;
// Behind by more than this, the sender skips slots instead of sending late audio.
constexpr Clock::Duration kStallLimit = 1s;
// A UDP send blocks only while the socket's buffer is full; longer than this means the
// stream cannot keep up anyway.
constexpr auto kSendTimeout = 100ms;

std::optional<PcmChunk> wait_on_channel(Clock& clock, Receiver<PcmChunk>& pcm, Clock::Instant until, Recv& why) {
  why = Recv::Timeout;
  return pcm.recv_timeout(std::max(until - clock.now(), Clock::Duration::zero()), &why);
}

class Sender {
 public:
  Sender(RtpSenderConfig& config, RtpPacing& pacing)
      : c_(config),
        clock_(*pacing.clock),
        wait_(pacing.wait ? std::move(pacing.wait) : PcmWait([&clock = clock_](auto& pcm, auto until, Recv& why) {
          return wait_on_channel(clock, pcm, until, why);
        })),
        seq_(config.initial_seq),
        rtp_(config.initial_rtptime) {}

  void run();

 private:
  enum class Fill { Packet, Stop, Gone };

  Clock::Instant deadline() const {
    return t0_ + std::chrono::nanoseconds(static_cast<std::int64_t>((n_ + 1) * kRtpPacketPeriodNs));
  }
  bool stopping() const { return c_.stop->load(); }
  void append(const PcmChunk& chunk) {
    if (!chunk) return;
    const std::size_t whole = chunk->size() / 4 * 4;  // a trailing partial frame is dropped
    pcm_.insert(pcm_.end(), chunk->begin(), chunk->begin() + static_cast<std::ptrdiff_t>(whole));
  }
  void publish_rtptime() { c_.rtptime->store(rtp_); }
  bool catch_up(Clock::Instant due);
  Fill fill(Clock::Instant due);
  Result<std::size_t> build_packet();
  std::size_t payload(std::span<const std::uint8_t, kPacketPcm> pcm, std::uint8_t* out);
  Result<void> send(std::size_t length);
  void stopped(bool stop_seen);

  RtpSenderConfig& c_;
  Clock& clock_;
  PcmWait wait_;
  std::vector<std::uint8_t> pcm_;
  std::uint64_t n_ = 0;
  std::uint16_t seq_;
  std::uint32_t rtp_;
  Clock::Instant t0_;
  std::uint64_t silence_filled_ = 0;
  std::optional<AlacEncoder> encoder_;
  std::optional<AesCbcPayload> aes_;
  bool encoder_failure_logged_ = false;
  alignas(16) std::array<std::int16_t, kPacketPcm / 2> samples_{};
  std::array<std::uint8_t, kRtpHeaderBytes + kAlacMaxFrameBytes> packet_{};
};

void Sender::run() {
  const bool escape = c_.uncompressed_alac;
  kLog.info("AirPlay RTP sender starting → {} (initial seq={}, rtptime={}, codec={})", c_.destination.to_string(),
            c_.initial_seq, c_.initial_rtptime, escape ? "alac-escape" : "alac");
  pcm_.reserve(kPcmReserve);
  if (!escape) {
    auto encoder = AlacEncoder::create();
    if (encoder) {
      encoder_.emplace(std::move(*encoder));
    } else {
      kLog.warn("AirPlay RTP sender: no ALAC encoder ({:#}); sending uncompressed frames", encoder.error());
    }
  }
  if (c_.cipher) aes_.emplace(c_.cipher->key.span(), c_.cipher->iv.span());

  // Audio queued while the RTSP set-up ran is stale by now.
  std::size_t stale = 0;
  while (c_.pcm.try_recv()) ++stale;
  if (c_.pcm.is_closed()) {
    kLog.info("AirPlay RTP sender: PCM source disconnected, exiting");
    return;
  }
  if (stale != 0) kLog.debug("AirPlay RTP sender: dropped {} stale pre-handshake frames", stale);

  t0_ = clock_.now();
  if (stopping()) return stopped(true);
  for (;;) {
    const Clock::Instant due = deadline();
    if (catch_up(due)) {
      if (stopping()) return stopped(true);
      continue;
    }
    switch (fill(due)) {
      case Fill::Stop: return stopped(false);
      case Fill::Gone: return stopped(false);
      case Fill::Packet: break;
    }
    Result<std::size_t> length = build_packet();
    if (length) {
      if (clock_.now() < due) clock_.sleep_until(due);
      const bool withheld = c_.withhold_packet == n_;
      if (withheld) kLog.info("AirPlay RTP sender: withholding packet seq={} once (test switch)", seq_);
      if (auto sent = withheld ? Result<void>{} : send(*length); !sent) {
        length = std::unexpected(std::move(sent.error()));
      }
    }
    if (!length) {
      kLog.warn("AirPlay RTP send failed: {}", length.error());
      c_.dead->store(true);
      return;
    }
    if (c_.on_sent) c_.on_sent(seq_, std::span<const std::uint8_t>(packet_.data(), *length));
    rtp_ += kFramesPerPacket;
    publish_rtptime();
    ++n_;
    ++seq_;
    if (stopping()) return stopped(true);
  }
}

// A thread that has fallen more than a second behind its deadline skips the slots it
// missed, so the receiver gets live audio rather than a second of stale audio. The
// sequence number does not jump: the receiver would ask for the skipped packets again.
bool Sender::catch_up(Clock::Instant due) {
  const Clock::Duration late = clock_.now() - due;
  if (late <= kStallLimit) return false;
  const auto lag_ns = static_cast<std::uint64_t>(std::chrono::nanoseconds(late).count());
  const std::uint64_t k = lag_ns / kRtpPacketPeriodNs + 1;
  n_ += k;
  rtp_ += static_cast<std::uint32_t>(k * kFramesPerPacket);  // wraps into the 32-bit RTP time
  publish_rtptime();
  while (c_.pcm.try_recv()) {
  }
  pcm_.clear();
  kLog.warn("AirPlay RTP sender: stalled {:.1f} s; skipped {} packet slots to stay glued to wall-clock",
            static_cast<double>(lag_ns) / 1e9, k);
  return true;
}

Sender::Fill Sender::fill(Clock::Instant due) {
  for (;;) {
    while (auto chunk = c_.pcm.try_recv()) append(*chunk);
    if (c_.pcm.is_closed()) {
      if (stopping()) return Fill::Stop;
      if (pcm_.size() < kPacketPcm) {
        kLog.info("AirPlay RTP sender: PCM source disconnected, exiting");
        return Fill::Gone;
      }
      return Fill::Packet;  // the whole packets still buffered go out first
    }
    const Clock::Instant now = clock_.now();
    if (pcm_.size() >= kPacketPcm || now >= due) return stopping() ? Fill::Stop : Fill::Packet;
    Recv why = Recv::Timeout;
    if (auto chunk = wait_(c_.pcm, std::min(due, now + kMaxWait), why)) {
      append(*chunk);
    } else if (why == Recv::Timeout && stopping()) {
      return Fill::Stop;
    }
  }
}

Result<std::size_t> Sender::build_packet() {
  if (pcm_.size() > kBacklogCap) {
    const std::size_t removed = pcm_.size() - kBacklogKeep;
    pcm_.erase(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(removed));
    kLog.debug("AirPlay RTP sender: dropped {} bytes of backlog to cap latency", removed);
  }
  std::array<std::uint8_t, kPacketPcm> silence{};
  std::span<const std::uint8_t, kPacketPcm> pcm(silence);
  const bool audio = pcm_.size() >= kPacketPcm;
  if (audio) {
    pcm = std::span<const std::uint8_t, kPacketPcm>(pcm_.data(), kPacketPcm);
  } else {
    ++silence_filled_;  // a partial packet waits for the rest
  }
  std::uint8_t* out = packet_.data() + kRtpHeaderBytes;
  const std::size_t length = payload(pcm, out);
  if (audio) pcm_.erase(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(kPacketPcm));

  const auto header = rtp_header(n_ == 0, seq_, rtp_, c_.ssrc);
  std::copy(header.begin(), header.end(), packet_.begin());
  if (aes_) {
    if (auto encrypted = aes_->encrypt(out, length); !encrypted) return std::unexpected(std::move(encrypted.error()));
  }
  return kRtpHeaderBytes + length;
}

std::size_t Sender::payload(std::span<const std::uint8_t, kPacketPcm> pcm, std::uint8_t* out) {
  const std::span<std::uint8_t> area(out, kAlacMaxFrameBytes);
  if (encoder_) {
    auto length = encoder_->encode(pcm, area);
    if (length) return *length;
    // Any ALAC decoder takes an escape frame, so a packet the encoder cannot make still
    // carries its audio.
    if (!encoder_failure_logged_) {
      kLog.debug("AirPlay RTP sender: {:#}; sending uncompressed frames where it fails", length.error());
      encoder_failure_logged_ = true;
    }
  }
  for (std::size_t i = 0; i < samples_.size(); ++i) {
    samples_[i] = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
  }
  return write_alac_escape_frame(samples_, area);
}

Result<void> Sender::send(std::size_t length) {
  const Sockaddr to = to_sockaddr(c_.destination);
  for (;;) {
    const ssize_t sent = ::sendto(c_.socket.get(), packet_.data(), length, MSG_NOSIGNAL, to.get(), to.length);
    if (sent >= 0) return {};
    if (errno != EINTR) return std::unexpected(errno_error("sendto"));
  }
}

void Sender::stopped(bool stop_seen) {
  if (stop_seen) kLog.debug("AirPlay RTP sender: stop flag set, exiting");
  kLog.info("AirPlay RTP sender stopped after {} packets ({} s of audio, {} silence-filled)", n_,
            n_ * kFramesPerPacket / 44100, silence_filled_);
}

}  // namespace

std::array<std::uint8_t, kRtpHeaderBytes> rtp_header(bool first, std::uint16_t seq, std::uint32_t rtptime,
                                                     std::uint32_t ssrc) {
  return {0x80,
          static_cast<std::uint8_t>(first ? 0xE0 : 0x60),
          static_cast<std::uint8_t>(seq >> 8),
          static_cast<std::uint8_t>(seq),
          static_cast<std::uint8_t>(rtptime >> 24),
          static_cast<std::uint8_t>(rtptime >> 16),
          static_cast<std::uint8_t>(rtptime >> 8),
          static_cast<std::uint8_t>(rtptime),
          static_cast<std::uint8_t>(ssrc >> 24),
          static_cast<std::uint8_t>(ssrc >> 16),
          static_cast<std::uint8_t>(ssrc >> 8),
          static_cast<std::uint8_t>(ssrc)};
}

AesCbcPayload::AesCbcPayload(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> iv)
    : context_(EVP_CIPHER_CTX_new()), iv_(iv) {
  if (context_ && EVP_EncryptInit_ex(context_, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) == 1) {
    EVP_CIPHER_CTX_set_padding(context_, 0);
  } else {
    EVP_CIPHER_CTX_free(context_);
    context_ = nullptr;
  }
}

AesCbcPayload::~AesCbcPayload() { EVP_CIPHER_CTX_free(context_); }

Result<void> AesCbcPayload::encrypt(std::uint8_t* payload, std::size_t length) {
  const std::size_t blocks = length / 16 * 16;
  if (blocks == 0) return {};
  if (!context_) return fail("AES-128-CBC is not available");
  int written = 0;
  // Every payload's chain starts again from the session's IV.
  if (EVP_EncryptInit_ex(context_, nullptr, nullptr, nullptr, iv_.data()) != 1 ||
      EVP_EncryptUpdate(context_, payload, &written, payload, static_cast<int>(blocks)) != 1 ||
      static_cast<std::size_t>(written) != blocks) {
    return fail("AES-128-CBC encryption failed");
  }
  return {};
}

Result<void> aes_cbc_encrypt_payload(std::uint8_t* payload, std::size_t length, std::span<const std::uint8_t, 16> key,
                                     std::span<const std::uint8_t, 16> iv) {
  if (length < 16) return {};
  return AesCbcPayload(key, iv).encrypt(payload, length);
}

void rtp_sender_loop(RtpSenderConfig config, RtpPacing pacing) {
  Sender(config, pacing).run();
}

Result<std::thread> spawn_rtp_sender(RtpSenderConfig config, RtpPacing pacing) {
  const timeval timeout{0, std::chrono::duration_cast<std::chrono::microseconds>(kSendTimeout).count()};
  if (::setsockopt(config.socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    return std::unexpected(errno_error("setting the send time-out").context("spawning AirPlay audio sender"));
  }
  std::string name = fmt::format("corvane-airplay-rtp:{}", config.name);
  auto shared = std::make_shared<RtpSenderConfig>(std::move(config));
  auto pacing_shared = std::make_shared<RtpPacing>(std::move(pacing));
  auto thread = spawn_thread(std::move(name), [shared, pacing_shared] {
    rtp_sender_loop(std::move(*shared), std::move(*pacing_shared));
  });
  return with_context(std::move(thread), "spawning AirPlay audio sender");
}

}  // namespace corvane::airplay
