// PulseAudio in place of the system's loopback capture of an output device (it works the
// same through PipeWire's PulseAudio server):
//   output devices          -> the server's sinks, in the server's index order
//   default output device   -> the server's default sink
//   device name             -> the sink's description (what desktop mixers show)
//   default configuration   -> the sink's sample spec
//   loopback capture        -> a record stream on the sink's monitor source, fragment 10 ms
// The library's threaded main loop runs the callbacks on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvane::pulse {

// The sample formats a capture is delivered in.
enum class SampleFormat { F32, I16, U16 };
std::string_view short_name(SampleFormat format);

struct StreamConfig {
  SampleFormat format = SampleFormat::F32;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

struct OutputDevice {
  std::uint32_t index = 0;
  std::string sink_name;                   // the server's identifier
  std::optional<std::string> description;  // the name users see; none when unreadable
  std::string monitor_source;              // empty when the sink has none (it cannot be captured)
  std::string native_format;               // the server's name of the sink's sample format
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::string channel_map;                 // the server's printed form, used for the capture
};

// The format a capture of the device asks for: the sink's own signed 16-bit or float32
// samples as they are; any other format is asked of the server as float32, which
// converts. Fails when the sink's sample spec is not valid.
Result<StreamConfig> default_capture_config(const OutputDevice& device);

// Raw interleaved samples in the stream's configured format, on the library's thread.
using DataCallback = std::function<void(std::span<const std::uint8_t> bytes)>;
// The stream has failed for good (server gone, device removed); no data follows.
using ErrorCallback = std::function<void(const Error& error)>;

class Connection;

class CaptureStream {
 public:
  ~CaptureStream();  // stops capture; no callback runs once it returns
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  // Capture begins.
  Result<void> start();

  struct State;

 private:
  friend class Connection;
  explicit CaptureStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Connection {
 public:
  // Connects to the user's audio server (PULSE_SERVER, or the server of the session)
  // without starting one.
  static Result<std::unique_ptr<Connection>> open(std::string_view client_name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<std::vector<OutputDevice>> output_devices();
  // None when the server names no default sink or that sink does not exist.
  Result<std::optional<OutputDevice>> default_output_device();

  // A record stream on the device's monitor, not yet started, delivering about
  // `fragment_ms` of audio per callback. The stream stays on that device (it is not moved
  // elsewhere when the device goes away; it fails instead).
  Result<std::unique_ptr<CaptureStream>> build_capture(const OutputDevice& device, const StreamConfig& config,
                                                       std::uint32_t fragment_ms, DataCallback on_data,
                                                       ErrorCallback on_error);

  struct Core;

 private:
  explicit Connection(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace corvane::pulse
