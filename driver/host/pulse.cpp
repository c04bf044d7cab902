// The PulseAudio bridge on libpulse's threaded main loop.
#include "pulse.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "base/log.hpp"

namespace corvane::host {
namespace {

const log::Target kLog{"corvane::driver_host::pulse"};
constexpr const char* kSinkName = "Corvane";
// The null sink under the host's own "Corvane": it takes the sink's volume and mute, and
// what it plays goes nowhere.
constexpr const char* kLevelSinkName = "corvane_level";
// The engine takes one 10 ms packet (441 frames) at each notification. The monitor is
// asked for fragments of half that: the finer the capture comes, the less of the buffer's
// level depends on how its fragments fall against the notifications.
constexpr std::size_t kPacketFrames = 441;
constexpr std::size_t kFragmentFrames = kPacketFrames / 2;
constexpr std::uint32_t kFragmentBytes = kFragmentFrames * 4;
// The packet a refill takes plus one packet of cushion, so the capture may come up to 10 ms
// late. The first refill that finds the threshold finds up to a packet more (the capture
// and the notifications keep no fixed phase), so after each refill 10 to 20 ms stay
// queued: that is the delay the buffer adds.
constexpr std::size_t kStartFrames = 2 * kPacketFrames;
// The threshold plus three packets: room for fragments that come in a bunch after a late
// one, while the delay stays bounded at 50 ms when the engine falls behind.
constexpr std::size_t kCapacityFrames = kStartFrames + 3 * kPacketFrames;

// The engine's view of the capture. It never waits for the capture: the buffer's cushion
// is what absorbs a late fragment, and a refill blocked on the capture would hold the
// engine's lock, which the PulseAudio thread takes for volume and stream changes.
class CaptureSource final : public RenderSource {
 public:
  explicit CaptureSource(std::shared_ptr<CaptureBuffer> buffer) : buffer_(std::move(buffer)) {}
  unsigned channels() const override { return 2; }
  std::size_t read(std::int16_t* samples, std::size_t frames, int, bool&) override { return buffer_->pop(samples, frames); }

