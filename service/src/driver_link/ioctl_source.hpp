// The driver_link/ folder: the program's side of the virtual driver: its control protocol,
// audio source and events (this file) and the volume bridge to the endpoint (volume_bridge).
// What the controller does with the events is in app/ (volume_events).
//
// The program's side of the driver's control protocol: finding and opening the control
// device, the version check, the audio source `corvane-ioctl` that reads the driver's
// rendered audio, the `corvane-control` thread that turns control events into
// `DriverEvent` values, and volume pushes into the driver.
//
// The wire records come from corvane/control_protocol.h; the Win32 calls from the shim in
// platform/win32_device.hpp.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio/audio_source.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "corvane/control_protocol.h"
#include "platform/win32_device.hpp"
#include "driver_link/volume_bridge.hpp"

namespace corvane {

// The driver's device interface class.
inline constexpr win32::Guid kCorvaneInterfaceClass{
    0x7B3F1F2C, 0xA1A2, 0x4567, {0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67}};
inline constexpr char16_t kCorvaneLinkPath[] = u"\\\\.\\Corvane";

inline constexpr std::size_t kEventChannelCapacity = 64;
// The 40-byte header plus the protocol's largest reply of 8192 PCM bytes.
inline constexpr std::size_t kPacketBufferBytes = CORVANE_AUDIO_HEADER_BYTES + CORVANE_MAX_AUDIO_DATA_BYTES;
static_assert(kPacketBufferBytes == 8232);
// Audio reads kept waiting in the driver while audio flows: the driver completes one per
// timer tick (2 ms). They are sent again in a batch only once fewer than half wait, so
// the host is woken for them every other packet; the eight or more left cover the 10 ms the
// reader sleeps between packets with room to spare, and a stop always finds reads to
// complete empty.
inline constexpr std::size_t kAudioReadsInFlight = 16;
// How long the driver may take to answer a request on a source's handle: a running stream
// completes an audio read every 2 ms (a stopped one at once) and every other request is
// answered at once, so a wait this long means the host has stopped or stalled. The request
// then fails with a time-out (WinError 1460): an audio read hands the source to the audio
// loop's reopen, a volume push to the pusher's. The control-event handle has none, since
// the next event may be hours away.
inline constexpr std::chrono::milliseconds kReplyDeadline{500};

// A shared handle to the control device, closed when the last holder lets go.
class DriverHandle {
 public:
  DriverHandle() = default;
  explicit DriverHandle(win32::Handle handle);
  win32::Handle get() const { return owned_ ? owned_->handle : win32::kInvalidHandle; }
  // Lets go of this holder's share (closing the handle when it was the last).
  void reset() { owned_.reset(); }

 private:
  struct Owned {
    win32::Handle handle;
    ~Owned();
  };
  std::shared_ptr<Owned> owned_;
};

// The device interface first, then `\\.\Corvane`; the texts of each failure as the user
// reads them, "Corvane driver not installed (…)" when neither exists.
Result<DriverHandle> open_driver_device();

// A control event as the program sees it.
struct VolumeChanged {
  std::int32_t level_millibels = 0;
  friend bool operator==(const VolumeChanged&, const VolumeChanged&) = default;
};
struct MuteChanged {
  bool muted = false;
  friend bool operator==(const MuteChanged&, const MuteChanged&) = default;
};
struct StreamStart {
  friend bool operator==(const StreamStart&, const StreamStart&) = default;
};
struct StreamStop {
  friend bool operator==(const StreamStop&, const StreamStop&) = default;
};
struct FormatChange {
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t channels = 0;
  friend bool operator==(const FormatChange&, const FormatChange&) = default;
};
using DriverEvent = std::variant<VolumeChanged, MuteChanged, StreamStart, StreamStop, FormatChange>;

// The structured debug form used in the log: "VolumeChanged { level_millibels: -3000 }".
std::string debug_form(const DriverEvent& event);
// The event of a wire record; none for an unknown type.
std::optional<DriverEvent> decode_control_event(const ControlEvent& record);

// Body of the thread `corvane-control`: reads control events on its own handle until the
// stop flag is seen after a completed request, a request fails, or the receiver is gone.
void control_event_loop(Sender<DriverEvent> sender, DriverHandle handle, std::shared_ptr<std::atomic<bool>> stop);

// Gathers the driver's replies (a few milliseconds each) into the pipeline's 10 ms packets
// of 441 frames, as every other source hands them over, so that everything after the
// source (comfort noise, drift, trims, one chunk per stream client) works per packet. A
// packet is cut short where the stream changes: at a change of rate, at a new stream's
// first reply and at a stop's silence; those two go on as they are, right after the audio
// gathered before them, so a start or a stop waits at most one packet.
class PacketGatherer {
 public:
  // Takes one decoded reply.
  void add(AudioPacket reply);
  // The next whole packet, or the cut-short one before a boundary; none while gathering.
  std::optional<AudioPacket> take();
  // As take, but a stop's silence that waits behind packets goes out with them in one
  // packet: the audio before the stop, then the silence, flagged as stop drain (and as new
  // stream when one of them was). The bytes and their order stay; only the packet
  // boundaries between them go. For a reader that takes several replies at once: the stop
  // then reaches the loop in the call during which it came.
  std::optional<AudioPacket> take_through_stop();
  // Frames gathered towards the next packet.
  std::size_t gathered_frames() const { return gathering_ ? partial_.samples.size() / kPipelineChannels : 0; }

