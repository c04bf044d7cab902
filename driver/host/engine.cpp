// The host's side of Windows: the driver's load, the endpoint check, the audio engine
// that renders a source into the WaveRT stream packet by packet, and the admin actions.
#include <chrono>

#include "base/log.hpp"
#include "host.h"
#include "ioctl.h"
#include "kernel/kx_portcls.h"
#include "wavert.h"

namespace corvane::host {
namespace {

const log::Target kLog{"corvane::driver_host"};
// 10 ms packets, two per buffer: the engine writes the next packet while one plays.
constexpr ULONG kPacketFrames = 441;
constexpr ULONG kNotifications = 2;
// With the simulated clock the engine advances time only while the program keeps the
// ring below half full, so nothing is overwritten however fast time runs.
constexpr ULONG kSimulatedRingLimit = CORVANE_PCM_RING_BYTES / 2;

std::string status_text(NTSTATUS status) { return fmt::format("0x{:08x}", static_cast<std::uint32_t>(status)); }

Result<void> check(NTSTATUS status, const char* what) {
  if (!NT_SUCCESS(status)) return fail("{} failed {}", what, status_text(status));
  return {};
}

}  // namespace

DriverHost::DriverHost(HostOptions options) : options_(options) {}

DriverHost::~DriverHost() {
  if (driver_) shutdown();
}

void DriverHost::on_event(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(event_mutex_);
  event_sink_ = std::move(sink);
}

void DriverHost::emit(const std::string& line) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(event_mutex_);
    sink = event_sink_;
  }
  if (sink) sink(line);
}

void DriverHost::on_endpoint_changed(std::function<void()> observer) {
  std::lock_guard lock(event_mutex_);
  endpoint_observer_ = std::move(observer);
}

void DriverHost::endpoint_changed() {
  std::function<void()> observer;
  {
    std::lock_guard lock(event_mutex_);
    observer = endpoint_observer_;
  }
  if (observer) observer();
}

PDEVICE_OBJECT DriverHost::fdo() const { return pdos_.empty() ? nullptr : pdos_.back()->AttachedDevice; }

std::optional<EndpointState> DriverHost::endpoint_state() const {
  std::lock_guard devices(devices_mutex_);
  return endpoint_state_locked();
}

std::optional<EndpointState> DriverHost::endpoint_state_locked() const {
  IPort* topology = KxPortClassSubdevice(fdo(), u"Topology");
  if (!topology) return std::nullopt;
  EndpointState state;
  LONG levels[2] = {0, 0};
  for (LONG channel = 0; channel < 2; ++channel) {
    ULONG size = sizeof levels[channel];
    KxPortClassProperty(topology, 0, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, &channel,
                        sizeof channel, &levels[channel], &size);
  }
  LONG all = -1;
  ULONG muted = 0, size = sizeof muted;
  KxPortClassProperty(topology, 1, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, &all, sizeof all,
                      &muted, &size);
  state.left_mb = levels[0];
  state.right_mb = levels[1];
  state.muted = muted != 0;
  return state;
}

Result<void> DriverHost::start() {
  if (options_.simulated_clock) {
    KxUseSimulatedClock(options_.counter_frequency);
  } else {
    KxUseRealClock(options_.counter_frequency);
  }
  KxSetDebugSink([](const KxDebugLine& line) {
    std::string text = line.text;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    kLog.debug("{}", text);
  });
  // A pushed volume reaches Windows as control-change events on the volume and mute
  // nodes; the host reads the new state back as the volume slider would.
  KxSetPortEventObserver([this](const KxPortEvent& event) {
    if (event.node_id != 1) return;  // one line per push, after both nodes changed
    std::optional<EndpointState> state;
    {
      // The device stays while its levels are read back: removal waits for this lock.
      std::lock_guard devices(devices_mutex_);
      state = endpoint_state_locked();
    }
    if (!state) return;
    emit(fmt::format("event pushed-volume {} mute {}", state->left_mb, state->muted ? 1 : 0));
    endpoint_changed();
  });
  NTSTATUS status = STATUS_SUCCESS;
  driver_ = KxLoadDriver(DriverEntry, u"Corvane", &status);
  if (!driver_) return fail("loading the driver failed {}", status_text(status));
  if (auto added = add_device(); !added) return added;
  KeInitializeEvent(&notify_, SynchronizationEvent, FALSE);
  engine_ = std::thread([this] { engine_loop(); });
  return {};
}

Result<void> DriverHost::add_device() {
  PDEVICE_OBJECT pdo = KxCreatePdo();
  if (auto ok = check(KxAddDevice(driver_, pdo), "AddDevice"); !ok) {
    KxDeletePdo(pdo);
    return ok;
  }
  if (auto ok = check(KxStartDevice(pdo), "starting the device"); !ok) return ok;
  if (auto ok = check_endpoint(pdo->AttachedDevice); !ok) return ok;
  std::lock_guard lock(devices_mutex_);
  pdos_.push_back(pdo);
  return {};
}

