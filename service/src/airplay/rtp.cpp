/*
 * Sends the audio of an AirPlay 1 session: each packet's samples become an ALAC frame, are
 * encrypted if the session has a cipher, and go out behind an RTP header. `spawn_rtp_sender`
 * starts a thread on `rtp_sender_loop`, whose `Sender` sets up encoder and cipher, empties the
 * queue of old audio and passes itself to `run_realtime_rtp`. That shared loop gets each packet
 * from `datagram` and reports sends, stalls and its end through the other overrides. Encoder,
 * cipher context and buffers are reused from packet to packet, so a `Sender` belongs to one
 * thread.
 */
#include "airplay/rtp.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "airplay/alac.hpp"
#include "base/log.hpp"

namespace corvane::airplay {
namespace {

using namespace std::chrono_literals;

const log::Target kLog{"corvane::airplay::rtp"};

constexpr std::size_t kPacketPcm = kAlacPacketPcmBytes;  // 1408
// A UDP send blocks only while the socket's buffer is full; longer than this means the
// stream cannot keep up anyway.
constexpr std::chrono::milliseconds kSendTimeout{100};

// The AirPlay 1 payload (ALAC, optionally AES-128-CBC) and log lines around the shared
// realtime loop.
class Sender final : public RealtimeStream {
 public:
  // Keeps a reference, so the config has to outlive the sender; `rtp_sender_loop` holds it by
  // value for that purpose.
  explicit Sender(RtpSenderConfig& config) : c_(config) {}

  void run(RtpPacing pacing);

  Result<std::span<const std::uint8_t>> datagram(const RtpHeader& header,
                                                 std::span<const std::int16_t, kRtpPacketSamples> samples,
                                                 std::uint64_t sent_before) override;
  void sent(std::uint16_t seq, std::span<const std::uint8_t> datagram, bool first) override {
    (void)first;
    if (c_.on_sent) c_.on_sent(seq, datagram);
  }
  void stalled(std::uint64_t lag_ns, std::uint64_t skipped) override {
    kLog.warn("AirPlay RTP sender: stalled {:.1f} s; skipped {} packet slots to stay glued to wall-clock",
              static_cast<double>(lag_ns) / 1e9, skipped);
  }
  void backlog_dropped(std::size_t samples) override {
    // Two bytes per 16-bit sample: 704 samples are logged as 1408 bytes.
    kLog.debug("AirPlay RTP sender: dropped {} bytes of backlog to cap latency", samples * 2);
  }
  void send_failed(const Error& error) override { kLog.warn("AirPlay RTP send failed: {}", error); }
  void ended(End why, std::uint64_t slots, std::uint64_t silence_filled) override;

 private:
  std::size_t payload(std::span<const std::int16_t, kRtpPacketSamples> samples, std::uint8_t* out);

