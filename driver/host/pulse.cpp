// The PulseAudio bridge on libpulse's threaded main loop.
#include "pulse.h"

#include <pulse/pulseaudio.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>

#include "base/log.hpp"

namespace corvane::host {
namespace {

const log::Target kLog{"corvane::driver_host::pulse"};
constexpr const char* kSinkName = "Corvane";
// About 10 ms of stereo per capture fragment; at most 1 s kept when the engine lags.
constexpr std::uint32_t kFragmentBytes = 1764;
constexpr std::size_t kMaxQueuedBytes = 176400;

// Captured audio waiting for the engine.
struct Fifo {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<unsigned char> bytes;

  void push(const void* data, std::size_t n) {
    {
      std::lock_guard lock(mutex);
      const auto* p = static_cast<const unsigned char*>(data);
      if (p) {
        bytes.insert(bytes.end(), p, p + n);
      } else {
        bytes.insert(bytes.end(), n, 0);  // a hole in the capture is silence
      }
      if (bytes.size() > kMaxQueuedBytes) bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() - kMaxQueuedBytes));
    }
    ready.notify_one();
  }
  void clear() {
    std::lock_guard lock(mutex);
    bytes.clear();
  }
};

class FifoSource final : public RenderSource {
 public:
  explicit FifoSource(std::shared_ptr<Fifo> fifo) : fifo_(std::move(fifo)) {}
  unsigned channels() const override { return 2; }
  std::size_t read(std::int16_t* samples, std::size_t frames, int wait_ms, bool&) override {
    std::unique_lock lock(fifo_->mutex);
    fifo_->ready.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return fifo_->bytes.size() >= 4; });
    std::size_t n = std::min(frames, fifo_->bytes.size() / 4);
    auto* out = reinterpret_cast<unsigned char*>(samples);
    std::copy_n(fifo_->bytes.begin(), n * 4, out);
    fifo_->bytes.erase(fifo_->bytes.begin(), fifo_->bytes.begin() + static_cast<long>(n * 4));
    return n;
  }

 private:
  std::shared_ptr<Fifo> fifo_;
};

}  // namespace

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
  std::uint32_t module = PA_INVALID_INDEX;  // set when the host loaded the sink
  std::shared_ptr<Fifo> fifo = std::make_shared<Fifo>();
  bool playing = false;
  bool stream_open = false;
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
  if (info) s->sink = info->index;
  if (eol) pa_threaded_mainloop_signal(s->loop, 0);
}

void on_module_loaded(pa_context*, std::uint32_t index, void* userdata) {
  auto* s = static_cast<State*>(userdata);
  s->module = index;
  pa_threaded_mainloop_signal(s->loop, 0);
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

struct InputCount {
  State* state;
  int playing = 0;
};

// Applications playing into the sink (uncorked inputs) run the stream; none stops it.
void on_sink_inputs(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
  auto* count = static_cast<InputCount*>(userdata);
  if (info && info->sink == count->state->sink && !info->corked) ++count->playing;
  if (!eol) return;
  State* s = count->state;
  bool playing = count->playing > 0;
  delete count;
  if (playing == s->playing) return;
  s->playing = playing;
  if (playing) {
    if (!s->stream_open) {
      s->fifo->clear();
      if (auto ok = s->host->play(std::make_unique<FifoSource>(s->fifo)); !ok) {
        kLog.warn("starting the stream: {}", ok.error());
        return;
      }
      s->stream_open = true;
    } else {
      s->host->resume();
    }
  } else {
    s->host->pause();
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
    if (s->playing) s->fifo->push(data, n);
    pa_stream_drop(stream);
  }
}

void on_success(pa_context*, int, void* userdata) { pa_threaded_mainloop_signal(static_cast<State*>(userdata)->loop, 0); }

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
    s->wait_for(pa_context_load_module(s->context, "module-null-sink",
                                       "sink_name=Corvane sink_properties=device.description=Corvane", on_module_loaded, s));
    if (s->module == PA_INVALID_INDEX) {
      unlock();
      return fail("loading a null sink named Corvane failed");
    }
    s->wait_for(pa_context_get_sink_info_by_name(s->context, kSinkName, on_sink_lookup, s));
    kLog.info("loaded the null sink Corvane (module {})", s->module);
  }
  if (s->sink == PA_INVALID_INDEX) {
    unlock();
    return fail("the sink Corvane did not appear");
  }
  pa_context_set_subscribe_callback(s->context, on_event, s);
  s->wait_for(pa_context_subscribe(s->context,
                                   static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT),
                                   on_success, s));
  pa_sample_spec spec{PA_SAMPLE_S16LE, 44100, 2};
  s->capture = pa_stream_new(s->context, "Corvane capture", &spec, nullptr);
  pa_stream_set_read_callback(s->capture, on_capture, s);
  pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                      static_cast<std::uint32_t>(-1), kFragmentBytes};
  std::string monitor = std::string(kSinkName) + ".monitor";
  if (pa_stream_connect_record(s->capture, monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
    std::string why = pa_strerror(pa_context_errno(s->context));
    unlock();
    return fail("capturing {}: {}", monitor, why);
  }
  // The sink's present state, as if it had just changed.
  if (pa_operation* op = pa_context_get_sink_info_by_index(s->context, s->sink, on_sink_info, s)) pa_operation_unref(op);
  refresh_inputs(s->context, s);
  unlock();
  host.on_pushed_volume([s](int mb, bool muted) {
    pa_threaded_mainloop_lock(s->loop);
    pa_cvolume volume;
    pa_cvolume_set(&volume, 2, sink_volume_from_millibels(mb));
    // The sink's change event then finds the endpoint already there: no event back.
    s->known_mb = millibels_from_sink_volume(sink_volume_from_millibels(mb));
    s->known_mute = muted ? 1 : 0;
    if (pa_operation* op = pa_context_set_sink_volume_by_index(s->context, s->sink, &volume, nullptr, nullptr)) pa_operation_unref(op);
    if (pa_operation* op = pa_context_set_sink_mute_by_index(s->context, s->sink, muted, nullptr, nullptr)) pa_operation_unref(op);
    pa_threaded_mainloop_unlock(s->loop);
  });
  kLog.info("PulseAudio sink Corvane bridged");
  return bridge;
}

PulseBridge::~PulseBridge() {
  State* s = state_.get();
  if (!s->loop) return;
  s->host->on_pushed_volume({});
  pa_threaded_mainloop_lock(s->loop);
  if (s->capture) {
    pa_stream_disconnect(s->capture);
    pa_stream_unref(s->capture);
  }
  if (s->module != PA_INVALID_INDEX && pa_context_get_state(s->context) == PA_CONTEXT_READY) {
    s->wait_for(pa_context_unload_module(s->context, s->module, on_success, s));
  }
  pa_context_disconnect(s->context);
  pa_context_unref(s->context);
  pa_threaded_mainloop_unlock(s->loop);
  pa_threaded_mainloop_stop(s->loop);
  pa_threaded_mainloop_free(s->loop);
}

}  // namespace corvane::host
