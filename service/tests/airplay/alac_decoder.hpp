// libavcodec's ALAC decoder set up from the stream description the sender announces, as a
// receiver sets up its own: the tests' independent check that our frames are valid ALAC.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <sstream>
#include <vector>

#include "airplay/alac.hpp"

namespace corvane::testing {

class AlacDecoder {
 public:
  AlacDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
    context_ = avcodec_alloc_context3(codec);
    // The 36-byte ALAC magic cookie that a receiver builds from the fmtp parameters.
    std::istringstream fmtp(airplay::kAlacFmtp);
    std::uint32_t frame_length, version, depth, pb, mb, kb, channels, max_run, max_bytes, bitrate, rate;
    fmtp >> frame_length >> version >> depth >> pb >> mb >> kb >> channels >> max_run >> max_bytes >> bitrate >> rate;
    std::vector<std::uint8_t> cookie;
    const auto be = [&](std::uint32_t v, int bytes) {
      for (int i = bytes - 1; i >= 0; --i) cookie.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    be(36, 4);
    for (char c : std::string_view("alac")) cookie.push_back(static_cast<std::uint8_t>(c));
    be(0, 4);
    be(frame_length, 4);
    be(version, 1);
    be(depth, 1);
    be(pb, 1);
    be(mb, 1);
    be(kb, 1);
    be(channels, 1);
    be(max_run, 2);
    be(max_bytes, 4);
    be(bitrate, 4);
    be(rate, 4);
    context_->extradata = static_cast<std::uint8_t*>(av_mallocz(cookie.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context_->extradata, cookie.data(), cookie.size());
    context_->extradata_size = static_cast<int>(cookie.size());
    context_->sample_rate = static_cast<int>(rate);
    av_channel_layout_default(&context_->ch_layout, static_cast<int>(channels));
    opened_ = avcodec_open2(context_, codec, nullptr) == 0;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~AlacDecoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }
  AlacDecoder(const AlacDecoder&) = delete;
  AlacDecoder& operator=(const AlacDecoder&) = delete;

  bool opened() const { return opened_; }

  // The interleaved samples of one frame, or none when the decoder refuses it.
  std::optional<std::vector<std::int16_t>> decode(std::span<const std::uint8_t> frame) {
    if (av_new_packet(packet_, static_cast<int>(frame.size())) < 0) return std::nullopt;
    std::memcpy(packet_->data, frame.data(), frame.size());
    const int sent = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    if (sent < 0 || avcodec_receive_frame(context_, frame_) < 0) return std::nullopt;
    std::vector<std::int16_t> out;
    const int channels = frame_->ch_layout.nb_channels;
    for (int i = 0; i < frame_->nb_samples; ++i) {
      for (int ch = 0; ch < channels; ++ch) {
        if (frame_->format == AV_SAMPLE_FMT_S16P) {
          out.push_back(reinterpret_cast<const std::int16_t*>(frame_->data[ch])[i]);
        } else {  // S32P, 16-bit audio in the high half
          out.push_back(static_cast<std::int16_t>(reinterpret_cast<const std::int32_t*>(frame_->data[ch])[i] >> 16));
        }
      }
    }
    av_frame_unref(frame_);
    return out;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  bool opened_ = false;
};

}  // namespace corvane::testing