 private:
  std::shared_ptr<CaptureBuffer> buffer_;
};

}  // namespace

CaptureBuffer::CaptureBuffer(std::size_t start_frames, std::size_t capacity_frames)
    : start_bytes_(start_frames * kFrameBytes), ring_(std::max(capacity_frames, start_frames) * kFrameBytes) {}

bool CaptureBuffer::push(const void* data, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  const auto* in = static_cast<const unsigned char*>(data);
  const std::size_t capacity = ring_.size();
  bool dropped = false;
  if (bytes > capacity) {  // only the newest capacity of a huge hand-over can stay
    if (in) in += bytes - capacity;
    bytes = capacity;
    head_ = size_ = 0;
    dropped = true;
  } else if (size_ + bytes > capacity) {
    std::size_t excess = size_ + bytes - capacity;
    excess = std::min(size_, (excess + kFrameBytes - 1) / kFrameBytes * kFrameBytes);
    head_ = (head_ + excess) % capacity;
    size_ -= excess;
    dropped = true;
  }
  std::size_t tail = (head_ + size_) % capacity;
  for (std::size_t done = 0; done < bytes;) {
    std::size_t n = std::min(bytes - done, capacity - tail);
    if (in) {
      std::memcpy(ring_.data() + tail, in + done, n);
    } else {
      std::memset(ring_.data() + tail, 0, n);
    }
    done += n;
    tail = (tail + n) % capacity;
  }
  size_ += bytes;
  return dropped;
}

std::size_t CaptureBuffer::pop(std::int16_t* samples, std::size_t frames) {
  std::lock_guard lock(mutex_);
  auto* out = reinterpret_cast<unsigned char*>(samples);
  if (priming_ && size_ < start_bytes_) {
    std::memset(out, 0, frames * kFrameBytes);
    return frames;
  }
  priming_ = false;
  const std::size_t capacity = ring_.size();
  std::size_t bytes = std::min(frames, size_ / kFrameBytes) * kFrameBytes;
  for (std::size_t done = 0; done < bytes;) {
    std::size_t n = std::min(bytes - done, capacity - head_);
    std::memcpy(out + done, ring_.data() + head_, n);
    done += n;
    head_ = (head_ + n) % capacity;
  }
  size_ -= bytes;
  if (bytes < frames * kFrameBytes) priming_ = true;
  return bytes / kFrameBytes;
}

void CaptureBuffer::restart() {
  std::lock_guard lock(mutex_);
  const std::size_t capacity = ring_.size();
  std::size_t keep = std::min(size_ / kFrameBytes * kFrameBytes, start_bytes_ - std::min(start_bytes_, kFrameBytes));
  head_ = (head_ + size_ - keep) % capacity;
  // The silence before the sound is the idle sink's: it would only delay the stream.
  while (keep > 0 && ring_[head_] == 0 && ring_[(head_ + 1) % capacity] == 0 && ring_[(head_ + 2) % capacity] == 0 &&
         ring_[(head_ + 3) % capacity] == 0) {
    head_ = (head_ + kFrameBytes) % capacity;
    keep -= kFrameBytes;
  }
  size_ = keep;
  priming_ = true;
}

std::size_t CaptureBuffer::queued_frames() const {
  std::lock_guard lock(mutex_);
  return size_ / kFrameBytes;
}

int millibels_from_sink_volume(std::uint32_t volume) {
  double percent = std::min(100.0, 100.0 * volume / PA_VOLUME_NORM);
  return static_cast<int>(std::lround(96.0 * percent - 9600.0));
}

std::uint32_t sink_volume_from_millibels(int millibels) {
  int mb = std::clamp(millibels, -9600, 0);
  return static_cast<std::uint32_t>(std::lround((mb + 9600) / 9600.0 * PA_VOLUME_NORM));
}

struct PulseBridge::State {
  DriverHost* host = nullptr;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* capture = nullptr;
  std::uint32_t sink = PA_INVALID_INDEX;
  std::uint32_t sink_flags = 0;
  // Set when the host loaded the sink: "Corvane" and the null sink under it.
  std::uint32_t module = PA_INVALID_INDEX;
  std::uint32_t level_module = PA_INVALID_INDEX;
  std::uint32_t level_sink = PA_INVALID_INDEX;
  std::shared_ptr<CaptureBuffer> buffer = std::make_shared<CaptureBuffer>(kStartFrames, kCapacityFrames);
  bool playing = false;
  bool stream_open = false;
  pa_time_event* stop_timer = nullptr;  // armed while the stream plays out after its inputs
  int known_mb = 1;  // the endpoint level last set either way (1: none yet)
  int known_mute = -1;
  bool lookup_done = false;