  RtpSenderConfig& c_;
  // Empty when uncompressed frames were asked for or no encoder could be made; `payload` then
  // writes escape frames.
  std::optional<AlacEncoder> encoder_;
  std::optional<AesCbcPayload> aes_;
  bool encoder_failure_logged_ = false;
  std::array<std::uint8_t, kPacketPcm> pcm_{};
  // Header and frame lie back to back, so the datagram goes out without another copy. The span
  // `datagram` returns points in here and holds only until the next call.
  std::array<std::uint8_t, kRtpHeaderBytes + kAlacMaxFrameBytes> packet_{};
};

void Sender::run(RtpPacing pacing) {
  const bool escape = c_.uncompressed_alac;
  kLog.info("AirPlay RTP sender starting → {} (initial seq={}, rtptime={}, codec={})", c_.destination.to_string(),
            c_.initial_seq, c_.initial_rtptime, escape ? "alac-escape" : "alac");
  if (!escape) {
    auto encoder = AlacEncoder::create();
    if (encoder) {
      encoder_.emplace(std::move(*encoder));
    } else {
      kLog.warn("AirPlay RTP sender: no ALAC encoder ({:#}); sending uncompressed frames", encoder.error());
    }
  }
  // The key is set up once here; each packet then only resets the IV.
  if (c_.cipher) aes_.emplace(c_.cipher->key.span(), c_.cipher->iv.span());

  // Audio queued while the RTSP set-up ran is stale by now.
  std::size_t stale = 0;
  while (c_.pcm.try_recv()) ++stale;
  // Tested after the drain, so a source that closed during set-up ends the sender here, without a
  // packet sent and without a call to `ended`.
  if (c_.pcm.is_closed()) {
    kLog.info("AirPlay RTP sender: PCM source disconnected, exiting");
    return;
  }
  if (stale != 0) kLog.debug("AirPlay RTP sender: dropped {} stale pre-handshake frames", stale);

  // `stop`, `rtptime` and `dead` are dereferenced here, so the config must have all three set.
  const RealtimeLoop loop{.pcm = c_.pcm,
                          .socket = c_.socket.get(),
                          .destination = c_.destination,
                          .stop = *c_.stop,
                          .rtptime = *c_.rtptime,
                          .dead = *c_.dead,
                          .first_rtptime = c_.initial_rtptime,
                          .ssrc = c_.ssrc,
                          .first_seq = c_.initial_seq,
                          .withhold_packet = c_.withhold_packet};
  run_realtime_rtp(loop, std::move(pacing), *this);
}

Result<std::span<const std::uint8_t>> Sender::datagram(const RtpHeader& header,
                                                       std::span<const std::int16_t, kRtpPacketSamples> samples,
                                                       std::uint64_t sent_before) {
  (void)sent_before;
  std::uint8_t* out = packet_.data() + kRtpHeaderBytes;
  const std::size_t length = payload(samples, out);
  std::copy(header.begin(), header.end(), packet_.begin());
  // Encryption follows encoding, in place, and starts behind the header, which stays in clear. If
  // it fails the error is returned and no datagram, so unencrypted audio is not handed on in its
  // place.
  if (aes_) {
    if (auto encrypted = aes_->encrypt(out, length); !encrypted) return std::unexpected(std::move(encrypted.error()));
  }
  return std::span<const std::uint8_t>(packet_.data(), kRtpHeaderBytes + length);
}

std::size_t Sender::payload(std::span<const std::int16_t, kRtpPacketSamples> samples, std::uint8_t* out) {
  const std::span<std::uint8_t> area(out, kAlacMaxFrameBytes);
  if (encoder_) {
    // Writes each sample low byte first, whatever the host's byte order: -2 is 0xFFFE and becomes
    // FE FF.
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto sample = static_cast<std::uint16_t>(samples[i]);
      pcm_[2 * i] = static_cast<std::uint8_t>(sample);
      pcm_[2 * i + 1] = static_cast<std::uint8_t>(sample >> 8);
    }
    auto length = encoder_->encode(pcm_, area);
    if (length) return *length;
    // Any ALAC decoder takes an escape frame, so a packet the encoder cannot make still
    // carries its audio.
    if (!encoder_failure_logged_) {
      kLog.debug("AirPlay RTP sender: {:#}; sending uncompressed frames where it fails", length.error());
      encoder_failure_logged_ = true;
    }
  }
  // Reached in three cases: uncompressed mode, no encoder, or an encoder that failed on this
  // packet. The next packet tries the encoder again.
  return write_alac_escape_frame(samples, area);
}

void Sender::ended(End why, std::uint64_t slots, std::uint64_t silence_filled) {
  if (why == End::StopSeen) kLog.debug("AirPlay RTP sender: stop flag set, exiting");
  if (why == End::SourceGone) kLog.info("AirPlay RTP sender: PCM source disconnected, exiting");
  // Multiplied before dividing, and rounded down to whole seconds: 1000 packets of 352 frames are
  // 352000 / 44100, logged as 7 s.
  kLog.info("AirPlay RTP sender stopped after {} packets ({} s of audio, {} silence-filled)", slots,
            slots * kAlacFramesPerPacket / 44100, silence_filled);
}

}  // namespace

AesCbcPayload::AesCbcPayload(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> iv)
    : context_(EVP_CIPHER_CTX_new()), iv_(iv) {
  if (context_ && EVP_EncryptInit_ex(context_.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) == 1) {
    // Without padding the ciphertext is exactly as long as the plaintext, so the frame length does
    // not change.
    EVP_CIPHER_CTX_set_padding(context_.get(), 0);
  } else {
    // A constructor cannot return an error; the null context makes `encrypt` report it instead.
    context_.reset();
  }
}

Result<void> AesCbcPayload::encrypt(std::uint8_t* payload, std::size_t length) {
  // Only whole blocks are encrypted and the tail stays as it is: of 1000 bytes the first 992 are
  // encrypted and the last 8 are left alone.
  const std::size_t blocks = length / 16 * 16;
  // Comes before the context test, so a payload under 16 bytes succeeds even when the cipher could
  // not be set up.
  if (blocks == 0) return {};
  if (!context_) return fail("AES-128-CBC is not available");
  int written = 0;
  // Every payload's chain starts again from the session's IV.
  if (EVP_EncryptInit_ex(context_.get(), nullptr, nullptr, nullptr, iv_.data()) != 1 ||
      EVP_EncryptUpdate(context_.get(), payload, &written, payload, static_cast<int>(blocks)) != 1 ||
      static_cast<std::size_t>(written) != blocks) {
    // The work is done in place, so after a failure the payload may be partly overwritten and must
    // not be sent.
    return fail("AES-128-CBC encryption failed");
  }
  return {};
}

Result<void> aes_cbc_encrypt_payload(std::uint8_t* payload, std::size_t length, std::span<const std::uint8_t, 16> key,
                                     std::span<const std::uint8_t, 16> iv) {
  // Same result as `encrypt` gives for a short payload, without building a context. For a stream
  // of packets keep an `AesCbcPayload`, as this function sets up the key on each call.
  if (length < 16) return {};
  return AesCbcPayload(key, iv).encrypt(payload, length);
}

void rtp_sender_loop(RtpSenderConfig config, RtpPacing pacing) {
  Sender(config).run(std::move(pacing));
}

Result<std::thread> spawn_rtp_sender(RtpSenderConfig config, RtpPacing pacing) {
  std::string name = fmt::format("corvane-airplay-rtp:{}", config.name);
  // Name and descriptor are taken before the call below, since argument evaluation order is
  // unspecified and `config` might already have been moved from.
  const int socket = config.socket.get();
  return spawn_paced_sender(std::move(name), "spawning AirPlay audio sender", socket, kSendTimeout, std::move(config),
                            std::move(pacing), &rtp_sender_loop);
}

}  // namespace corvane::airplay
