#include "airplay/alac.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstring>

namespace corvane::airplay {
namespace {

// Writes fields from the most significant bit of each byte onward into a zeroed area; a
// write past the end of the area is cut off.
class BitWriter {
 public:
  explicit BitWriter(std::span<std::uint8_t> out) : out_(out) {}
  // `width` is at most 32.
  void put(std::uint32_t value, unsigned width) {
    pending_ = (pending_ << width) | (value & ((std::uint64_t{1} << width) - 1));
    count_ += width;
    while (count_ >= 8) {
      count_ -= 8;
      emit(static_cast<std::uint8_t>(pending_ >> count_));
    }
  }
  // Writes the last partial byte, zero-padded.
  void flush() {
    if (count_ > 0) emit(static_cast<std::uint8_t>(pending_ << (8 - count_)));
    count_ = 0;
  }

 private:
  void emit(std::uint8_t byte) {
    if (next_ < out_.size()) out_[next_] = byte;
    ++next_;
  }
  std::span<std::uint8_t> out_;
  std::size_t next_ = 0;
  std::uint64_t pending_ = 0;
  unsigned count_ = 0;
};

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace

std::size_t write_alac_escape_frame(std::span<const std::int16_t> samples, std::span<std::uint8_t> out) {
  // Whole frames only: a lone trailing sample has no partner channel and is left out.
  const std::size_t frames = samples.size() / 2;
  const std::size_t length = std::min(frames * 4 + 8, out.size());
  std::memset(out.data(), 0, length);
  BitWriter bits(out.first(length));
  bits.put(1, 3);   // element type: channel pair
  bits.put(0, 4);   // element instance tag
  bits.put(0, 12);  // unused
  bits.put(1, 1);   // the frame carries its sample count
  bits.put(0, 2);   // no shifted-out bytes
  bits.put(1, 1);   // escape: samples stored uncompressed
  bits.put(static_cast<std::uint32_t>(frames), 32);
  for (std::size_t i = 0; i < frames * 2; ++i) bits.put(static_cast<std::uint16_t>(samples[i]), 16);
  bits.put(7, 3);  // end element
  bits.flush();
  return length;
}

std::vector<std::uint8_t> alac_escape_frame(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> out(samples.size() / 2 * 4 + 8);
  write_alac_escape_frame(samples, out);
  return out;
}

struct AlacEncoder::State {
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  ~State() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
  }
};

AlacEncoder::AlacEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
AlacEncoder::AlacEncoder(AlacEncoder&&) noexcept = default;
AlacEncoder::~AlacEncoder() = default;

Result<AlacEncoder> AlacEncoder::create() {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
  if (!codec) return fail("libavcodec has no ALAC encoder");
  auto state = std::make_unique<State>();
  state->context = avcodec_alloc_context3(codec);
  state->frame = av_frame_alloc();
  state->packet = av_packet_alloc();
  if (!state->context || !state->frame || !state->packet) return fail("allocating the ALAC encoder");
  AVCodecContext* c = state->context;
  c->sample_rate = 44100;
  c->sample_fmt = AV_SAMPLE_FMT_S16P;
  av_channel_layout_default(&c->ch_layout, 2);
  if (const int rc = avcodec_open2(c, codec, nullptr); rc < 0) {
    return fail("opening the ALAC encoder: {}", av_text(rc));
  }
  // The receiver decodes with the parameters of the stream description, not with the
  // encoder's magic cookie, so the encoder's Rice parameters must be the announced ones.
  // libavcodec fixes them (history multiplier, initial history, Rice limit at bytes 18-20
  // of its 36-byte cookie); a library that changed them would produce undecodable audio.
  if (c->extradata_size < 36 || c->extradata[18] != 40 || c->extradata[19] != 10 || c->extradata[20] != 14) {
    return fail("the ALAC encoder's Rice parameters differ from the announced 40 10 14");
  }
  // libavcodec's ALAC encoder reports 4096 frames per packet after opening, and its API
  // asks that every frame but the last hold exactly that many (libavcodec 5.1 does not
  // check it; the encode API has checked it in other versions). The encoder writes each
  // frame's own sample count into the frame, so 352-frame packets are valid ALAC: telling
  // it the packet size keeps every frame we send within the contract.
  c->frame_size = static_cast<int>(kAlacFramesPerPacket);

  AVFrame* f = state->frame;
  f->format = AV_SAMPLE_FMT_S16P;
  f->nb_samples = static_cast<int>(kAlacFramesPerPacket);
  f->sample_rate = 44100;
  if (av_channel_layout_copy(&f->ch_layout, &c->ch_layout) < 0 || av_frame_get_buffer(f, 0) < 0) {
    return fail("allocating the ALAC encoder's frame");
  }
  return AlacEncoder(std::move(state));
}

Result<std::size_t> AlacEncoder::encode(std::span<const std::uint8_t, kAlacPacketPcmBytes> pcm,
                                        std::span<std::uint8_t> out) {
  AVFrame* f = state_->frame;
  if (const int rc = av_frame_make_writable(f); rc < 0) return fail("ALAC frame buffer: {}", av_text(rc));
  auto* left = reinterpret_cast<std::int16_t*>(f->data[0]);
  auto* right = reinterpret_cast<std::int16_t*>(f->data[1]);
  for (std::size_t i = 0; i < kAlacFramesPerPacket; ++i) {
    const std::uint8_t* p = pcm.data() + i * 4;
    left[i] = static_cast<std::int16_t>(p[0] | (p[1] << 8));
    right[i] = static_cast<std::int16_t>(p[2] | (p[3] << 8));
  }
  if (const int rc = avcodec_send_frame(state_->context, f); rc < 0) {
    return fail("ALAC encode: {}", av_text(rc));
  }
  const int rc = avcodec_receive_packet(state_->context, state_->packet);
  if (rc < 0) return fail("ALAC encode: {}", av_text(rc));
  const auto size = static_cast<std::size_t>(state_->packet->size);
  Result<std::size_t> result = size;
  if (size > out.size()) {
    result = fail("ALAC frame of {} bytes exceeds {} bytes", size, out.size());
  } else {
    std::memcpy(out.data(), state_->packet->data, size);
  }
  av_packet_unref(state_->packet);
  return result;
}

}  // namespace corvane::airplay