  void wait_for(pa_operation* op) {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    pa_operation_unref(op);
  }
};

namespace {

using State = PulseBridge::State;

void on_context_state(pa_context*, void* userdata) { pa_threaded_mainloop_signal(static_cast<State*>(userdata)->loop, 0); }

void on_sink_lookup(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* s = static_cast<State*>(userdata);
  if (info) {
    s->sink = info->index;
    s->sink_flags = info->flags;
  }
  if (eol) pa_threaded_mainloop_signal(s->loop, 0);
}

void on_level_sink_lookup(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* s = static_cast<State*>(userdata);
  if (info) s->level_sink = info->index;
  if (eol) pa_threaded_mainloop_signal(s->loop, 0);
}

struct ModuleLoad {
  State* state;
  std::uint32_t* index;
};

void on_module_loaded(pa_context*, std::uint32_t index, void* userdata) {
  auto* load = static_cast<ModuleLoad*>(userdata);
  *load->index = index;
  pa_threaded_mainloop_signal(load->state->loop, 0);
}

// The sink's volume or mute changed: the endpoint follows, as a move of the slider does.
void on_sink_info(pa_context*, const pa_sink_info* info, int, void* userdata) {
  auto* s = static_cast<State*>(userdata);
  if (!info || info->index != s->sink) return;
  int mb = millibels_from_sink_volume(pa_cvolume_max(&info->volume));
  int mute = info->mute ? 1 : 0;
  if (mb != s->known_mb) {
    s->known_mb = mb;
    if (auto ok = s->host->set_volume(mb, -1); !ok) kLog.warn("setting the endpoint volume: {}", ok.error());
  }
  if (mute != s->known_mute) {
    s->known_mute = mute;
    if (auto ok = s->host->set_mute(mute != 0); !ok) kLog.warn("setting the endpoint mute: {}", ok.error());
  }
}

// The endpoint changed otherwise (an admin command, a push of the program): the sink
// follows, so that the desktop shows the one level. The caller holds the loop's lock.
void follow_endpoint(State* s) {
  std::optional<EndpointState> endpoint = s->host->endpoint_state();
  if (!endpoint) return;
  const int mb = endpoint->level_mb();
  const int mute = endpoint->muted ? 1 : 0;
  // Recorded first: the sink's change event then finds the endpoint already there.
  if (mb != s->known_mb) {
    s->known_mb = mb;
    pa_cvolume volume;
    pa_cvolume_init(&volume);
    volume.channels = 2;
    volume.values[0] = sink_volume_from_millibels(endpoint->left_mb);
    volume.values[1] = sink_volume_from_millibels(endpoint->right_mb);
    if (pa_operation* op = pa_context_set_sink_volume_by_index(s->context, s->sink, &volume, nullptr, nullptr)) pa_operation_unref(op);
  }
  if (mute != s->known_mute) {
    s->known_mute = mute;
    if (pa_operation* op = pa_context_set_sink_mute_by_index(s->context, s->sink, mute, nullptr, nullptr)) pa_operation_unref(op);
  }
}

struct InputCount {
  State* state;
  int playing = 0;
};

void cancel_stop(State* s) {
  if (!s->stop_timer) return;
  pa_threaded_mainloop_get_api(s->loop)->time_free(s->stop_timer);
  s->stop_timer = nullptr;
}

void on_stop_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* s = static_cast<State*>(userdata);
  cancel_stop(s);
  s->host->pause();
}

// Applications playing into the sink (uncorked inputs) run the stream; none stops it, once
// what they played last has come through: when the last input goes, its end is still on
// its way (a fragment in the monitor, the capture buffer, the engine's two packets), so
// the capture goes on and the stream stops only after that has played.
constexpr pa_usec_t kStopDelayUsec = 100'000;
static_assert(kStopDelayUsec >= (kFragmentFrames + kCapacityFrames + 2 * kPacketFrames) * 1'000'000 / 44100);

void on_sink_inputs(pa_context* c, const pa_sink_input_info* info, int eol, void* userdata) {
  auto* count = static_cast<InputCount*>(userdata);
  if (info && info->sink == count->state->sink && !info->corked) ++count->playing;
  if (!eol) return;
  State* s = count->state;
  bool playing = count->playing > 0;
  delete count;
  if (playing == s->playing) return;
  s->playing = playing;
  if (!playing) {
    s->stop_timer = pa_context_rttime_new(c, pa_rtclock_now() + kStopDelayUsec, on_stop_timer, s);
    if (!s->stop_timer) s->host->pause();
    return;
  }
  if (s->stop_timer) {  // back before the stream stopped: it just goes on
    cancel_stop(s);
    return;
  }
  s->buffer->restart();
  if (!s->stream_open) {
    if (auto ok = s->host->play(std::make_unique<CaptureSource>(s->buffer)); !ok) {
      kLog.warn("starting the stream: {}", ok.error());
      return;
    }
    s->stream_open = true;
  } else {
    s->host->resume();
  }
}

void refresh_inputs(pa_context* c, State* s) {
  if (pa_operation* op = pa_context_get_sink_input_info_list(c, on_sink_inputs, new InputCount{s})) pa_operation_unref(op);
}

void on_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
  auto* s = static_cast<State*>(userdata);
  auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SINK && index == s->sink) {
    if (pa_operation* op = pa_context_get_sink_info_by_index(c, s->sink, on_sink_info, s)) pa_operation_unref(op);
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
    refresh_inputs(c, s);
  }
}

void on_capture(pa_stream* stream, std::size_t, void* userdata) {
  auto* s = static_cast<State*>(userdata);
  const void* data = nullptr;
  std::size_t n = 0;
  while (pa_stream_readable_size(stream) > 0) {
    if (pa_stream_peek(stream, &data, &n) < 0 || n == 0) break;
    // The capture goes on while nothing plays, so that the start of a sound is there when
    // its input is noticed a few ms later; only while the stream runs is a full buffer an
    // overrun.
    if (s->buffer->push(data, n) && (s->playing || s->stop_timer)) s->host->count_overrun();
    pa_stream_drop(stream);
  }
}