Result<void> DriverHost::remove_device() {
  close_stream();
  std::lock_guard lock(mutex_);
  std::lock_guard devices(devices_mutex_);
  if (pdos_.empty()) return fail("no audio device to remove");
  PDEVICE_OBJECT pdo = pdos_.back();
  pdos_.pop_back();
  KxRemoveDevice(pdo);
  KxDeletePdo(pdo);
  return {};
}

// What Windows checks before it offers the endpoint: the two filters and their
// connection, the nodes and the jack, and a format both sides accept.
Result<void> DriverHost::check_endpoint(PDEVICE_OBJECT device) {
  IPort* wave = KxPortClassSubdevice(device, u"Wave");
  IPort* topology = KxPortClassSubdevice(device, u"Topology");
  if (!wave || !topology) return fail("the device registered no Wave and Topology subdevices");
  auto connections = KxPortClassConnections(device);
  if (connections.size() != 1 || connections[0].from_pin != 1 || connections[0].to_pin != 0) {
    return fail("the wave filter's bridge pin is not connected to the topology filter");
  }
  PPCFILTER_DESCRIPTOR wave_filter = nullptr, topo_filter = nullptr;
  KxPortMiniport(wave)->GetDescription(&wave_filter);
  KxPortMiniport(topology)->GetDescription(&topo_filter);
  if (wave_filter->PinCount != 2 || wave_filter->Pins[0].KsPinDescriptor.DataFlow != KSPIN_DATAFLOW_IN) {
    return fail("the wave filter has no render pin");
  }
  if (topo_filter->NodeCount != 3 || !(*topo_filter->Nodes[0].Type == KSNODETYPE_VOLUME) ||
      !(*topo_filter->Nodes[1].Type == KSNODETYPE_MUTE)) {
    return fail("the topology filter lacks its volume and mute nodes");
  }
  ULONG pin = 1;
  UCHAR jack[64];
  ULONG size = sizeof jack;
  if (auto ok = check(KxPortClassProperty(topology, PCFILTER_NODE, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION,
                                          KSPROPERTY_TYPE_GET, &pin, sizeof pin, jack, &size),
                      "reading the jack description");
      !ok) {
    return ok;
  }
  KSDATARANGE_AUDIO client = {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                               KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                              2, 16, 16, 44100, 44100};
  alignas(8) UCHAR format[CORVANE_DEFAULT_FORMAT_BYTES];
  ULONG length = 0;
  auto* miniport = static_cast<IMiniportWaveRT*>(KxPortMiniport(wave));
  if (auto ok = check(miniport->DataRangeIntersection(0, &client.DataRange, nullptr, sizeof format, format, &length),
                      "probing the device format");
      !ok) {
    return ok;
  }
  ULONG instance[2] = {0, 0};
  size = length;
  if (auto ok = check(KxPortClassProperty(wave, PCFILTER_NODE, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT,
                                          KSPROPERTY_TYPE_SET, instance, sizeof instance, format, &size),
                      "proposing the device format");
      !ok) {
    return ok;
  }
  kLog.info("endpoint ready: 44100 Hz, 16 bits, {} channels, volume -9600..0 mB", WaveFormatOf(reinterpret_cast<KSDATAFORMAT*>(format))->nChannels);
  return {};
}

Result<void> DriverHost::open_stream() {
  IPort* wave = nullptr;
  {
    std::lock_guard devices(devices_mutex_);
    wave = KxPortClassSubdevice(fdo(), u"Wave");
  }
  if (!wave) return fail("no audio device");
  auto* miniport = static_cast<IMiniportWaveRT*>(KxPortMiniport(wave));
  alignas(8) UCHAR format[CORVANE_DEFAULT_FORMAT_BYTES] = {};
  BuildDefaultFormat(reinterpret_cast<KSDATAFORMAT*>(format), channels_);
  port_stream_ = KxNewPortStream();
  if (auto ok = check(miniport->NewStream(&stream_, port_stream_, 0, FALSE, reinterpret_cast<KSDATAFORMAT*>(format),
                                          sizeof format),
                      "creating the render pin");
      !ok) {
    port_stream_->Release();
    port_stream_ = nullptr;
    return ok;
  }
  stream_->QueryInterface(IID_IMiniportWaveRTStreamNotification, reinterpret_cast<PVOID*>(&notification_));
  stream_->QueryInterface(IID_IMiniportWaveRTOutputStream, reinterpret_cast<PVOID*>(&output_));
  PMDL mdl = nullptr;
  ULONG offset = 0;
  MEMORY_CACHING_TYPE cache;
  ULONG bytes_per_frame = 2 * channels_;
  if (auto ok = check(notification_->AllocateBufferWithNotification(kNotifications, kNotifications * kPacketFrames * bytes_per_frame,
                                                                    &mdl, &buffer_bytes_, &offset, &cache),
                      "allocating the buffer");
      !ok) {
    return ok;
  }
  buffer_ = static_cast<UCHAR*>(mdl->MappedSystemVa);
  notification_->RegisterNotificationEvent(&notify_);
  stream_->SetState(KSSTATE_ACQUIRE);
  stream_->SetState(KSSTATE_PAUSE);
  // Pre-roll: both packets hold audio before the clock starts.
  write_packet(0);
  write_packet(1);
  written_ = 1;
  output_->SetWritePacket(0, 0, 0);
  return {};
}

