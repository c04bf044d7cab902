#include "airplay/alac.hpp"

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

Result<AlacEncoder> AlacEncoder::create() {
  auto codec = CodecEncoder::open(CORVANE_CODEC_ALAC);
  if (!codec) return std::unexpected(std::move(codec.error()));
  return AlacEncoder(std::move(*codec));
}

Result<std::size_t> AlacEncoder::encode(std::span<const std::uint8_t, kAlacPacketPcmBytes> pcm,
                                        std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < samples_.size(); ++i) {
    samples_[i] = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
  }
  if (auto sent = codec_.send(samples_); !sent) return std::unexpected(std::move(sent.error()));
  auto frame = codec_.receive();
  if (!frame) return std::unexpected(std::move(frame.error()));
  // The encoder holds nothing back: each input gives its frame at once.
  if (!*frame) return fail("ALAC encode: no frame for the input");
  const std::size_t size = (*frame)->size();
  if (size > out.size()) return fail("ALAC frame of {} bytes exceeds {} bytes", size, out.size());
  std::memcpy(out.data(), (*frame)->data(), size);
  return size;
}

}  // namespace corvane::airplay
