// The PulseAudio bridge: a sink named "Corvane" (loaded when absent: a virtual sink over a
// silent null sink) is the Linux face of the driver's endpoint. What applications play
// into it is captured from its monitor and rendered into the driver; its volume and mute
// are the endpoint's volume and mute both ways, as the Windows slider and the endpoint are
// one: the sink's changes set the endpoint, and the endpoint's other changes (the host's
// commands, a volume the program pushes) set the sink. Its volume never scales the audio.
// Applications playing into it or not becomes stream run or stop.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.hpp"
#include "host.h"

namespace corvane::host {

// Sink volume and endpoint millibels on the program's linear scale: 96 mB per percent of
// the sink's nominal volume, 0 % = -9600 mB, 100 % and above = 0 mB.
int millibels_from_sink_volume(std::uint32_t volume);
std::uint32_t sink_volume_from_millibels(int millibels);

// Captured audio between the monitor and the engine: a bounded FIFO of s16le stereo with
// a start threshold. The monitor hands over a fragment about every 10 ms, a few ms early
// or late and in no phase with the engine's notifications, while each notification takes
// one 10 ms packet at once; without audio queued ahead, a fragment that comes a little
// after the notification leaves that packet short. So after a start the buffer answers
// with silence until `start_frames` are queued, and thereafter a packet always finds the
// cushion above what it takes. A packet that finds too little gets what there is, and the
// buffer waits for its threshold again, so one dropout restores the cushion instead of
// leaving every later packet on the edge. Over `capacity_frames` the oldest audio goes,
// so the delay never grows past the capacity when the engine falls behind.
class CaptureBuffer {
 public:
  CaptureBuffer(std::size_t start_frames, std::size_t capacity_frames);
  // Appends captured bytes; null data is a hole in the capture and queues silence.
  // Returns true when the oldest audio had to go to make room.
  bool push(const void* data, std::size_t bytes);
  // Up to `frames` frames for one packet: all of them while it waits for its threshold
  // (silence then), fewer only when the queue ran dry.
  std::size_t pop(std::int16_t* samples, std::size_t frames);
  // Waits for the threshold again, as a new stream or a resume does. Of the audio queued
  // just before, what follows its leading silence stays, up to one frame short of the
  // threshold: the start of a sound that came before its start was noticed is kept, while
  // the packets the engine takes at once when a stream opens still find silence and the
  // cushion is whole when the first one plays.
  void restart();
  std::size_t queued_frames() const;

 private:
  static constexpr std::size_t kFrameBytes = 4;
  mutable std::mutex mutex_;
  std::size_t start_bytes_;
  std::vector<unsigned char> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool priming_ = true;
};

class PulseBridge {
 public:
  static Result<std::unique_ptr<PulseBridge>> start(DriverHost& host);
  ~PulseBridge();
  struct State;

 private:
  explicit PulseBridge(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane::host
