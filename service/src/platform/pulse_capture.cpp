/*
 * Lists the audio server's sinks and records what they play through their monitor sources.
 * Connection requests are asynchronous in the library but made blocking here: a request is sent
 * under the main loop's lock, its callback fills a query struct on the caller's stack and signals,
 * and Core::finish waits for the end. A CaptureStream is built corked, starts on start(), and then
 * delivers data and failures on the library's thread. Connection and its streams share one Core,
 * so the loop and context live until the last of them is gone.
 */
#include "platform/pulse_capture.hpp"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <cstdlib>

#include <string>

namespace corvane::pulse {

std::string_view short_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return "F32";
    case SampleFormat::I16: return "I16";
    case SampleFormat::U16: return "U16";
  }
  return "?";
}

Result<StreamConfig> default_capture_config(const OutputDevice& device) {
  pa_sample_spec ss{};
  // A name the library does not know parses to the invalid format, which the check below rejects;
  // device_from's "invalid" takes this path too.
  ss.format = pa_parse_sample_format(device.native_format.c_str());
  ss.rate = device.rate;
  ss.channels = static_cast<std::uint8_t>(device.channels);
  // The 16-bit count is checked as well as the spec, because the cast to 8 bits would turn 258
  // channels into a valid-looking 2.
  if (device.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&ss)) {
    return fail("invalid sample spec {} {}ch {}Hz", device.native_format, device.channels, device.rate);
  }
  StreamConfig config;
  config.rate = device.rate;
  config.channels = device.channels;
  // Only 16-bit samples in this machine's byte order stay as they are; the opposite byte order,
  // 24-bit and the rest become F32.
  config.format = ss.format == PA_SAMPLE_S16NE ? SampleFormat::I16 : SampleFormat::F32;
  return config;
}

// The main loop, the context and the lock discipline: every call into the library from
// our threads holds the main loop's lock; callbacks run on its thread with the lock held
// and wake waiters with a signal.
struct Connection::Core {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  // The order matters. The callback is removed first so that disconnecting does not call back, and
  // the lock is released before the stop, which waits for the loop's thread, and that thread may
  // need the lock to finish. This must therefore not run on the loop's own thread.
  ~Core() {
    if (loop) {
      pa_threaded_mainloop_lock(loop);
      if (context) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
      }
      pa_threaded_mainloop_unlock(loop);
      pa_threaded_mainloop_stop(loop);
      pa_threaded_mainloop_free(loop);
    }
  }

  bool context_good() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); }
  std::string last_error() const { return pa_strerror(pa_context_errno(context)); }

  // Waits (lock held) until the operation ends or the connection fails.
  Result<void> finish(pa_operation* op) {
    // The library returns no operation when it could not issue the request; the reason is in the
    // context's error.
    if (op == nullptr) return fail("{}", last_error());
    // One signal serves all waiters on this loop, so a wake-up may concern something else and the
    // state is checked again each time.
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!context_good()) {
        // Cancelling keeps the callback from running later with a pointer to the caller's query,
        // which is gone once the caller returns.
        pa_operation_cancel(op);
        pa_operation_unref(op);
        return fail("audio server connection lost: {}", last_error());
      }
      // The wait gives up the lock while it sleeps and holds it again on return, which is what
      // lets the callback run.
      pa_threaded_mainloop_wait(loop);
    }
    pa_operation_unref(op);
    return {};
  }
};

