// libavcodec's AAC decoder, as a receiver sets it up for raw AAC-LC access units: the
// tests' independent check that the encoder's and the buffered sender's frames decode.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::ap2::testing {

// Decodes raw AAC-LC access units (44100 Hz, stereo): the left channel, or none when a
// unit does not decode.
inline std::optional<std::vector<float>> decode_aac_left(const std::vector<std::vector<std::uint8_t>>& units) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  // AudioSpecificConfig: object type 2 (LC), frequency index 4 (44100 Hz), 2 channels.
  c->extradata = static_cast<std::uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
  c->extradata[0] = 0x12;
  c->extradata[1] = 0x10;
  c->extradata_size = 2;
  std::optional<std::vector<float>> left;
  if (avcodec_open2(c, codec, nullptr) == 0) left.emplace();
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (const auto& unit : units) {
    if (!left) break;
    av_new_packet(packet, static_cast<int>(unit.size()));
    std::copy(unit.begin(), unit.end(), packet->data);
    if (avcodec_send_packet(c, packet) != 0) left.reset();
    av_packet_unref(packet);
    while (left && avcodec_receive_frame(c, frame) == 0) {
      if (frame->format != AV_SAMPLE_FMT_FLTP) {
        left.reset();
        break;
      }
      const auto* l = reinterpret_cast<const float*>(frame->data[0]);
      left->insert(left->end(), l, l + frame->nb_samples);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&c);
  return left;
}

}  // namespace corvane::ap2::testing
