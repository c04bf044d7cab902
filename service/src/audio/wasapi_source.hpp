// The loopback source: captures what an output device plays (on Linux a PulseAudio
// sink's monitor), converts it to signed 16-bit, resamples it to 44100 Hz stereo by linear
// interpolation and cuts it into the pipeline's 10 ms packets.
//
// Three threads: the audio library's callback thread converts blocks and offers them to a
// bounded channel without waiting; the worker `corvane-wasapi-loopback` owns the capture
// stream; the audio thread resamples and packetises in next_packet.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio_source.hpp"
#include "base/channel.hpp"
#include "platform/pulse_capture.hpp"

namespace corvane {

// One block handed from the capture callback to the audio thread.
struct CaptureChunk {
  std::vector<std::int16_t> samples;  // interleaved in the device's channel layout
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

inline constexpr std::size_t kCaptureQueueChunks = 64;

// Converts raw samples of `format` to signed 16-bit: float × 32767 saturated and
// truncated (NaN gives 0), signed 16-bit unchanged, unsigned 16-bit minus 32768.
std::vector<std::int16_t> convert_to_s16(pulse::SampleFormat format, std::span<const std::uint8_t> bytes);

// The first device whose ASCII-lower-cased name contains the lower-cased text, skipping
// devices that cannot be captured or whose name cannot be read; an empty text matches the
// first device. Fails with "no output device matches {text}".
Result<pulse::OutputDevice> match_output_device(std::span<const pulse::OutputDevice> devices, std::string_view text);

// The audio thread's half: resampling to 44100 Hz stereo and cutting 441-frame packets.
class LoopbackPacketizer {
 public:
  LoopbackPacketizer() { pending_.reserve(2 * kPacketSamples); }

  // Appends the chunk's audio, resampled to 44100 Hz stereo, to the pending samples.
  void resample_to_44100(const CaptureChunk& chunk);
  bool has_packet() const { return pending_.size() >= kPacketSamples; }
  // The next 441 frames; only when has_packet().
  AudioPacket take_packet();
  std::size_t pending_samples() const { return pending_.size(); }

 private:
  std::vector<std::int16_t> pending_;
  std::vector<std::int16_t> out_ = std::vector<std::int16_t>(kPacketSamples);
  std::uint64_t frames_emitted_ = 0;
  std::pair<float, float> last_frame_{0.0f, 0.0f};
  float position_ = 0.0f;  // fractional read position in input frames
};

class WasapiSource final : public AudioSource {
 public:
  // Opens and starts the capture of the device whose name contains `device` (any case),
  // or of the default output device; blocks until capture runs or has failed.
  static Result<std::unique_ptr<WasapiSource>> start(std::optional<std::string> device);
  ~WasapiSource() override;  // stops and joins the worker

  // Fails with "wasapi capture stream closed" (over the reason, when the stream failed).
  Result<AudioPacket> next_packet() override;
  std::string_view name() const override { return "wasapi-loopback"; }

  // Why the capture ended, set by the capture thread when the stream fails for good.
  struct EndReason {
    std::mutex mutex;
    std::optional<Error> error;
  };

 private:
  WasapiSource(Receiver<CaptureChunk> chunks, std::shared_ptr<std::atomic<bool>> stop, std::thread worker,
               std::shared_ptr<EndReason> end);

  Receiver<CaptureChunk> chunks_;
  LoopbackPacketizer packetizer_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread worker_;
  std::shared_ptr<EndReason> end_;
};

}  // namespace corvane