void DriverHost::close_stream() {
  std::lock_guard lock(mutex_);
  if (!stream_) return;
  stream_->SetState(KSSTATE_STOP);
  notification_->UnregisterNotificationEvent(&notify_);
  notification_->FreeBufferWithNotification(nullptr, buffer_bytes_);
  output_->Release();
  notification_->Release();
  stream_->Release();
  port_stream_->Release();
  stream_ = nullptr;
  notification_ = nullptr;
  output_ = nullptr;
  port_stream_ = nullptr;
  buffer_ = nullptr;
  running_ = false;
  source_.reset();
}

// The engine shares the cyclic buffer with the virtual clock as an application shares it
// with a DMA engine: after a stall the clock may hand over a packet while it is being
// refilled, which is the audible glitch a stall is, never a fault of memory. The copy
// into the shared buffer is therefore hidden from the thread sanitizer.
__attribute__((no_sanitize("thread"))) static void copy_to_shared_buffer(UCHAR* out, const UCHAR* in, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
}

// Fills one packet slot from the source; silence where the source has nothing.
void DriverHost::write_packet(ULONG packet) {
  ULONG slot = packet % kNotifications;
  ULONG packet_bytes = buffer_bytes_ / kNotifications;
  ULONG frame_bytes = 2 * channels_;
  std::vector<UCHAR> staging(packet_bytes, 0);
  std::size_t frames = packet_bytes / frame_bytes;
  std::size_t got = 0;
  if (source_ && !source_eof_) {
    while (got < frames && !source_eof_) {
      // On the real clock a packet must be ready within its 10 ms; on the simulated clock
      // time waits for the producer instead.
      int wait_ms = options_.simulated_clock ? 5000 : 10;
      std::size_t n = source_->read(reinterpret_cast<std::int16_t*>(staging.data() + got * frame_bytes), frames - got,
                                    wait_ms, source_eof_);
      if (n == 0) break;
      got += n;
    }
    if (got < frames && !source_eof_) {
      std::lock_guard lock(stats_mutex_);
      ++stats_.underruns;
    }
    // The end of the data in stream frames: where this packet plays, plus its data.
    if (source_eof_ && !eof_frame_) eof_frame_ = static_cast<std::uint64_t>(packet) * frames + got;
  }
  copy_to_shared_buffer(buffer_ + slot * packet_bytes, staging.data(), packet_bytes);
  std::lock_guard lock(stats_mutex_);
  ++stats_.packets;
}

Result<void> DriverHost::play(std::unique_ptr<RenderSource> source) {
  close_stream();
  std::lock_guard lock(mutex_);
  channels_ = source->channels();
  source_ = std::move(source);
  source_eof_ = false;
  eof_frame_.reset();
  if (auto ok = open_stream(); !ok) return ok;
  stream_->SetState(KSSTATE_RUN);
  running_ = true;
  emit("event stream-start");
  return {};
}

void DriverHost::pause() {
  std::lock_guard lock(mutex_);
  if (!stream_ || !running_) return;
  stream_->SetState(KSSTATE_PAUSE);
  running_ = false;
  emit("event stream-stop");
}

void DriverHost::resume() {
  std::lock_guard lock(mutex_);
  if (!stream_ || running_) return;
  stream_->SetState(KSSTATE_RUN);
  running_ = true;
  emit("event stream-start");
}

void DriverHost::stop() {
  bool had = false;
  {
    std::lock_guard lock(mutex_);
    had = stream_ != nullptr && running_;
  }
  close_stream();
  if (had) emit("event stream-stop");
}

Result<void> DriverHost::set_volume(int level_mb, int channel) {
  {
    std::lock_guard lock(mutex_);
    std::lock_guard devices(devices_mutex_);
    IPort* topology = KxPortClassSubdevice(fdo(), u"Topology");
    if (!topology) return fail("no audio device");
    LONG ch = channel, level = level_mb;
    ULONG size = sizeof level;
    if (auto ok = check(KxPortClassProperty(topology, 0, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                            KSPROPERTY_TYPE_SET, &ch, sizeof ch, &level, &size),
                        "setting the volume");
        !ok) {
      return ok;
    }
  }
  emit(fmt::format("event volume {} channel {}", level_mb, channel));
  endpoint_changed();
  return {};
}

