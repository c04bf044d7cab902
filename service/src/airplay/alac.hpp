// ALAC frames for AirPlay audio: 352 stereo frames of 16-bit PCM at 44100 Hz per packet,
// either compressed by libavcodec's ALAC encoder (in the codec module,
// airplay/codec_module.hpp) or stored uncompressed ("escape" frames).
//
// Both kinds decode under the one stream description the sender announces (`kAlacFmtp`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <span>
#include <vector>

#include "airplay/codec_module.hpp"
#include "base/error.hpp"

namespace corvane::airplay {

inline constexpr std::size_t kAlacFramesPerPacket = 352;
inline constexpr std::size_t kAlacPacketPcmBytes = kAlacFramesPerPacket * 4;  // 1408
// An escape frame of 352 stereo frames: 8 bytes of element header and end tag around the PCM.
inline constexpr std::size_t kAlacEscapeFrameBytes = kAlacFramesPerPacket * 4 + 8;  // 1416
// Room for one encoded packet. libavcodec falls back to a verbatim frame of 1416 bytes for
// audio it cannot compress (observed), 4 more than the 1412 the stream description implies.
inline constexpr std::size_t kAlacMaxFrameBytes = kAlacEscapeFrameBytes;

// The format parameters of the stream description line "a=fmtp:96 ...": 352 frames per
// packet, compatible version 0, 16 bits, history multiplier 40, initial history 10, Rice
// limit 14, 2 channels, maximum run 255, maximum frame bytes 0, average bit rate 0, 44100 Hz.
// The same whether the frames are compressed or escape frames.
inline constexpr const char* kAlacFmtp = "352 0 16 40 10 14 2 255 0 0 44100";

// The uncompressed ALAC frame of interleaved samples (left, right, left, ...): a channel-pair
// element that carries its sample count and the samples verbatim, high byte first, then the
// end element; (samples.size() / 2) * 4 + 8 bytes. The count must be even (whole frames).
std::vector<std::uint8_t> alac_escape_frame(std::span<const std::int16_t> samples);
// The same into `out`, which holds (samples.size() / 2) * 4 + 8 bytes; returns that length.
std::size_t write_alac_escape_frame(std::span<const std::int16_t> samples, std::span<std::uint8_t> out);

// libavcodec's ALAC encoder set up for 352-frame stereo packets, with history multiplier
// 40, initial history 10 and Rice limit 14, as `kAlacFmtp` announces. Not available
// without the codec module. One per thread.
class AlacEncoder {
 public:
  static Result<AlacEncoder> create();

  // Encodes one packet of 1408 bytes of little-endian interleaved s16 stereo into `out`
  // and returns the frame's length. Fails when libavcodec does, or when the frame would
  // not fit `out`.
  Result<std::size_t> encode(std::span<const std::uint8_t, kAlacPacketPcmBytes> pcm, std::span<std::uint8_t> out);

 private:
  explicit AlacEncoder(CodecEncoder codec) : codec_(std::move(codec)) {}
  CodecEncoder codec_;
  std::array<std::int16_t, kAlacFramesPerPacket * 2> samples_{};
};

}  // namespace corvane::airplay