 private:
  void flush();
  std::deque<AudioPacket> ready_;
  AudioPacket partial_;
  bool gathering_ = false;
};

class IoctlSource final : public AudioSource {
 public:
  // Opens the control device and checks the protocol version. With `events`, a second
  // handle feeds the thread `corvane-control` and `events()` receives what it reads.
  static Result<std::unique_ptr<IoctlSource>> open(bool events);
  ~IoctlSource() override;
  IoctlSource(const IoctlSource&) = delete;
  IoctlSource& operator=(const IoctlSource&) = delete;

  // Waits in the driver until 10 ms of audio are gathered (less before a start or stop);
  // 10 ms of silence flagged as stop drain when the stream stopped. Runs on the audio
  // thread only (it takes the "Pro Audio" class on first use).
  //
  // While no audio flows (just opened, stopped, a new stream's first reply) one read waits
  // in the driver, and each reply is taken as it comes. Once plain audio flows, several
  // reads wait (overlapped) and the thread sleeps until the rest of the packet should be
  // there, at most one packet, then takes every reply that came: one wake-up per packet
  // instead of one per driver tick, and a stop still completes waiting reads at once, seen
  // within one packet. The replies are taken in the order the reads were sent, which is
  // the order the driver completes them.
  Result<AudioPacket> next_packet() override;
  std::string_view name() const override { return "corvane-ioctl"; }

  // Already closed when opened without events.
  Receiver<DriverEvent>& events() { return events_; }
  // One IOCTL_CORVANE_PUSH_VOLUME; the driver clamps the level to -9600..0.
  Result<void> push_volume(std::int32_t level_millibels, bool muted);

 private:
  IoctlSource(Receiver<DriverEvent> events, DriverHandle handle, std::shared_ptr<std::atomic<bool>> stop);
  // Stops `corvane-control`: its waiting read is cancelled until it has ended (bounded).
  void stop_control_thread();
  // Sends audio reads until as many wait as the stream's state asks for.
  Result<void> keep_reads_waiting();
  // Takes the replies that have come, oldest first, and counts them; with `wait`, waits
  // for the oldest first.
  Result<std::size_t> take_replies(bool wait);

  // One audio read: its packet buffer and its overlapped record.
  struct Read {
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kPacketBufferBytes, 0);
    win32::Overlapped overlapped;
    std::uint64_t stops_seen = 0;  // stops passed on before this read was sent
  };

  Receiver<DriverEvent> events_;
  std::array<Read, kAudioReadsInFlight> reads_;  // a ring in sending order
  std::size_t oldest_ = 0;
  std::size_t in_flight_ = 0;
  bool audio_flows_ = false;
  std::uint64_t stops_seen_ = 0;
  std::vector<std::int16_t> scratch_;
  PacketGatherer gatherer_;
  DriverHandle handle_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread control_thread_;
  win32::Handle control_handle_ = win32::kInvalidHandle;  // the thread's; for cancelling only
  std::shared_ptr<std::atomic<bool>> control_done_ = std::make_shared<std::atomic<bool>>(false);
  win32::MmcssHandle* mmcss_ = nullptr;
  std::uint32_t mmcss_task_index_ = 0;
  bool mmcss_attempted_ = false;
  bool partial_frame_warned_ = false;
};

// An audio reply of `bytes` (the first bytes of the packet buffer) as a packet. A byte
// count that is not whole stereo frames is cut to whole frames, warned about once per
// `warned` flag.
Result<AudioPacket> decode_audio_reply(std::span<const std::uint8_t> reply, std::vector<std::int16_t>& scratch,
                                       bool& warned);

// The volume pusher: a driver connection of its own behind a mutex, so that pushes from any
// thread go out one at a time. A push that fails opens the driver again and tries once
// more, so that a restarted driver host takes pushes again.
class IoctlVolumePusher final : public VolumePusher {
 public:
  explicit IoctlVolumePusher(std::unique_ptr<IoctlSource> source) : source_(std::move(source)) {}
  Result<void> push_volume(std::int32_t level_millibels, bool muted) override;

 private:
  std::mutex mutex_;
  std::unique_ptr<IoctlSource> source_;
};

}  // namespace corvane

template <>
struct fmt::formatter<corvane::DriverEvent> : fmt::formatter<std::string_view> {
  auto format(const corvane::DriverEvent& event, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::debug_form(event), ctx);
  }
};
