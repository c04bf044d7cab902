#include "airplay/ap2/aac_encoder.hpp"

#include <mutex>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace corvane::airplay {
namespace {

constexpr int kSampleRate = 44100;
constexpr std::int64_t kBitRate = 192'000;  // 24000 bytes per second

// libavcodec's text for an error code, with the code.
Error av_error(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return Error(fmt::format("{} (libavcodec error {})", text, code));
}

}  // namespace

Result<AacEncoder> AacEncoder::create() {
  // libavcodec writes its own notes (quantiser averages, frames left at close) straight to
  // standard error; only its errors are worth that, and ours carry what went wrong anyway.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  AacEncoder encoder;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) {
    return std::unexpected(Error("not in this libavcodec").context("creating the libavcodec AAC encoder"));
  }
  encoder.context_ = avcodec_alloc_context3(codec);
  if (encoder.context_ == nullptr) {
    return std::unexpected(av_error(AVERROR(ENOMEM)).context("creating the libavcodec AAC encoder"));
  }

  AVCodecContext& c = *encoder.context_;
  c.sample_fmt = AV_SAMPLE_FMT_FLTP;  // the only input format this encoder takes
  c.sample_rate = kSampleRate;
  c.bit_rate = kBitRate;
  c.profile = FF_PROFILE_AAC_LOW;
  c.time_base = AVRational{1, kSampleRate};
  const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  if (int rc = av_channel_layout_copy(&c.ch_layout, &stereo); rc < 0) {
    return std::unexpected(av_error(rc).context("opening the libavcodec AAC encoder"));
  }
  // Without a global header every packet is one raw access unit; framing such as ADTS
  // would be a muxer's work, and none is used here.
  if (int rc = avcodec_open2(encoder.context_, codec, nullptr); rc < 0) {
    return std::unexpected(av_error(rc).context("opening the libavcodec AAC encoder"));
  }
  if (c.frame_size != kFrames) {
    return fail("opening the libavcodec AAC encoder: {} frames per access unit, not {}", c.frame_size, kFrames);
  }

  encoder.frame_ = av_frame_alloc();
  encoder.packet_ = av_packet_alloc();
  if (encoder.frame_ == nullptr || encoder.packet_ == nullptr) {
    return std::unexpected(av_error(AVERROR(ENOMEM)).context("allocating the AAC encoder's frame"));
  }
  encoder.frame_->format = AV_SAMPLE_FMT_FLTP;
  encoder.frame_->sample_rate = kSampleRate;
  encoder.frame_->nb_samples = kFrames;
  if (int rc = av_channel_layout_copy(&encoder.frame_->ch_layout, &stereo); rc < 0) {
    return std::unexpected(av_error(rc).context("allocating the AAC encoder's frame"));
  }
  if (int rc = av_frame_get_buffer(encoder.frame_, 0); rc < 0) {
    return std::unexpected(av_error(rc).context("allocating the AAC encoder's frame"));
  }
  return encoder;
}

AacEncoder::AacEncoder(AacEncoder&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      frame_(std::exchange(other.frame_, nullptr)),
      packet_(std::exchange(other.packet_, nullptr)),
      sample_time_(other.sample_time_),
      inputs_(other.inputs_) {}

AacEncoder& AacEncoder::operator=(AacEncoder&& other) noexcept {
  if (this != &other) {
    release();
    context_ = std::exchange(other.context_, nullptr);
    frame_ = std::exchange(other.frame_, nullptr);
    packet_ = std::exchange(other.packet_, nullptr);
    sample_time_ = other.sample_time_;
    inputs_ = other.inputs_;
  }
  return *this;
}

AacEncoder::~AacEncoder() { release(); }

void AacEncoder::release() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

Result<std::vector<std::vector<std::uint8_t>>> AacEncoder::encode(std::span<const std::int16_t> samples) {
  if (samples.size() != kSamples) return fail("AAC encode needs {} samples, got {}", kSamples, samples.size());
  // The encoder may still hold a reference to the last input; then this gives a fresh buffer.
  if (int rc = av_frame_make_writable(frame_); rc < 0) {
    return std::unexpected(av_error(rc).context("preparing the AAC input frame"));
  }
  auto* left = reinterpret_cast<float*>(frame_->data[0]);
  auto* right = reinterpret_cast<float*>(frame_->data[1]);
  for (int i = 0; i < kFrames; ++i) {
    left[i] = static_cast<float>(samples[2 * static_cast<std::size_t>(i)]) / 32768.0f;
    right[i] = static_cast<float>(samples[2 * static_cast<std::size_t>(i) + 1]) / 32768.0f;
  }
  frame_->pts = inputs_ * kFrames;
  // Advanced once the input is ready, also when the encoder then refuses it.
  sample_time_ += kInputDuration;
  ++inputs_;
  if (int rc = avcodec_send_frame(context_, frame_); rc < 0) {
    return std::unexpected(av_error(rc).context("sending PCM to the AAC encoder"));
  }
  return collect_output();
}

Result<std::vector<std::vector<std::uint8_t>>> AacEncoder::collect_output() {
  std::vector<std::vector<std::uint8_t>> units;
  for (;;) {
    const int rc = avcodec_receive_packet(context_, packet_);
    if (rc == AVERROR(EAGAIN)) return units;
    if (rc < 0) return std::unexpected(Error(fmt::format("AAC encoder output failed: {}", av_error(rc))));
    if (packet_->size > 0) units.emplace_back(packet_->data, packet_->data + packet_->size);
    av_packet_unref(packet_);
  }
}

}  // namespace corvane::airplay