namespace {

// Holds the main loop's lock for a scope. It is for threads other than the loop's own, where
// callbacks already run with the lock held.
class Lock {
 public:
  explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Lock() { pa_threaded_mainloop_unlock(loop_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Copies every field it needs, since the library's structure and its strings are valid only during
// the callback. A missing description stays none, while a missing name or monitor becomes an empty
// string.
OutputDevice device_from(const pa_sink_info& info) {
  OutputDevice device;
  device.index = info.index;
  device.sink_name = info.name ? info.name : "";
  if (info.description) device.description = info.description;
  if (info.monitor_source_name) device.monitor_source = info.monitor_source_name;
  const char* format = pa_sample_format_to_string(info.sample_spec.format);
  device.native_format = format ? format : "invalid";
  device.rate = info.sample_spec.rate;
  device.channels = info.sample_spec.channels;
  char map[PA_CHANNEL_MAP_SNPRINT_MAX];
  device.channel_map = pa_channel_map_snprint(map, sizeof(map), &info.channel_map);
  return device;
}

struct SinkQuery {
  pa_threaded_mainloop* loop;
  std::vector<OutputDevice> devices;
  bool failed = false;
};

// Called once per sink with eol 0, then a last time without a sink: positive at the end of the
// list, negative on an error. Only that last call wakes the waiter.
void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* query = static_cast<SinkQuery*>(userdata);
  if (eol < 0) query->failed = true;
  if (eol == 0 && info) query->devices.push_back(device_from(*info));
  if (eol != 0) pa_threaded_mainloop_signal(query->loop, 0);
}

struct ServerQuery {
  pa_threaded_mainloop* loop;
  std::string default_sink;
};

void on_server(pa_context*, const pa_server_info* info, void* userdata) {
  auto* query = static_cast<ServerQuery*>(userdata);
  if (info && info->default_sink_name) query->default_sink = info->default_sink_name;
  pa_threaded_mainloop_signal(query->loop, 0);
}

// Carries no state itself: the waiter in Connection::open wakes and reads the context's state.
void on_context_state(pa_context*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

struct SuccessQuery {
  pa_threaded_mainloop* loop;
  bool success = false;
};

void on_success(pa_stream*, int success, void* userdata) {
  auto* query = static_cast<SuccessQuery*>(userdata);
  query->success = success != 0;
  pa_threaded_mainloop_signal(query->loop, 0);
}

}  // namespace

struct CaptureStream::State {
  std::shared_ptr<Connection::Core> core;
  pa_stream* stream = nullptr;
  DataCallback on_data;
  ErrorCallback on_error;
  // Limits on_error to one call. build_capture also sets it while connecting, so that a failure
  // there comes back as its return value instead.
  bool reported = false;

  static void on_state(pa_stream* s, void* userdata) {
    auto* state = static_cast<State*>(userdata);
    const pa_stream_state_t now = pa_stream_get_state(s);
    if ((now == PA_STREAM_FAILED || now == PA_STREAM_TERMINATED) && !state->reported) {
      // Set before the handler is called, so a further state change cannot report again.
      state->reported = true;
      const int code = pa_context_errno(pa_stream_get_context(s));
      if (state->on_error) {
        state->on_error(Error(fmt::format("audio server ended the capture stream: {}",
                                          code == PA_OK ? "stream terminated" : pa_strerror(code))));
      }
    }
    pa_threaded_mainloop_signal(state->core->loop, 0);
  }

  static void on_read(pa_stream* s, std::size_t, void* userdata) {
    auto* state = static_cast<State*>(userdata);
    // Empties the whole buffer, as one notification may cover several fragments.
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Zero bytes means that nothing is left to read, and then there is no fragment to drop. A
      // hole has a size but a null pointer and still must be dropped, or the next peek would
      // return it again.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (data lost on the server's side) comes without data; it is skipped.
      if (data) state->on_data(std::span(static_cast<const std::uint8_t*>(data), bytes));
      pa_stream_drop(s);
    }
  }
};

CaptureStream::CaptureStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

CaptureStream::~CaptureStream() {
  if (!state_ || !state_->stream) return;
  // The loop's thread holds this lock during callbacks, so taking it waits for a running one to
  // finish; clearing both callbacks then prevents new ones. A stream must not be destroyed from
  // its own callbacks. The lock is released at the end of this body, before state_ and perhaps the
  // last reference to Core are destroyed.
  Lock lock(state_->core->loop);
  pa_stream_set_read_callback(state_->stream, nullptr, nullptr);
  pa_stream_set_state_callback(state_->stream, nullptr, nullptr);
  // A stream that never connected, or has already failed or ended, is not in a good state and is
  // only released.
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(state_->stream))) pa_stream_disconnect(state_->stream);
  pa_stream_unref(state_->stream);
  state_->stream = nullptr;
}

Result<void> CaptureStream::start() {
  auto& core = *state_->core;
  Lock lock(core.loop);
  SuccessQuery query{core.loop};
  // Uncorks the stream. The operation can end normally and still have been refused by the server,
  // hence the separate look at `success`.
  if (auto done = core.finish(pa_stream_cork(state_->stream, 0, on_success, &query)); !done) return done;
  if (!query.success) return fail("{}", core.last_error());
  return {};
}

namespace {
// The server a failed connection tried, so that the user knows what to start: the one the
// library names, else PULSE_SERVER, else the per-user socket it looks for first.
std::string server_description(pa_context* context) {
  // Without either variable, user id 1000 gives "unix:/run/user/1000/pulse/native". Empty
  // variables count as unset.
  if (const char* server = pa_context_get_server(context)) return server;
  if (const char* server = std::getenv("PULSE_SERVER"); server && *server) return server;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return fmt::format("unix:{}/pulse/native", runtime && *runtime ? runtime : fmt::format("/run/user/{}", ::getuid()));
}
}  // namespace

Connection::Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> Connection::open(std::string_view client_name) {
  auto core = std::make_shared<Core>();
  core->loop = pa_threaded_mainloop_new();
  if (!core->loop) return fail("cannot create the audio main loop");
  core->context = pa_context_new(pa_threaded_mainloop_get_api(core->loop), std::string(client_name).c_str());
  if (!core->context) return fail("cannot create an audio server context");
  pa_context_set_state_callback(core->context, on_context_state, core->loop);
  // The lock must be released before `core` can go (its destructor stops the loop).
  auto connected = [&]() -> Result<void> {
    // Held from before the loop starts, so its thread cannot change the state between the check
    // below and the wait; without that the signal could be missed and the wait never end.
    Lock lock(core->loop);
    if (pa_context_connect(core->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail("connecting to the PulseAudio server ({}): {}", server_description(core->context), core->last_error());
    }
    if (pa_threaded_mainloop_start(core->loop) < 0) return fail("cannot start the audio main loop");
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(core->context);
      if (state == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(state)) {
        return fail("connecting to the PulseAudio server ({}): {}", server_description(core->context),
                    core->last_error());
      }
      pa_threaded_mainloop_wait(core->loop);
    }
  }();
  if (!connected) return std::unexpected(std::move(connected.error()));
  return std::unique_ptr<Connection>(new Connection(std::move(core)));
}