void on_success(pa_context*, int, void* userdata) { pa_threaded_mainloop_signal(static_cast<State*>(userdata)->loop, 0); }

void on_capture_state(pa_stream*, void* userdata) { pa_threaded_mainloop_signal(static_cast<State*>(userdata)->loop, 0); }

}  // namespace

PulseBridge::PulseBridge(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<PulseBridge>> PulseBridge::start(DriverHost& host) {
  auto state = std::make_unique<State>();
  State* s = state.get();
  s->host = &host;
  s->loop = pa_threaded_mainloop_new();
  s->context = pa_context_new(pa_threaded_mainloop_get_api(s->loop), "corvane-driver-host");
  pa_context_set_state_callback(s->context, on_context_state, s);
  auto bridge = std::unique_ptr<PulseBridge>(new PulseBridge(std::move(state)));
  if (pa_context_connect(s->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail("connecting to PulseAudio: {}", pa_strerror(pa_context_errno(s->context)));
  }
  pa_threaded_mainloop_start(s->loop);
  pa_threaded_mainloop_lock(s->loop);
  auto unlock = [&] { pa_threaded_mainloop_unlock(s->loop); };
  for (;;) {
    pa_context_state_t st = pa_context_get_state(s->context);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st)) {
      std::string why = pa_strerror(pa_context_errno(s->context));
      unlock();
      return fail("connecting to PulseAudio: {}", why);
    }
    pa_threaded_mainloop_wait(s->loop);
  }
  s->wait_for(pa_context_get_sink_info_by_name(s->context, kSinkName, on_sink_lookup, s));
  if (s->sink == PA_INVALID_INDEX) {
    // "Corvane" is a virtual sink over a null sink. To PulseAudio its volume is a hardware
    // control, which it hands on to its input into the null sink, where the sound goes
    // nowhere: what the applications play reaches its monitor as they played it, at any
    // level, and the desktop's level is only the endpoint's, as on Windows, where the
    // endpoint's volume goes to the speaker and the rendered samples stay at full scale.
    // (Its mute still silences its monitor: PulseAudio applies a sink's mute to what the
    // sink renders, whatever controls it has.)
    // The null sink has no rewinds: observed of a sink's monitor, a rewind that lets a new
    // input start at once re-renders audio the monitor has already handed over as
    // silence, so the first ms of every sound never reach the capture. The virtual sink
    // rewinds only as far as the sink under it does, so a sound starts at the next block
    // (a capture fragment, 5 ms) and arrives whole.
    ModuleLoad level{s, &s->level_module};
    const std::string level_args = fmt::format(
        "sink_name={} rate=44100 channels=2 norewinds=1 "
        "sink_properties=\"device.description='Corvane level (internal, silent)'\"",
        kLevelSinkName);
    s->wait_for(pa_context_load_module(s->context, "module-null-sink", level_args.c_str(), on_module_loaded, &level));
    if (s->level_module == PA_INVALID_INDEX) {
      unlock();
      return fail("loading the null sink {} failed", kLevelSinkName);
    }
    ModuleLoad sink{s, &s->module};
    const std::string sink_args = fmt::format(
        "sink_name={0} master={1} use_volume_sharing=no rate=44100 channels=2 sink_properties=device.description={0}",
        kSinkName, kLevelSinkName);
    s->wait_for(pa_context_load_module(s->context, "module-virtual-sink", sink_args.c_str(), on_module_loaded, &sink));
    if (s->module == PA_INVALID_INDEX) {
      unlock();
      return fail("loading a virtual sink named Corvane failed");
    }
    s->wait_for(pa_context_get_sink_info_by_name(s->context, kSinkName, on_sink_lookup, s));
    s->wait_for(pa_context_get_sink_info_by_name(s->context, kLevelSinkName, on_level_sink_lookup, s));
    kLog.info("loaded the sink Corvane (module {}) over the null sink {} (module {})", s->module, kLevelSinkName,
              s->level_module);
  } else if (!(s->sink_flags & PA_SINK_HW_VOLUME_CTRL)) {
    kLog.warn("the sink Corvane scales what it plays by its own volume: the speaker gets that level twice");
  }
  if (s->sink == PA_INVALID_INDEX) {
    unlock();
    return fail("the sink Corvane did not appear");
  }
  // The sink whose clock runs "Corvane": the null sink under it, or "Corvane" itself.
  const std::uint32_t clock_sink = s->level_sink != PA_INVALID_INDEX ? s->level_sink : s->sink;
  pa_context_set_subscribe_callback(s->context, on_event, s);
  s->wait_for(pa_context_subscribe(s->context,
                                   static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT),
                                   on_success, s));
  pa_sample_spec ss{PA_SAMPLE_S16LE, 44100, 2};
  s->capture = pa_stream_new(s->context, "Corvane capture", &ss, nullptr);
  pa_stream_set_read_callback(s->capture, on_capture, s);
  pa_stream_set_state_callback(s->capture, on_capture_state, s);
  pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                      static_cast<std::uint32_t>(-1), kFragmentBytes};
  std::string monitor = std::string(kSinkName) + ".monitor";
  if (pa_stream_connect_record(s->capture, monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
    std::string why = pa_strerror(pa_context_errno(s->context));
    unlock();
    return fail("capturing {}: {}", monitor, why);
  }
  for (;;) {
    pa_stream_state_t st = pa_stream_get_state(s->capture);
    if (st == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(st)) {
      std::string why = pa_strerror(pa_context_errno(s->context));
      unlock();
      return fail("capturing {}: {}", monitor, why);
    }
    pa_threaded_mainloop_wait(s->loop);
  }
  // Observed of the null sink: running while nobody asks for a latency, it renders blocks
  // of its full 2 s latency ahead, and its monitor delivers nothing until the block's time
  // has passed; the capture's short request shortens later blocks but never takes back
  // the one under way, so up to 2 s after the host starts, nothing played reaches it.
  // Suspended and resumed, the sink starts its clock again with the capture's latency in
  // place. The pause costs its inputs a moment, once, as the host starts.
  s->wait_for(pa_context_suspend_sink_by_index(s->context, clock_sink, 1, on_success, s));
  s->wait_for(pa_context_suspend_sink_by_index(s->context, clock_sink, 0, on_success, s));
  if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(s->capture)) {
    kLog.info("capturing {} in fragments of {} bytes", monitor, granted->fragsize);
  }
  // The sink's present state, as if it had just changed.
  if (pa_operation* op = pa_context_get_sink_info_by_index(s->context, s->sink, on_sink_info, s)) pa_operation_unref(op);
  refresh_inputs(s->context, s);
  unlock();
  // The endpoint moved by an admin command or a push of the program: the sink follows. A
  // move that the sink itself made (on the loop's thread) is already there.
  host.on_endpoint_changed([s] {
    if (pa_threaded_mainloop_in_thread(s->loop)) return;
    pa_threaded_mainloop_lock(s->loop);
    follow_endpoint(s);
    pa_threaded_mainloop_unlock(s->loop);
  });
  kLog.info("PulseAudio sink Corvane bridged");
  return bridge;
}

PulseBridge::~PulseBridge() {
  State* s = state_.get();
  if (!s->loop) return;
  s->host->on_endpoint_changed({});
  pa_threaded_mainloop_lock(s->loop);
  // Unloading the sinks removes the virtual sink's own input: no input count may start then
  // that the disconnect would leave unanswered.
  pa_context_set_subscribe_callback(s->context, nullptr, nullptr);
  cancel_stop(s);
  if (s->capture) {
    pa_stream_disconnect(s->capture);
    pa_stream_unref(s->capture);
  }
  if (pa_context_get_state(s->context) == PA_CONTEXT_READY) {
    // "Corvane" first: the null sink under it goes last.
    for (std::uint32_t module : {s->module, s->level_module}) {
      if (module != PA_INVALID_INDEX) s->wait_for(pa_context_unload_module(s->context, module, on_success, s));
    }
  }
  pa_context_disconnect(s->context);
  pa_context_unref(s->context);
  pa_threaded_mainloop_unlock(s->loop);
  pa_threaded_mainloop_stop(s->loop);
  pa_threaded_mainloop_free(s->loop);
}

}  // namespace corvane::host
