/*
 * Captures what an output device plays and hands it out as 10 ms packets in the pipeline format.
 * Three threads take part: a worker opens the connection and stream and keeps them alive, the
 * library's callback converts bytes to 16-bit samples and queues them, and the caller of
 * next_packet() resamples the queued chunks and cuts packets from them. start() returns a source
 * only after the worker has reported a running stream. A stream failure travels through the shared
 * EndReason, followed by the closing of the queue. The destructor sets the stop flag and joins the
 * worker.
 */
#include "audio/wasapi_source.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

namespace corvane {
namespace {

const log::Target kLog{"corvane::wasapi_source"};

// About one packet per callback: the library's default fragment is about two seconds.
constexpr std::uint32_t kFragmentMs = 10;
// Also roughly how long destroying a source can wait for the worker to notice the stop flag.
constexpr auto kStopPoll = std::chrono::milliseconds(200);

// NaN passes through clamp, and converting it to an integer is undefined, so it becomes 0 first.
std::int16_t saturate_to_s16(float value) {
  if (std::isnan(value)) return 0;
  return static_cast<std::int16_t>(std::clamp(value, -32768.0f, 32767.0f));  // truncates toward zero
}

// Touches A-Z only, so the result does not depend on the locale and the bytes of UTF-8 names stay
// as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::int32_t floor_to_i32(float value) {
  if (std::isnan(value)) return 0;
  const float f = std::floor(value);
  // 2147483647 has no exact float and rounds up to 2^31, so a value that reaches this bound no
  // longer fits and must not be cast.
  if (f >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (f <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(f);
}

// Members are destroyed in reverse order, so the stream goes before the connection it was built
// on; keep this order.
struct OpenedCapture {
  std::unique_ptr<pulse::Connection> connection;
  std::unique_ptr<pulse::CaptureStream> stream;
};

Result<OpenedCapture> open_loopback_stream(const std::optional<std::string>& device, Sender<CaptureChunk> chunks,
                                           std::shared_ptr<WasapiSource::EndReason> end) {
  auto connection = pulse::Connection::open("Corvane");
  if (!connection) return std::unexpected(std::move(connection.error()));

  pulse::OutputDevice chosen;
  if (device) {
    auto devices = with_context((*connection)->output_devices(), "enumerating output devices");
    if (!devices) return std::unexpected(std::move(devices.error()));
    auto match = match_output_device(*devices, *device);
    if (!match) return std::unexpected(std::move(match.error()));
    chosen = std::move(*match);
  } else {
    auto fallback = (*connection)->default_output_device();
    if (!fallback) return std::unexpected(std::move(fallback.error()));
    // The lookup can succeed and still find no device: the outer result is the error, the inner
    // optional the device.
    if (!*fallback) return fail("no default output device");
    chosen = std::move(**fallback);
  }
  const std::string name = chosen.description.value_or("<unknown>");

  auto config = with_context(pulse::default_capture_config(chosen), fmt::format("default_output_config on {}", name));
  if (!config) return std::unexpected(std::move(config.error()));
  kLog.info("wasapi-loopback: device={} format={} rate={} channels={}", name, pulse::short_name(config->format),
            config->rate, config->channels);

  const std::uint32_t rate = config->rate;
  const std::uint16_t channels = config->channels;
  const pulse::SampleFormat format = config->format;
  // Copied before `chunks` is moved into on_data, because the error callback needs a sender of its
  // own to close the queue.
  Sender<CaptureChunk> closer = chunks;
  auto on_data = [chunks = std::move(chunks), rate, channels, format](std::span<const std::uint8_t> bytes) mutable {
    // On the library's real-time thread: one conversion pass and never a wait. A full or
    // closed queue loses the chunk.
    (void)chunks.try_send(CaptureChunk{convert_to_s16(format, bytes), rate, channels});
  };
  auto on_error = [closer = std::move(closer), end](const Error& error) mutable {
    kLog.warn("wasapi-loopback stream error: {}", error);
    {
      std::lock_guard lock(end->mutex);
      // Stored before the queue closes: next_packet() looks here as soon as its receive fails, and
      // in the other order it could miss the cause.
      end->error = error;
    }
    // The stream has failed for good: the audio thread hears of it instead of waiting.
    closer.close();
  };
  auto stream = with_context((*connection)->build_capture(chosen, *config, kFragmentMs, std::move(on_data),
                                                          std::move(on_error)),
                             fmt::format("building loopback stream on {}", name));
  if (!stream) return std::unexpected(std::move(stream.error()));
  if (auto started = with_context((*stream)->start(), "starting wasapi loopback stream"); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return OpenedCapture{std::move(*connection), std::move(*stream)};
}

void loopback_worker(Sender<CaptureChunk> chunks, Sender<Result<void>> ready, std::shared_ptr<std::atomic<bool>> stop,
                     std::optional<std::string> device, std::shared_ptr<WasapiSource::EndReason> end) {
  // Both shared ends move into the callbacks, so the worker keeps no sender of its own while it
  // waits for the stop flag.
  auto opened = open_loopback_stream(device, std::move(chunks), std::move(end));
  if (!opened) {
    (void)ready.try_send(std::unexpected(std::move(opened.error())));
    return;
  }
  // The starting side is gone: nobody will use the stream.
  if (ready.try_send(Result<void>{}) != TrySend::Sent) return;
  while (!stop->load()) std::this_thread::sleep_for(kStopPoll);
  // Destroying the stream, then the connection, stops capture.
}

}  // namespace

// Bytes after the last whole sample are dropped. Samples are read with memcpy because the byte
// span need not be aligned for their type.
std::vector<std::int16_t> convert_to_s16(pulse::SampleFormat format, std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> out;
  switch (format) {
    case pulse::SampleFormat::F32: {
      out.resize(bytes.size() / sizeof(float));
      for (std::size_t i = 0; i < out.size(); ++i) {
        float x;
        std::memcpy(&x, bytes.data() + i * sizeof(float), sizeof(float));
        // 1.0 becomes 32767, 0.5 becomes 16383 and anything louder than full scale is clipped.
        out[i] = saturate_to_s16(x * 32767.0f);
      }
      break;
    }
    case pulse::SampleFormat::I16:
      out.resize(bytes.size() / sizeof(std::int16_t));
      std::memcpy(out.data(), bytes.data(), out.size() * sizeof(std::int16_t));
      break;
    case pulse::SampleFormat::U16: {
      out.resize(bytes.size() / sizeof(std::uint16_t));
      for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint16_t u;
        std::memcpy(&u, bytes.data() + i * sizeof(u), sizeof(u));
        // Moves the midpoint to zero: 0 becomes -32768, 32768 becomes 0 and 65535 becomes 32767.
        out[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(u) - 32768);
      }
      break;
    }
  }
  return out;
}

// The first device in list order whose description contains the text wins, ignoring ASCII case.
// Devices without a monitor source or a description are passed over.
Result<pulse::OutputDevice> match_output_device(std::span<const pulse::OutputDevice> devices, std::string_view text) {
  const std::string wanted = ascii_lower(text);
  for (const auto& device : devices) {
    if (device.monitor_source.empty() || !device.description) continue;
    if (ascii_lower(*device.description).find(wanted) != std::string::npos) return device;
  }
  return fail("no output device matches {}", text);
}

// Linear interpolation that runs on across chunks. Position 0 is the last frame of the previous
// chunk and position k is frame k-1 of this one. At 88200 Hz the step is 2: five frames from
// position 0 give outputs at 0, 2 and 4, and p ends at 6, so the next chunk starts at position 1,
// its first frame.
void LoopbackPacketizer::resample_to_44100(const CaptureChunk& chunk) {
  if (chunk.channels == 0) return;
  const std::size_t n = chunk.samples.size() / chunk.channels;
  if (n == 0) return;
  auto frame = [&](std::int64_t index) -> std::pair<float, float> {
    if (index < 0) return last_frame_;
    const std::size_t base = static_cast<std::size_t>(index) * chunk.channels;
    const float left = chunk.samples[base];
    // Mono goes to both sides; with more than two channels just the first two are used.
    return {left, chunk.channels == 1 ? left : static_cast<float>(chunk.samples[base + 1])};
  };

  // Input frames per output frame, about 1.088 for 48000 Hz. The minimum of 1 keeps the step above
  // zero, without which the loop below would not advance.
  const float step = static_cast<float>(std::max<std::uint32_t>(1, chunk.sample_rate)) / 44100.0f;
  float p = position_;
  std::int32_t i = floor_to_i32(p);
  float fraction = p - static_cast<float>(i);
  // Stops when frame i has not arrived yet. The sum is done in 64 bits because i may be saturated
  // at the 32-bit maximum.
  while (static_cast<std::int64_t>(i) + 1 <= static_cast<std::int64_t>(n)) {
    const auto a = frame(static_cast<std::int64_t>(i) - 1);
    const auto b = frame(i);
    pending_.push_back(saturate_to_s16(fraction * (b.first - a.first) + a.first));
    pending_.push_back(saturate_to_s16(fraction * (b.second - a.second) + a.second));
    p += step;
    i = floor_to_i32(p);
    fraction = p - static_cast<float>(i);
  }
  position_ = p - static_cast<float>(n);
  if (!std::isfinite(position_)) position_ = 0.0f;
  while (position_ < 0.0f) position_ += 1.0f;
  // Replaced only after the loop, which still reads the old value through index -1.
  last_frame_ = frame(static_cast<std::int64_t>(n) - 1);
}

// The caller must have seen has_packet(), since a full packet is copied without a check. Rate,
// channels and flags keep their defaults, which are the pipeline format.
AudioPacket LoopbackPacketizer::take_packet() {
  std::copy_n(pending_.begin(), kPacketSamples, out_.begin());
  pending_.erase(pending_.begin(), pending_.begin() + kPacketSamples);
  frames_emitted_ += kPacketFrames;
  AudioPacket packet;
  packet.samples = out_;
  // The time the packet was cut, not the time its sound was captured.
  packet.capture_qpc = monotonic_ns();
  packet.frame_position = frames_emitted_;
  return packet;
}

WasapiSource::WasapiSource(Receiver<CaptureChunk> chunks, std::shared_ptr<std::atomic<bool>> stop, std::thread worker,
                           std::shared_ptr<EndReason> end)
    : chunks_(std::move(chunks)), stop_(std::move(stop)), worker_(std::move(worker)), end_(std::move(end)) {}

Result<std::unique_ptr<WasapiSource>> WasapiSource::start(std::optional<std::string> device) {
  auto [chunk_tx, chunk_rx] = make_channel<CaptureChunk>(kCaptureQueueChunks);
  // One slot is enough, as the worker reports once, and it lets that report go out without a
  // waiting receiver.
  auto [ready_tx, ready_rx] = make_channel<Result<void>>(1);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto end = std::make_shared<EndReason>();

  auto worker = spawn_thread("corvane-wasapi-loopback", [chunk_tx = std::move(chunk_tx), ready_tx = std::move(ready_tx),
                                                        stop, device = std::move(device), end]() mutable {
    loopback_worker(std::move(chunk_tx), std::move(ready_tx), stop, std::move(device), end);
  });
  if (!worker) return std::unexpected(std::move(worker.error()).context("spawning wasapi loopback worker"));

  auto report = ready_rx.recv();
  if (!report) {
    // A std::thread destroyed while joinable ends the program, so it is detached here and joined
    // in the branch below.
    worker->detach();
    return fail("wasapi worker died before ready");
  }
  if (!*report) {
    worker->join();
    return std::unexpected(std::move(report->error()));
  }
  return std::unique_ptr<WasapiSource>(new WasapiSource(std::move(chunk_rx), stop, std::move(*worker), end));
}

WasapiSource::~WasapiSource() {
  // Must come before the join, which would otherwise wait for a worker that never stops.
  stop_->exchange(true);
  if (worker_.joinable()) worker_.join();
}

Result<AudioPacket> WasapiSource::next_packet() {
  // A chunk may hold several packets: 1000 frames at 44100 Hz give two and leave 118 frames. Whole
  // packets already pending go out before a closed queue is noticed.
  while (!packetizer_.has_packet()) {
    auto chunk = chunks_.recv();
    if (!chunk) {
      std::lock_guard lock(end_->mutex);
      if (end_->error) return std::unexpected(end_->error->context("wasapi capture stream closed"));
      return fail("wasapi capture stream closed");
    }
    packetizer_.resample_to_44100(*chunk);
    while (auto more = chunks_.try_recv()) packetizer_.resample_to_44100(*more);
  }
  AudioPacket packet = packetizer_.take_packet();
  kLog.debug("wasapi-loopback emit: {} frames, pending={} samples", kPacketFrames, packetizer_.pending_samples());
  return packet;
}

}  // namespace corvane
