// The codec module: libavcodec's AAC-LC and ALAC encoders behind the C table of
// corvane_codecs.h. Both are one libavcodec encoder with a fixed input size; they differ only
// in how they are opened and in the sample layout they take.
#include "corvane_codecs.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

struct corvane_codec {
  int kind = 0;
  int frames = 0;  // per input
  std::int64_t inputs = 0;
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  bool packet_held = false;  // `packet` holds the frame last handed out

  ~corvane_codec() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
  }
};

namespace {

constexpr int kSampleRate = 44100;
constexpr std::int64_t kAacBitRate = 192'000;  // 24000 bytes per second
constexpr int kAacFrames = 1024;
constexpr int kAlacFrames = 352;

void copy_text(std::string_view text, char* out, std::size_t size) {
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

int fail(corvane_codec_error* error, std::string_view context, std::string_view cause) {
  if (error != nullptr) {
    copy_text(context, error->context, sizeof error->context);
    copy_text(cause, error->cause, sizeof error->cause);
  }
  return CORVANE_CODEC_FAILED;
}

// libavcodec's text for an error code, with the code.
std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return fmt::format("{} (libavcodec error {})", text, code);
}

int fail(corvane_codec_error* error, std::string_view context, int code) { return fail(error, context, av_text(code)); }

const char* name_of(int kind) { return kind == CORVANE_CODEC_AAC_LC ? "AAC" : "ALAC"; }

// Sets up the context for the kind's format; the context's own checks follow in `open`.
int configure(corvane_codec& codec, corvane_codec_error* error) {
  const std::string what = fmt::format("opening the libavcodec {} encoder", name_of(codec.kind));
  AVCodecContext& c = *codec.context;
  c.sample_rate = kSampleRate;
  c.time_base = AVRational{1, kSampleRate};
  const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  if (int rc = av_channel_layout_copy(&c.ch_layout, &stereo); rc < 0) return fail(error, what, rc);
  if (codec.kind == CORVANE_CODEC_AAC_LC) {
    c.sample_fmt = AV_SAMPLE_FMT_FLTP;  // the only input format this encoder takes
    c.bit_rate = kAacBitRate;
    c.profile = FF_PROFILE_AAC_LOW;
  } else {
    c.sample_fmt = AV_SAMPLE_FMT_S16P;
  }
  // Without a global header every AAC packet is one raw access unit; framing such as ADTS
  // would be a muxer's work, and none is used here.
  if (int rc = avcodec_open2(codec.context, c.codec, nullptr); rc < 0) return fail(error, what, rc);
  if (codec.kind == CORVANE_CODEC_AAC_LC) {
    if (c.frame_size != kAacFrames) {
      return fail(error, what, fmt::format("{} frames per access unit, not {}", c.frame_size, kAacFrames));
    }
  } else {
    // The receiver decodes with the parameters of the stream description, not with the
    // encoder's magic cookie, so the encoder's Rice parameters must be the announced ones.
    // libavcodec fixes them (history multiplier, initial history, Rice limit at bytes 18-20
    // of its 36-byte cookie); a library that changed them would produce undecodable audio.
    if (c.extradata_size < 36 || c.extradata[18] != 40 || c.extradata[19] != 10 || c.extradata[20] != 14) {
      return fail(error, what, "its Rice parameters differ from the announced 40 10 14");
    }
    // libavcodec's ALAC encoder reports 4096 frames per packet after opening, and its API
    // asks that every frame but the last hold exactly that many (libavcodec 5.1 does not
    // check it; the encode API has checked it in other versions). The encoder writes each
    // frame's own sample count into the frame, so 352-frame packets are valid ALAC: telling
    // it the packet size keeps every frame we send within the contract.
    c.frame_size = kAlacFrames;
  }
  return CORVANE_CODEC_OK;
}

corvane_codec* open_codec(int kind, corvane_codec_error* error) {
  if (kind != CORVANE_CODEC_AAC_LC && kind != CORVANE_CODEC_ALAC) {
    fail(error, "", fmt::format("no codec of kind {}", kind));
    return nullptr;
  }
  // libavcodec writes its own notes (quantiser averages, frames left at close) straight to
  // standard error; only its errors are worth that, and ours carry what went wrong anyway.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });

  const std::string creating = fmt::format("creating the libavcodec {} encoder", name_of(kind));
  const AVCodec* found = avcodec_find_encoder(kind == CORVANE_CODEC_AAC_LC ? AV_CODEC_ID_AAC : AV_CODEC_ID_ALAC);
  if (found == nullptr) {
    fail(error, creating, "not in this libavcodec");
    return nullptr;
  }
  auto* codec = new (std::nothrow) corvane_codec;
  if (codec == nullptr || (codec->context = avcodec_alloc_context3(found)) == nullptr) {
    delete codec;
    fail(error, creating, AVERROR(ENOMEM));
    return nullptr;
  }
  codec->kind = kind;
  codec->frames = kind == CORVANE_CODEC_AAC_LC ? kAacFrames : kAlacFrames;
  if (configure(*codec, error) != CORVANE_CODEC_OK) {
    delete codec;
    return nullptr;
  }

  const std::string allocating = fmt::format("allocating the {} encoder's frame", name_of(kind));
  codec->frame = av_frame_alloc();
  codec->packet = av_packet_alloc();
  int rc = codec->frame != nullptr && codec->packet != nullptr ? 0 : AVERROR(ENOMEM);
  if (rc == 0) {
    AVFrame& f = *codec->frame;
    f.format = codec->context->sample_fmt;
    f.sample_rate = kSampleRate;
    f.nb_samples = codec->frames;
    rc = av_channel_layout_copy(&f.ch_layout, &codec->context->ch_layout);
    if (rc == 0) rc = av_frame_get_buffer(&f, 0);
  }
  if (rc < 0) {
    fail(error, allocating, rc);
    delete codec;
    return nullptr;
  }
  return codec;
}

int send_samples(corvane_codec* codec, const std::int16_t* samples, std::size_t frames, corvane_codec_error* error) {
  const char* name = name_of(codec->kind);
  if (frames != static_cast<std::size_t>(codec->frames)) {
    return fail(error, "", fmt::format("{} input needs {} frames, got {}", name, codec->frames, frames));
  }
  if (codec->packet_held) {
    av_packet_unref(codec->packet);
    codec->packet_held = false;
  }
  // The encoder may still hold a reference to the last input; then this gives a fresh buffer.
  AVFrame& f = *codec->frame;
  if (int rc = av_frame_make_writable(&f); rc < 0) {
    return fail(error, fmt::format("preparing the {} input frame", name), rc);
  }
  if (codec->kind == CORVANE_CODEC_AAC_LC) {
    auto* left = reinterpret_cast<float*>(f.data[0]);
    auto* right = reinterpret_cast<float*>(f.data[1]);
    for (std::size_t i = 0; i < frames; ++i) {
      left[i] = static_cast<float>(samples[2 * i]) / 32768.0f;
      right[i] = static_cast<float>(samples[2 * i + 1]) / 32768.0f;
    }
  } else {
    auto* left = reinterpret_cast<std::int16_t*>(f.data[0]);
    auto* right = reinterpret_cast<std::int16_t*>(f.data[1]);
    for (std::size_t i = 0; i < frames; ++i) {
      left[i] = samples[2 * i];
      right[i] = samples[2 * i + 1];
    }
  }
  f.pts = codec->inputs * codec->frames;
  ++codec->inputs;
  if (int rc = avcodec_send_frame(codec->context, &f); rc < 0) {
    return fail(error, fmt::format("sending PCM to the {} encoder", name), rc);
  }
  return CORVANE_CODEC_OK;
}

int receive_frame(corvane_codec* codec, const std::uint8_t** data, std::size_t* size, corvane_codec_error* error) {
  if (codec->packet_held) {
    av_packet_unref(codec->packet);
    codec->packet_held = false;
  }
  const int rc = avcodec_receive_packet(codec->context, codec->packet);
  if (rc == AVERROR(EAGAIN)) return CORVANE_CODEC_AGAIN;
  if (rc < 0) return fail(error, fmt::format("{} encoder output failed", name_of(codec->kind)), rc);
  codec->packet_held = true;
  *data = codec->packet->data;
  *size = static_cast<std::size_t>(codec->packet->size);
  return CORVANE_CODEC_OK;
}

void close_codec(corvane_codec* codec) { delete codec; }

constexpr corvane_codecs_v1 kTable{CORVANE_CODECS_VERSION, open_codec, send_samples, receive_frame, close_codec};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* corvane_codecs_interface(std::uint32_t version) {
  return version == 1 ? &kTable : nullptr;
}