Result<std::vector<OutputDevice>> Connection::output_devices() {
  Lock lock(core_->loop);
  SinkQuery query{core_->loop, {}};
  if (auto done = core_->finish(pa_context_get_sink_info_list(core_->context, on_sink, &query)); !done) {
    return std::unexpected(std::move(done.error()));
  }
  // finish reports only that the request ended; an error the server gave for the list itself
  // arrives through on_sink.
  if (query.failed) return fail("{}", core_->last_error());
  return std::move(query.devices);
}

// Asks two questions in turn: the default sink's name, then that sink's details. The sink can
// vanish between them.
Result<std::optional<OutputDevice>> Connection::default_output_device() {
  Lock lock(core_->loop);
  ServerQuery server{core_->loop, {}};
  if (auto done = core_->finish(pa_context_get_server_info(core_->context, on_server, &server)); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (server.default_sink.empty()) return std::optional<OutputDevice>();
  SinkQuery query{core_->loop, {}};
  if (auto done = core_->finish(
          pa_context_get_sink_info_by_name(core_->context, server.default_sink.c_str(), on_sink, &query));
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  // The query's `failed` flag is not consulted here, so a lookup that ends without a sink gives
  // none and not an error.
  if (query.devices.empty()) return std::optional<OutputDevice>();
  return std::optional<OutputDevice>(std::move(query.devices.front()));
}

Result<std::unique_ptr<CaptureStream>> Connection::build_capture(const OutputDevice& device,
                                                                 const StreamConfig& config,
                                                                 std::uint32_t fragment_ms, DataCallback on_data,
                                                                 ErrorCallback on_error) {
  if (device.monitor_source.empty()) return fail("the device has no monitor source");
  pa_sample_spec ss{};
  switch (config.format) {
    case SampleFormat::F32: ss.format = PA_SAMPLE_FLOAT32NE; break;
    case SampleFormat::I16: ss.format = PA_SAMPLE_S16NE; break;
    case SampleFormat::U16: return fail("the audio server has no unsigned 16-bit samples");
  }
  ss.rate = config.rate;
  ss.channels = static_cast<std::uint8_t>(config.channels);
  if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&ss)) return fail("invalid stream configuration");
  pa_channel_map map;
  // The sink's own map is used only if it parses and has as many channels as the stream. Asking
  // for 2 channels from a 6-channel sink falls back to the library's default layout.
  if (!pa_channel_map_parse(&map, device.channel_map.c_str()) || map.channels != ss.channels) {
    pa_channel_map_init_auto(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT);
  }

  auto state = std::make_unique<CaptureStream::State>();
  state->core = core_;
  state->on_data = std::move(on_data);
  state->on_error = std::move(on_error);
  Lock lock(core_->loop);
  state->stream = pa_stream_new(core_->context, "loopback", &ss, &map);
  if (!state->stream) return fail("{}", core_->last_error());
  // From here the stream is released by the CaptureStream, on every path.
  auto stream = std::unique_ptr<CaptureStream>(new CaptureStream(std::move(state)));
  auto& s = *stream->state_;
  // The callbacks keep the address of State. It is on the heap, so it stays the same when the
  // returned unique_ptr is moved.
  pa_stream_set_state_callback(s.stream, CaptureStream::State::on_state, &s);
  pa_stream_set_read_callback(s.stream, CaptureStream::State::on_read, &s);

  // The library's default fragment is about two seconds; 10 ms keeps capture latency low.
  pa_buffer_attr attr;
  // The value -1 leaves a field to the server's default. For recording just maxlength and fragsize
  // matter; the other three concern playback.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  // The duration becomes bytes in the stream's format: 10 ms of stereo float32 at 48000 Hz is 480
  // frames of 8 bytes, or 3840.
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(fragment_ms) * 1000, &ss));
  // Starting corked holds the data back until start(). ADJUST_LATENCY lets the server tune the
  // source's latency to the fragment size.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                    PA_STREAM_DONT_MOVE);
  // The stream reports a failure through on_error only once it has been running.
  s.reported = true;
  if (pa_stream_connect_record(s.stream, device.monitor_source.c_str(), &attr, flags) < 0) {
    return fail("{}", core_->last_error());
  }
  // Connecting finishes in the background; on_state signals each change, and the state is read
  // before each wait so that one already reached is not waited for.
  for (;;) {
    const pa_stream_state_t now = pa_stream_get_state(s.stream);
    if (now == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(now)) return fail("{}", core_->last_error());
    pa_threaded_mainloop_wait(core_->loop);
  }
  // The lock has been held since READY was seen, so no failure can fall between that check and
  // this line; later ones go to on_error.
  s.reported = false;
  return stream;
}

}  // namespace corvane::pulse
