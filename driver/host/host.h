// The driver host: plays Windows around the driver on Linux. It loads the driver, builds
// its endpoint as Windows would, runs an audio engine that renders a source into the
// WaveRT stream, serves the control device to programs over a Unix socket, and takes
// admin commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "corvane.h"

namespace corvane::host {

// Where the engine's audio comes from: interleaved s16le at 44100 Hz, 1 or 2 channels.
class RenderSource {
 public:
  virtual ~RenderSource() = default;
  virtual unsigned channels() const = 0;
  // Fills up to `frames` frames, waiting at most `wait_ms` for a producer; returns the
  // frames read; sets `eof` at the end of the data.
  virtual std::size_t read(std::int16_t* samples, std::size_t frames, int wait_ms, bool& eof) = 0;
};

// A WAV file of 16-bit 44100 Hz mono or stereo PCM; anything else is refused.
Result<std::unique_ptr<RenderSource>> open_wav(const std::string& path);
// Raw s16le stereo from a FIFO or a file, or from standard input for "-".
Result<std::unique_ptr<RenderSource>> open_raw(const std::string& path, unsigned channels = 2);

struct HostOptions {
  bool simulated_clock = false;
  std::uint64_t counter_frequency = 10'000'000;
  bool stop_at_eof = false;
};

// The endpoint's volume and mute as the volume slider reads them.
struct EndpointState {
  int left_mb = 0;
  int right_mb = 0;
  bool muted = false;
  // The level the driver reports for both channels: the louder one.
  int level_mb() const { return left_mb > right_mb ? left_mb : right_mb; }
};

struct HostStats {
  std::uint64_t packets = 0;
  std::uint64_t underruns = 0;
  std::uint64_t late = 0;
  std::uint64_t overruns = 0;  // times a live source had to drop its oldest audio
};

class DriverHost {
 public:
  explicit DriverHost(HostOptions options);
  ~DriverHost();

  // Loads the driver, adds and starts one audio device and checks its endpoint.
  Result<void> start();
  // Plays a source from the start of a new stream (an earlier one is stopped first).
  Result<void> play(std::unique_ptr<RenderSource> source);
  void pause();
  void resume();
  void stop();
  Result<void> set_volume(int level_mb, int channel);
  Result<void> set_mute(bool muted);
  Result<void> add_device();
  Result<void> remove_device();
  // Holds up the virtual clock's timer thread for `ms` (at most kMaxStallMs); stopping
  // the host ends a stall at once.
  static constexpr unsigned kMaxStallMs = 60'000;
  void stall(unsigned ms);
  // A live source (the PulseAudio capture) ran over its bound and dropped audio.
  void count_overrun();
  HostStats stats() const;
  std::string stats_line() const;
  // Stops the stream, removes the devices, unloads the driver and reports what was left
  // behind (empty when nothing).
  std::vector<std::string> shutdown();

  // The endpoint's volume and mute now; none without an audio device.
  std::optional<EndpointState> endpoint_state() const;

  // One line per event the host observes ("stream-start", "volume -3000", ...).
  void on_event(std::function<void(const std::string&)> sink);
  // Called after each change of the endpoint's volume or mute, by a push of the program or
  // by set_volume or set_mute, on the thread that made it and with no lock of the host
  // held (the observer may read endpoint_state).
  void on_endpoint_changed(std::function<void()> observer);
  void emit(const std::string& line);

 private:
  void engine_loop();
  void write_packet(ULONG packet);
  Result<void> open_stream();
  void close_stream();
  Result<void> check_endpoint(PDEVICE_OBJECT fdo);
  // The newest audio device; the caller holds devices_mutex_.
  PDEVICE_OBJECT fdo() const;
  // endpoint_state with devices_mutex_ held.
  std::optional<EndpointState> endpoint_state_locked() const;
  void endpoint_changed();

  HostOptions options_;
  PDRIVER_OBJECT driver_ = nullptr;
  // Held while a device is listed, removed or its endpoint read back after a pushed
  // volume, which runs on a request's thread and so takes neither mutex_ nor waits for it.
  mutable std::mutex devices_mutex_;
  std::vector<PDEVICE_OBJECT> pdos_;
  mutable std::mutex mutex_;  // stream, source
  IMiniportWaveRTStream* stream_ = nullptr;
  IMiniportWaveRTStreamNotification* notification_ = nullptr;
  IMiniportWaveRTOutputStream* output_ = nullptr;
  IPortWaveRTStream* port_stream_ = nullptr;
  UCHAR* buffer_ = nullptr;
  ULONG buffer_bytes_ = 0;
  ULONG channels_ = 2;
  KEVENT notify_{};
  std::unique_ptr<RenderSource> source_;
  bool source_eof_ = false;
  std::optional<std::uint64_t> eof_frame_;  // where the data ends, once the source has ended
  ULONG written_ = 0;  // the last packet the engine wrote
  bool running_ = false;
  std::atomic<bool> quit_{false};
  std::thread engine_;
  mutable std::mutex stats_mutex_;
  HostStats stats_;
  std::mutex event_mutex_;
  std::function<void(const std::string&)> event_sink_;
  std::function<void()> endpoint_observer_;
};

// Serves the control device on a SOCK_SEQPACKET socket (framing: corvane/driver_transport.h).
class ControlServer {
 public:
  ~ControlServer();
  Result<void> listen(const std::string& path);
  void stop();
  const std::string& path() const { return path_; }

 private:
  struct Connection;
  void accept_loop();
  void serve(std::shared_ptr<Connection> connection);

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> connections_;
};

// The default socket: {runtime dir}/driver.sock.
Result<std::string> default_socket_path();

}  // namespace corvane::host