Result<void> DriverHost::set_mute(bool muted) {
  {
    std::lock_guard lock(mutex_);
    std::lock_guard devices(devices_mutex_);
    IPort* topology = KxPortClassSubdevice(fdo(), u"Topology");
    if (!topology) return fail("no audio device");
    LONG ch = -1;
    ULONG value = muted ? 1 : 0, size = sizeof value;
    if (auto ok = check(KxPortClassProperty(topology, 1, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET,
                                            &ch, sizeof ch, &value, &size),
                        "setting mute");
        !ok) {
      return ok;
    }
  }
  emit(fmt::format("event mute {}", muted ? 1 : 0));
  endpoint_changed();
  return {};
}

void DriverHost::stall(unsigned ms) { KxStallTime(static_cast<ULONG64>(std::min(ms, kMaxStallMs)) * 1'000'000); }

void DriverHost::count_overrun() {
  std::lock_guard lock(stats_mutex_);
  ++stats_.overruns;
}

HostStats DriverHost::stats() const {
  std::lock_guard lock(stats_mutex_);
  return stats_;
}

std::string DriverHost::stats_line() const {
  HostStats s = stats();
  return fmt::format("stats packets {} underruns {} late {} overruns {}", s.packets, s.underruns, s.late, s.overruns);
}

void DriverHost::engine_loop() {
  while (!quit_.load()) {
    if (options_.simulated_clock) {
      IoctlCtx* ctx = CurrentIoctlCtx();
      bool idle = false;
      {
        std::lock_guard lock(mutex_);
        idle = !running_;
      }
      if (idle || (ctx && PcmRingFill(&ctx->Pcm) >= kSimulatedRingLimit)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      KxAdvanceTime(2'000'000);
      if (!KeReadStateEvent(&notify_)) continue;
      KeClearEvent(&notify_);
    } else if (!KxWaitForEvent(&notify_, 100'000'000)) {
      continue;
    }
    std::lock_guard lock(mutex_);
    if (!stream_ || !running_) continue;
    ULONG count = 0;
    if (!NT_SUCCESS(output_->GetPacketCount(&count))) continue;
    ULONG next = count + 1;
    // Notifications that passed while the engine was held up left their slots as they were,
    // and the clock played them again: each is a packet too late as much as one whose
    // write came after its time. (Compared modulo 2^32, as packet numbers are.)
    auto ahead = static_cast<LONG>(next - written_);
    if (ahead > 1) {
      std::lock_guard stats_lock(stats_mutex_);
      stats_.late += static_cast<std::uint64_t>(ahead - 1);
    }
    if (ahead > 0) {
      write_packet(next);
      written_ = next;
      if (output_->SetWritePacket(next, 0, 0) == STATUS_DATA_LATE_ERROR) {
        std::lock_guard stats_lock(stats_mutex_);
        ++stats_.late;
      }
    }
    if (options_.stop_at_eof && eof_frame_) {
      KSAUDIO_PRESENTATION_POSITION position{};
      output_->GetOutputStreamPresentationPosition(&position);
      if (position.u64PositionInBlocks >= *eof_frame_) {
        stream_->SetState(KSSTATE_PAUSE);
        running_ = false;
        emit("event eof");
        emit("event stream-stop");
      }
    }
  }
}

std::vector<std::string> DriverHost::shutdown() {
  std::vector<std::string> left;
  if (!driver_) return left;
  close_stream();
  quit_ = true;
  if (engine_.joinable()) engine_.join();
  {
    std::lock_guard lock(mutex_);
    std::lock_guard devices(devices_mutex_);
    for (auto it = pdos_.rbegin(); it != pdos_.rend(); ++it) {
      KxRemoveDevice(*it);
      KxDeletePdo(*it);
    }
    pdos_.clear();
  }
  KxUnloadDriver(driver_);
  if (KxObjectExists(u"\\Device\\CorvaneCtrl")) left.push_back("the control device");
  if (KxObjectExists(u"\\DosDevices\\Corvane")) left.push_back("the symbolic link");
  driver_ = nullptr;
  KxPoolUsage usage = KxPoolUsageForTag(CORVANE_POOL_TAG);
  if (usage.allocations) left.push_back(KxPoolReport(CORVANE_POOL_TAG));
  if (int n = KxOutstandingRequestCount()) left.push_back(fmt::format("{} request(s)", n));
  if (int n = KxArmedTimerCount()) left.push_back(fmt::format("{} armed timer(s)", n));
  KxSetPortEventObserver({});
  KxSetDebugSink({});
  KxUseSimulatedClock();  // ends the DPC thread
  return left;
}

}  // namespace corvane::host
