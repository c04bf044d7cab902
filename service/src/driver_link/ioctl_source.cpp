#include "driver_link/ioctl_source.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/panic.hpp"

namespace corvane {
namespace {

const log::Target kLog{"corvane::ioctl_source"};

constexpr std::uint32_t kProtocolVersion = CORVANE_PROTOCOL_VERSION;
constexpr std::uint32_t kVersionBytes = sizeof(VersionInfo);
constexpr std::uint32_t kControlEventBytes = sizeof(ControlEvent);
constexpr std::size_t kHeaderBytes = CORVANE_AUDIO_HEADER_BYTES;
constexpr std::size_t kStereoFrameBytes = 4;

// Records are little-endian on the wire; read field by field so the host's layout never
// matters.
template <class T>
T read_le(const std::uint8_t* bytes) {
  std::make_unsigned_t<T> value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<std::make_unsigned_t<T>>(bytes[i]) << (8 * i);
  return static_cast<T>(value);
}

win32::Handle open_for_io(std::u16string_view path) {
  return win32::create_file(path, win32::kGenericRead | win32::kGenericWrite,
                            win32::kFileShareRead | win32::kFileShareWrite, win32::kOpenExisting,
                            win32::kFileAttributeNormal);
}

// Destroys the device information list on every way out.
struct DeviceInfoList {
  win32::DeviceInfoSet* set;
  ~DeviceInfoList() { win32::setup_di_destroy_device_info_list(set); }
};

// The first present interface of the driver's class.
Result<DriverHandle> open_device_interface() {
  win32::DeviceInfoSet* set =
      win32::setup_di_get_class_devs(kCorvaneInterfaceClass, win32::kDigcfPresent | win32::kDigcfDeviceInterface);
  if (set == nullptr) return fail("SetupDiGetClassDevsW failed: WinError {}", win32::get_last_error());
  DeviceInfoList list{set};

  win32::DeviceInterfaceData data;
  if (!win32::setup_di_enum_device_interfaces(set, kCorvaneInterfaceClass, 0, &data)) {
    const std::uint32_t error = win32::get_last_error();
    if (error == win32::kErrorNoMoreItems) return fail("no Corvane device interfaces present");
    return fail("SetupDiEnumDeviceInterfaces failed: WinError {}", error);
  }

  std::uint32_t required = 0;
  if (win32::setup_di_get_device_interface_detail(set, data, nullptr, 0, &required) ||
      win32::get_last_error() != win32::kErrorInsufficientBuffer || required == 0) {
    return fail("SetupDiGetDeviceInterfaceDetailW(size) failed: WinError {}", win32::get_last_error());
  }
  std::vector<std::uint8_t> detail(std::max<std::uint32_t>(required, 4), 0);
  const std::uint32_t cb_size = 8;  // the fixed part's size on 64-bit Windows
  std::memcpy(detail.data(), &cb_size, sizeof cb_size);
  if (!win32::setup_di_get_device_interface_detail(set, data, detail.data(), required, nullptr)) {
    return fail("SetupDiGetDeviceInterfaceDetailW failed: WinError {}", win32::get_last_error());
  }
  std::u16string path;
  bool terminated = false;
  for (std::size_t i = 4; i + 1 < detail.size(); i += 2) {
    const auto unit = static_cast<char16_t>(detail[i] | (detail[i + 1] << 8));
    if (unit == u'\0') {
      terminated = true;
      break;
    }
    path.push_back(unit);
  }
  if (!terminated) return fail("device interface path not null-terminated");
  kLog.debug("found device interface: {}", win32::utf16_to_utf8(path));

  const win32::Handle handle = open_for_io(path);
  if (handle == win32::kInvalidHandle) {
    return fail("CreateFileW(device interface) failed: WinError {}", win32::get_last_error());
  }
  return DriverHandle(handle);
}

Result<DriverHandle> open_symbolic_link() {
  const win32::Handle handle = open_for_io(kCorvaneLinkPath);
  if (handle != win32::kInvalidHandle) return DriverHandle(handle);
  const std::uint32_t error = win32::get_last_error();
  if (error == win32::kErrorFileNotFound) {
    return fail("Corvane driver not installed (ERROR_FILE_NOT_FOUND opening \\\\.\\Corvane)");
  }
  return fail("CreateFileW(\\\\.\\Corvane) failed: WinError {}", error);
}

struct OpenedDevice {
  DriverHandle handle;
  bool via_interface = false;
};

Result<OpenedDevice> open_device() {
  auto via_interface = open_device_interface();
  if (via_interface) return OpenedDevice{std::move(*via_interface), true};
  kLog.warn("device interface enumeration failed: {} — falling back to symbolic link", via_interface.error());
  auto link = open_symbolic_link();
  if (!link) return std::unexpected(std::move(link.error()));
  return OpenedDevice{std::move(*link), false};
}

// A handle of a source: its replies have a deadline.
DriverHandle with_reply_deadline(DriverHandle handle) {
  win32::set_reply_timeout(handle.get(), kReplyDeadline);
  return handle;
}

// The driver's VersionInfo; a failing request or a short answer is an error.
Result<VersionInfo> query_version(const DriverHandle& handle) {
  std::array<std::uint8_t, kVersionBytes> buffer{};
  std::uint32_t returned = 0;
  if (!win32::device_io_control(handle.get(), IOCTL_CORVANE_GET_VERSION, nullptr, 0, buffer.data(), kVersionBytes,
                                &returned)) {
    return fail("IOCTL_CORVANE_GET_VERSION failed: WinError {}", win32::get_last_error());
  }
  if (returned < kVersionBytes) return fail("IOCTL_CORVANE_GET_VERSION returned {} bytes", returned);
  return VersionInfo{read_le<std::uint32_t>(buffer.data()), read_le<std::uint32_t>(buffer.data() + 4)};
}

AudioPacket stop_drain_packet() {
  AudioPacket packet;
  packet.samples.assign(kPacketSamples, 0);
  packet.sample_rate = kPipelineRate;
  packet.channels = kPipelineChannels;
  packet.flags = kFlagStopDrain;
  packet.capture_qpc = 0;
  packet.frame_position = 0;
  return packet;
}

}  // namespace

// ---- DriverHandle ----

// Built in place: a temporary Owned would close the handle when it went.
DriverHandle::DriverHandle(win32::Handle handle) : owned_(new Owned{handle}) {}

DriverHandle::Owned::~Owned() {
  if (handle != 0 && handle != win32::kInvalidHandle) win32::close_handle(handle);
}

Result<DriverHandle> open_driver_device() {
  auto opened = open_device();
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(opened->handle);
}

// ---- DriverEvent ----

std::string debug_form(const DriverEvent& event) {
  struct Form {
    std::string operator()(const VolumeChanged& e) const {
      return fmt::format("VolumeChanged {{ level_millibels: {} }}", e.level_millibels);
    }
    std::string operator()(const MuteChanged& e) const { return fmt::format("MuteChanged {{ muted: {} }}", e.muted); }
    std::string operator()(const StreamStart&) const { return "StreamStart"; }
    std::string operator()(const StreamStop&) const { return "StreamStop"; }
    std::string operator()(const FormatChange& e) const {
      return fmt::format("FormatChange {{ sample_rate: {}, bits_per_sample: {}, channels: {} }}", e.sample_rate,
                         e.bits_per_sample, e.channels);
    }
  };
  return std::visit(Form{}, event);
}

std::optional<DriverEvent> decode_control_event(const ControlEvent& record) {
  switch (record.type) {
    case CORVANE_EVENT_VOLUME_CHANGED:
      return VolumeChanged{static_cast<std::int32_t>(record.value)};
    case CORVANE_EVENT_MUTE_CHANGED:
      return MuteChanged{record.value != 0};
    case CORVANE_EVENT_STREAM_START:
      return StreamStart{};
    case CORVANE_EVENT_STREAM_STOP:
      return StreamStop{};
    case CORVANE_EVENT_FORMAT_CHANGE:
      return FormatChange{record.value, record.bits_per_sample, record.channels};
    default:
      return std::nullopt;
  }
}

void control_event_loop(Sender<DriverEvent> sender, DriverHandle handle, std::shared_ptr<std::atomic<bool>> stop) {
  std::array<std::uint8_t, kControlEventBytes> buffer{};
  while (!stop->load()) {
    std::uint32_t returned = 0;
    if (!win32::device_io_control(handle.get(), IOCTL_CORVANE_GET_CONTROL_EVENT, nullptr, 0, buffer.data(),
                                  kControlEventBytes, &returned)) {
      const std::uint32_t error = win32::get_last_error();
      if (stop->load()) break;
      kLog.error("IOCTL_CORVANE_GET_CONTROL_EVENT failed: WinError {} — control thread exiting", error);
      break;
    }
    if (returned < kControlEventBytes) {
      kLog.warn("short control event: {} bytes", returned);
      continue;
    }
    ControlEvent record{};
    record.type = read_le<std::uint32_t>(buffer.data() + offsetof(ControlEvent, type));
    record.value = read_le<std::uint32_t>(buffer.data() + offsetof(ControlEvent, value));
    record.bits_per_sample = read_le<std::uint16_t>(buffer.data() + offsetof(ControlEvent, bits_per_sample));
    record.channels = read_le<std::uint16_t>(buffer.data() + offsetof(ControlEvent, channels));
    auto event = decode_control_event(record);
    if (!event) {
      kLog.warn("unknown control event type: {}", record.type);
      continue;
    }
    kLog.debug("driver event: {}", *event);
    // Waits while the channel is full; false once the consumer is gone.
    if (!sender.send(std::move(*event))) break;
  }
  // Leaving releases the handle and the sending end.
}

// ---- IoctlSource ----

IoctlSource::IoctlSource(Receiver<DriverEvent> events, DriverHandle handle, std::shared_ptr<std::atomic<bool>> stop)
    : events_(std::move(events)),
      handle_(std::move(handle)),
      stop_(std::move(stop)) {
  scratch_.reserve(4096);
}

Result<std::unique_ptr<IoctlSource>> IoctlSource::open(bool events) {
  constexpr std::string_view kAudioContext = "opening Corvane device (audio)";
  auto opened = open_device();
  if (!opened) return std::unexpected(std::move(opened.error()).context(std::string(kAudioContext)));
  DriverHandle handle = with_reply_deadline(std::move(opened->handle));
  bool link_only = !opened->via_interface;

  auto version = query_version(handle);
  // The interface belongs to the audio device, whose requests go to port class rather
  // than to the control device; when it does not answer, the link is the way in.
  if (!version && opened->via_interface) {
    kLog.warn("version request on the device interface failed: {} — trying \\\\.\\Corvane", version.error());
    handle.reset();
    auto link = open_symbolic_link();
    if (!link) return std::unexpected(std::move(link.error()).context(std::string(kAudioContext)));
    handle = with_reply_deadline(std::move(*link));
    link_only = true;
    version = query_version(handle);
  }
  if (!version) return std::unexpected(std::move(version.error()));
  if (version->protocol != kProtocolVersion) {
    return fail("driver protocol version mismatch: driver={} expected={}", version->protocol, kProtocolVersion);
  }
  kLog.info("Corvane driver opened (proto={} build={}, events={})", version->protocol, version->build, events);

  auto [sender, receiver] = make_channel<DriverEvent>(kEventChannelCapacity);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<IoctlSource> source(new IoctlSource(std::move(receiver), std::move(handle), stop));
  if (events) {
    // The event reads wait on a handle of their own, so they never hold up an audio read.
    auto second = link_only ? open_symbolic_link() : open_driver_device();
    if (!second) return std::unexpected(std::move(second.error()).context("opening Corvane device (control events)"));
    source->control_handle_ = second->get();
    auto started = spawn_thread("corvane-control", [sender, control = std::move(*second), stop,
                                                    done = source->control_done_]() mutable {
      control_event_loop(std::move(sender), std::move(control), std::move(stop));
      done->store(true);
    });
    if (!started) panic("spawning control-event thread");
    source->control_thread_ = std::move(*started);
  }
  // Without events the sending end goes here, which closes the channel at once.
  return source;
}

void IoctlSource::stop_control_thread() {
  stop_->store(true);
  if (!control_thread_.joinable()) return;
  // The read may be sent just after a cancel: cancelled again until the thread is gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!control_done_->load() && std::chrono::steady_clock::now() < deadline) {
    win32::cancel_io_ex(control_handle_);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (control_done_->load()) {
    control_thread_.join();
  } else {
    kLog.warn("the control-event thread did not end within 2 s; leaving it");
    control_thread_.detach();
  }
}

IoctlSource::~IoctlSource() {
  stop_control_thread();
  if (mmcss_ != nullptr) win32::av_revert_mm_thread_characteristics(mmcss_);
  handle_.reset();
}

Result<AudioPacket> IoctlSource::next_packet() {
  if (!mmcss_attempted_) {
    mmcss_attempted_ = true;
    mmcss_ = win32::av_set_mm_thread_characteristics(u"Pro Audio", &mmcss_task_index_);
    if (mmcss_ != nullptr) {
      kLog.debug("MMCSS Pro Audio acquired on audio thread (task_index={})", mmcss_task_index_);
    } else {
      kLog.warn("AvSetMmThreadCharacteristics(Pro Audio) failed: WinError {}", win32::get_last_error());
    }
  }
  for (;;) {
    // The loop weighs a stop's silence against the stream starts it knew of before this
    // call: a stop taken in this call goes out in it, with the audio before it.
    if (auto packet = gatherer_.take_through_stop()) return std::move(*packet);
    if (auto sent = keep_reads_waiting(); !sent) return std::unexpected(std::move(sent.error()));
    if (audio_flows_) {
      // The rest of the packet comes in the driver's ticks meanwhile; a tick more than its
      // length, so that one wake-up usually finds it whole, but never more than a packet.
      const std::size_t missing = kPacketFrames - std::min(kPacketFrames, gatherer_.gathered_frames());
      const auto rest = std::chrono::microseconds(missing * 1'000'000 / kPipelineRate) + std::chrono::milliseconds(2);
      std::this_thread::sleep_for(std::min<std::chrono::microseconds>(rest, std::chrono::milliseconds(10)));
      auto taken = take_replies(false);
      if (!taken) return std::unexpected(std::move(taken.error()));
      if (*taken > 0) continue;
    }
    // Nothing came (or one read at a time): the oldest read waits until the driver has
    // audio or the stream stops.
    if (auto taken = take_replies(true); !taken) return std::unexpected(std::move(taken.error()));
  }
}

Result<void> IoctlSource::keep_reads_waiting() {
  const std::size_t wanted = audio_flows_ ? kAudioReadsInFlight : 1;
  if (in_flight_ >= (audio_flows_ ? kAudioReadsInFlight / 2 : 1)) return {};
  std::array<win32::OverlappedRequest, kAudioReadsInFlight> requests;
  const std::size_t count = wanted - in_flight_;
  for (std::size_t i = 0; i < count; ++i) {
    Read& read = reads_[(oldest_ + in_flight_ + i) % reads_.size()];
    read.stops_seen = stops_seen_;
    requests[i] = {read.buffer.data(), static_cast<std::uint32_t>(read.buffer.size()), &read.overlapped};
  }
  // All in one go, so that the host takes them with one wake-up.
  const std::size_t sent = win32::device_io_control_overlapped(handle_.get(), IOCTL_CORVANE_GET_AUDIO_PACKET,
                                                               std::span(requests.data(), count));
  in_flight_ += sent;
  if (sent < count) return fail("IOCTL_CORVANE_GET_AUDIO_PACKET failed: WinError {}", win32::get_last_error());
  return {};
}

Result<std::size_t> IoctlSource::take_replies(bool wait) {
  std::size_t taken = 0;
  while (in_flight_ > 0) {
    Read& read = reads_[oldest_];
    // Asking for the first takes every reply that has come; the rest are complete or not
    // without another look at the connection (HasOverlappedIoCompleted).
    if (taken > 0 && !read.overlapped.done) break;
    std::uint32_t returned = 0;
    const bool completed = win32::get_overlapped_result(handle_.get(), &read.overlapped, &returned, wait);
    const std::uint32_t error = win32::get_last_error();
    if (!completed && error == win32::kErrorIoIncomplete) break;
    oldest_ = (oldest_ + 1) % reads_.size();
    --in_flight_;
    ++taken;
    wait = false;
    if (!completed) return fail("IOCTL_CORVANE_GET_AUDIO_PACKET failed: WinError {}", error);
    auto reply = decode_audio_reply(std::span(read.buffer.data(), returned), scratch_, partial_frame_warned_);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (returned == 0) {
      // A stop completes every read waiting in the driver: those sent before the last
      // stop was taken are that stop's.
      audio_flows_ = false;
      if (read.stops_seen < stops_seen_) continue;
      ++stops_seen_;
    } else {
      audio_flows_ = (reply->flags & kFlagNewStream) == 0;
    }
    gatherer_.add(std::move(*reply));
  }
  return taken;
}

// ---- PacketGatherer ----

void PacketGatherer::add(AudioPacket reply) {
  // A stop's silence and a new stream's first reply go on as they are, right after what
  // was gathered before them: neither waits for more audio.
  const bool passed_on = (reply.flags & (kFlagStopDrain | kFlagNewStream)) != 0;
  if (passed_on || reply.sample_rate != partial_.sample_rate) flush();
  if (passed_on) {
    ready_.push_back(std::move(reply));
    return;
  }
  if (!gathering_) {
    gathering_ = true;
    partial_.samples.clear();
    partial_.samples.reserve(kPacketSamples);
    partial_.sample_rate = reply.sample_rate;
    partial_.channels = reply.channels;
    partial_.flags = 0;
    partial_.capture_qpc = reply.capture_qpc;
  }
  partial_.samples.insert(partial_.samples.end(), reply.samples.begin(), reply.samples.end());
  partial_.frame_position = reply.frame_position;  // the count to the end of what is gathered
  std::size_t cut = 0;
  while (partial_.samples.size() - cut >= kPacketSamples) {
    AudioPacket packet;
    packet.samples.assign(partial_.samples.begin() + static_cast<std::ptrdiff_t>(cut),
                          partial_.samples.begin() + static_cast<std::ptrdiff_t>(cut + kPacketSamples));
    cut += kPacketSamples;
    const std::size_t left_frames = (partial_.samples.size() - cut) / kPipelineChannels;
    packet.sample_rate = partial_.sample_rate;
    packet.channels = partial_.channels;
    packet.capture_qpc = std::exchange(partial_.capture_qpc, reply.capture_qpc);
    packet.frame_position = partial_.frame_position - std::min<std::uint64_t>(left_frames, partial_.frame_position);
    ready_.push_back(std::move(packet));
  }
  partial_.samples.erase(partial_.samples.begin(), partial_.samples.begin() + static_cast<std::ptrdiff_t>(cut));
  if (cut > 0 && partial_.samples.empty()) gathering_ = false;
}

void PacketGatherer::flush() {
  if (!gathering_) return;
  gathering_ = false;
  if (partial_.samples.empty()) return;
  ready_.push_back(std::move(partial_));
  partial_ = AudioPacket{};
}

std::optional<AudioPacket> PacketGatherer::take_through_stop() {
  const auto stop = std::find_if(ready_.begin(), ready_.end(),
                                 [](const AudioPacket& packet) { return (packet.flags & kFlagStopDrain) != 0; });
  if (stop == ready_.end() || stop == ready_.begin()) return take();
  auto first = stop;
  while (first != ready_.begin() && std::prev(first)->sample_rate == stop->sample_rate) --first;
  if (first != ready_.begin()) return take();  // those of another rate go on first, as they are
  AudioPacket merged = *stop;
  merged.samples.clear();
  for (auto it = first; it != stop; ++it) {
    merged.samples.insert(merged.samples.end(), it->samples.begin(), it->samples.end());
    merged.flags |= it->flags & kFlagNewStream;
  }
  merged.samples.insert(merged.samples.end(), stop->samples.begin(), stop->samples.end());
  ready_.erase(first, std::next(stop));
  return merged;
}

std::optional<AudioPacket> PacketGatherer::take() {
  if (ready_.empty()) return std::nullopt;
  AudioPacket packet = std::move(ready_.front());
  ready_.pop_front();
  return packet;
}

Result<AudioPacket> decode_audio_reply(std::span<const std::uint8_t> reply, std::vector<std::int16_t>& scratch,
                                       bool& warned) {
  const std::size_t n = reply.size();
  // An empty reply: the stream stopped while the read waited.
  if (n == 0) return stop_drain_packet();
  if (n < kHeaderBytes) return fail("short audio packet: {} bytes returned (need >= {})", n, kHeaderBytes);

  const std::uint8_t* h = reply.data();
  const auto sample_rate = read_le<std::uint32_t>(h + offsetof(AudioPacketHeader, sample_rate));
  const auto bits = read_le<std::uint16_t>(h + offsetof(AudioPacketHeader, bits_per_sample));
  const auto channels = read_le<std::uint16_t>(h + offsetof(AudioPacketHeader, channels));
  const auto data_bytes = read_le<std::uint32_t>(h + offsetof(AudioPacketHeader, data_bytes));
  const auto flags = read_le<std::uint32_t>(h + offsetof(AudioPacketHeader, flags));
  const auto qpc = read_le<std::int64_t>(h + offsetof(AudioPacketHeader, qpc));
  const auto frames = read_le<std::uint64_t>(h + offsetof(AudioPacketHeader, frames_since_start));
  // In 64 bits: a byte count near 2^32 must not wrap around and pass.
  if (kHeaderBytes + static_cast<std::uint64_t>(data_bytes) > n) {
    return fail("truncated audio packet: header says {} bytes, IOCTL returned {} bytes", data_bytes, n);
  }
  if (bits != 16 || channels != 2) return fail("unsupported wire format from driver: bps={} ch={}", bits, channels);

  // Half a frame would shift every later sample between the channels; only whole frames go on.
  const std::size_t usable = data_bytes - data_bytes % kStereoFrameBytes;
  if (usable != data_bytes && !warned) {
    warned = true;
    kLog.warn("audio packet of {} bytes is not whole stereo frames; cut to {} bytes", data_bytes, usable);
  }
  scratch.clear();
  const std::uint8_t* pcm = h + kHeaderBytes;
  for (std::size_t i = 0; i < usable; i += 2) scratch.push_back(read_le<std::int16_t>(pcm + i));

  AudioPacket packet;
  packet.samples = scratch;
  packet.sample_rate = sample_rate;
  packet.channels = kPipelineChannels;
  packet.flags = flags & (kFlagNewStream | kFlagStopDrain);
  packet.capture_qpc = static_cast<std::uint64_t>(qpc);
  packet.frame_position = frames;
  return packet;
}

Result<void> IoctlSource::push_volume(std::int32_t level_millibels, bool muted) {
  std::array<std::uint8_t, sizeof(PushVolumeRequest)> request{};
  const auto level = static_cast<std::uint32_t>(level_millibels);
  const std::uint32_t mute = muted ? 1 : 0;
  for (std::size_t i = 0; i < 4; ++i) {
    request[i] = static_cast<std::uint8_t>(level >> (8 * i));
    request[4 + i] = static_cast<std::uint8_t>(mute >> (8 * i));
  }
  std::uint32_t returned = 0;
  if (!win32::device_io_control(handle_.get(), IOCTL_CORVANE_PUSH_VOLUME, request.data(),
                                static_cast<std::uint32_t>(request.size()), nullptr, 0, &returned)) {
    return fail("IOCTL_CORVANE_PUSH_VOLUME failed: WinError {}", win32::get_last_error());
  }
  return {};
}

Result<void> IoctlVolumePusher::push_volume(std::int32_t level_millibels, bool muted) {
  std::lock_guard lock(mutex_);
  if (source_) {
    auto pushed = source_->push_volume(level_millibels, muted);
    if (pushed) return pushed;
    kLog.debug("volume push failed: {} — opening the driver again", pushed.error());
  }
  // The driver host restarted (or was away): one fresh connection, one more try.
  source_.reset();
  auto reopened = IoctlSource::open(false);
  if (!reopened) return std::unexpected(std::move(reopened.error()));
  source_ = std::move(*reopened);
  return source_->push_volume(level_millibels, muted);
}

}  // namespace corvane
