/*
 * Lists PulseAudio sinks and changes a sink's description within one client session. open()
 * connects and fixes an absolute deadline, which State keeps and run_until checks before each turn
 * of the main loop. Listing and module loading use the client API: a request returns an operation,
 * a callback fills a query struct on the caller's stack, and finish() runs the loop until that
 * struct says done. Renaming goes another way: set_description has the server open a Unix socket,
 * sends it text commands, reads the replies with read_answer, then unloads the module and removes
 * the folder. The loop has no lock, so a session belongs to one thread at a time.
 */
#include "platform/pulse_sinks.hpp"

#include <poll.h>
#include <pulse/pulseaudio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "base/paths.hpp"
#include "base/socket.hpp"
#include "base/text.hpp"

namespace corvane::pulse {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kCommandModule = "module-cli-protocol-unix";
// The interface's prompt after its greeting and after every command (once "hello" has
// made the session interactive; before that it prints nothing on success, so the end of
// an answer could not be told). "exit" is never sent: there it ends the server itself.
constexpr std::string_view kPrompt = ">>> ";
// The greeting and a one-line answer are far smaller.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
// The unload and the clean-up of the command socket still get this long when the
// session's own deadline ran out on the way.
constexpr std::chrono::seconds kCleanupGrace{1};

// Plain ASCII letters, digits and four punctuation marks only, so a path with a blank, a quote or
// a non-ASCII byte is turned down. An empty path passes.
bool plain_path(std::string_view path) {
  return std::ranges::all_of(path, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-';
  });
}

// A new private folder (mode 0700, as mkdtemp makes it) for the command socket: in the
// program's runtime folder when its path is short and plain enough to pass as a module
// argument (which the server splits at blanks and quotes), else in /tmp.
Result<std::filesystem::path> private_socket_folder() {
  // Both sizeof values count a terminating NUL. With Linux's 108-byte sun_path this is 108 - 16 =
  // 92, so a runtime path of at most 91 characters is used; with the 15-character suffix it makes
  // 106 and still leaves room for the NUL.
  constexpr std::size_t kRoom = sizeof(sockaddr_un::sun_path) - sizeof("/cli-XXXXXX/cli");
  std::string pattern = "/tmp/corvane-cli-XXXXXX";
  if (auto runtime = runtime_dir(); runtime && plain_path(runtime->string()) && runtime->string().size() < kRoom) {
    pattern = runtime->string() + "/cli-XXXXXX";
  }
  // mkdtemp replaces the X's in place, so after success `pattern` holds the real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("creating a private folder for the command socket: {}", std::strerror(errno));
  }
  return std::filesystem::path(pattern);
}

// Does nothing: run_until reads the context's state itself before each turn of the loop.
void on_context_state(pa_context*, void*) {}

// Filled by on_sink while the loop runs. `done` is set on success and on error alike, so that the
// wait ends; `failed` tells the two apart.
struct SinkQuery {
  std::vector<SinkNames> sinks;
  bool failed = false;
  bool done = false;
};

std::optional<std::string> property(const pa_proplist* list, const char* key) {
  if (list == nullptr) return std::nullopt;
  const char* value = pa_proplist_gets(list, key);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Called once per sink with eol 0, then once more to close the list: positive at its end, negative
// on an error. That last call carries no sink, hence the return before `info` is read.
void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* query = static_cast<SinkQuery*>(userdata);
  if (eol < 0) query->failed = true;
  if (eol != 0) {
    query->done = true;
    return;
  }
  if (info == nullptr) return;
  // Everything is copied into own strings here, because the server's record is valid only during
  // the callback.
  query->sinks.push_back(SinkNames{info->index, info->name ? info->name : "",
                                   property(info->proplist, PA_PROP_DEVICE_DESCRIPTION),
                                   property(info->proplist, PA_PROP_DEVICE_PRODUCT_NAME)});
}

// The index starts as invalid and also arrives as invalid when the server refuses the module, so
// load_module needs just one check for failure.
struct IndexQuery {
  std::uint32_t index = PA_INVALID_INDEX;
  bool done = false;
};

void on_index(pa_context*, std::uint32_t index, void* userdata) {
  auto* query = static_cast<IndexQuery*>(userdata);
  query->index = index;
  query->done = true;
}

// The success flag is ignored: only the end of the unload matters to the waiting loop.
void on_done(pa_context*, int, void* userdata) { *static_cast<bool*>(userdata) = true; }

}  // namespace

// Builds the value byte by byte, so that Desk "A" becomes "Desk \"A\"" with the outer quotes
// included. An empty text gives a pair of quotes.
Result<std::string> quoted_property_value(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("the name is not valid UTF-8");
  std::string out = "\"";
  for (char c : text) {
    // Compared as unsigned: where char is signed, the bytes of a multi-byte UTF-8 character are
    // negative and would be taken for control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return fail("the name holds a control character");
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// One connection on the library's plain main loop, which this thread runs itself: so no
// wait can outlast the deadline.
struct SinkNaming::State {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  SteadyClock::time_point deadline;

  // Also runs for a session that open() gave up halfway, so either pointer may be null. The
  // context goes before the loop because it works through the loop's API table.
  ~State() {
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_mainloop_free(loop);
  }

  std::string last_error() const { return pa_strerror(pa_context_errno(context)); }

  // Runs the loop until `done` holds; fails when the connection fails or the deadline passes.
  Result<void> run_until(const std::function<bool()>& done) {
    // `done` is asked first, so an answer that has already arrived counts even if the connection
    // has failed or the deadline has passed since.
    while (!done()) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return fail("{}", last_error());
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return fail("the audio server did not answer in time");
      // Each wait is at most one second, which also keeps the value within an int. With 2.5 s
      // left, an idle loop waits 1 s, 1 s and then about 0.5 s before it reports the time-out.
      const int wait_us = static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000));
      // These three calls make up one turn of the loop and must stay in this order; the callbacks
      // run inside the dispatch.
      if (pa_mainloop_prepare(loop, wait_us) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
        return fail("the audio main loop failed");
      }
    }
    return {};
  }

  // Waits for the operation to end; it is cancelled when the wait fails.
  Result<void> finish(pa_operation* op, const std::function<bool()>& done) {
    // A null operation means the request could not even be issued, so there is nothing to wait for
    // or release.
    if (op == nullptr) return fail("{}", last_error());
    auto waited = run_until(done);
    // Without the cancel, a late callback would write into the caller's query or flag after that
    // stack frame is gone.
    if (!waited) pa_operation_cancel(op);
    pa_operation_unref(op);
    return waited;
  }

  Result<std::uint32_t> load_module(const std::string& name, const std::string& arguments) {
    IndexQuery query;
    auto loaded = finish(pa_context_load_module(context, name.c_str(), arguments.c_str(), on_index, &query),
                         [&] { return query.done; });
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // The wait succeeded but the server did not load the module; the reason is in the context's
    // error.
    if (query.index == PA_INVALID_INDEX) return fail("{}", last_error());
    return query.index;
  }

  void unload_module(std::uint32_t index) {
    bool done = false;
    (void)finish(pa_context_unload_module(context, index, on_done, &done), [&] { return done; });
  }
};

namespace {

// Reads until the answer ends with the prompt; the answer without it.
Result<std::string> read_answer(int fd, SteadyClock::time_point deadline) {
  std::string answer;
  while (!std::string_view(answer).ends_with(kPrompt)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return fail("the command interface did not answer in time");
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return fail("waiting for the command interface: {}", std::strerror(errno));
    // A time-out is not reported here: the next turn finds no time left and fails with the
    // deadline's message.
    if (polled == 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("reading the command interface: {}", std::strerror(errno));
    if (n == 0) return fail("the command interface closed the connection");
    answer.append(buffer, static_cast<std::size_t>(n));
    if (answer.size() > kMaxAnswerBytes) return fail("the command interface answered too much");
  }
  answer.resize(answer.size() - kPrompt.size());
  return answer;
}

Result<UniqueFd> connect_command_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // An equal length is refused too, since the copy below includes the terminating NUL.
  if (text.size() >= sizeof(address.sun_path)) return fail("socket path too long: {}", text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket: {}", std::strerror(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail("connecting to the command interface: {}", std::strerror(errno));
  }
  return fd;
}

}  // namespace

SinkNaming::SinkNaming(std::unique_ptr<State> state) : state_(std::move(state)) {}
SinkNaming::~SinkNaming() = default;

// The budget becomes a point in time here and is not renewed per call: if connecting takes 300 ms
// of a 2 s budget, the later calls share the remaining 1.7 s.
Result<std::unique_ptr<SinkNaming>> SinkNaming::open(std::chrono::milliseconds budget) {
  auto state = std::make_unique<State>();
  state->deadline = SteadyClock::now() + budget;
  state->loop = pa_mainloop_new();
  if (!state->loop) return fail("cannot create the audio main loop");
  state->context = pa_context_new(pa_mainloop_get_api(state->loop), "corvane-endpoint-name");
  if (!state->context) return fail("cannot create an audio server context");
  pa_context_set_state_callback(state->context, on_context_state, nullptr);
  if (pa_context_connect(state->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail("connecting to the audio server: {}", state->last_error());
  }
  State& s = *state;
  // Only READY ends the wait well. A refused or lost connection leaves the good states, which
  // run_until reports as an error.
  if (auto ready = s.run_until([&] { return pa_context_get_state(s.context) == PA_CONTEXT_READY; }); !ready) {
    return std::unexpected(std::move(ready.error()).context("connecting to the audio server"));
  }
  return std::unique_ptr<SinkNaming>(new SinkNaming(std::move(state)));
}

Result<std::vector<SinkNames>> SinkNaming::sinks() {
  SinkQuery query;
  auto listed = state_->finish(pa_context_get_sink_info_list(state_->context, on_sink, &query),
                               [&] { return query.done; });
  if (!listed) return std::unexpected(std::move(listed.error()).context("listing the audio server's sinks"));
  // The list ended, but with an error; sinks gathered before it are dropped rather than returned
  // as a partial list.
  if (query.failed) return fail("listing the audio server's sinks: {}", state_->last_error());
  return std::move(query.sinks);
}

// The text is checked before anything is created, so a name that cannot be quoted leaves nothing
// to clean up.
Result<void> SinkNaming::set_description(std::uint32_t sink_index, std::string_view description) {
  auto value = quoted_property_value(description);
  if (!value) return std::unexpected(std::move(value.error()));
  auto folder = private_socket_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::filesystem::path socket_path = *folder / "cli";

  // The module, its socket and the folder go on every path, within a short grace when the
  // session's deadline has run out meanwhile.
  std::optional<std::uint32_t> module;
  const auto clean_up = [&] {
    if (module) {
      // The deadline is only ever moved later. If it passed 200 ms ago it becomes one second from
      // now; if three seconds remain it stays as it is.
      state_->deadline = std::max(state_->deadline, SteadyClock::now() + kCleanupGrace);
      state_->unload_module(*module);
    }
    std::error_code ignored;
    // The socket goes before the folder, since remove() deletes only an empty folder. Errors are
    // ignored so that they cannot hide the result of the change.
    std::filesystem::remove(socket_path, ignored);
    std::filesystem::remove(*folder, ignored);
  };
  // Run at once as a lambda, so that each early return inside still reaches clean_up() below. Its
  // connection is local and ends before the module is unloaded.
  auto changed = [&]() -> Result<void> {
    auto loaded = state_->load_module(kCommandModule, "socket=" + socket_path.string());
    if (!loaded) {
      return std::unexpected(
          std::move(loaded.error()).context(fmt::format("the audio server offers no command interface ({})", kCommandModule)));
    }
    // Recorded before connecting, so that a failure from here on still unloads the module.
    module = *loaded;
    auto fd = connect_command_socket(socket_path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    // One round trip: sends a line, which must bring its own line break, and reads up to the next
    // prompt. Calls must not overlap, because replies are matched to commands only by their order.
    const auto say = [&](const std::string& line) -> Result<std::string> {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state_->deadline - SteadyClock::now());
      if (left.count() <= 0) return fail("the command interface did not answer in time");
      if (auto timed = set_send_timeout(fd->get(), left); !timed) return std::unexpected(std::move(timed.error()));
      if (auto sent = send_all(fd->get(), text_bytes(line)); !sent) {
        return std::unexpected(std::move(sent.error()).context("writing to the command interface"));
      }
      return read_answer(fd->get(), state_->deadline);
    };
    // The greeting's text is dropped, but it must be read to its prompt, or it would be taken for
    // the answer to the command that follows.
    if (auto greeting = say("hello\n"); !greeting) return std::unexpected(std::move(greeting.error()));
    // For sink 3 and the name Desk this sends: update-sink-proplist 3 device.description="Desk"
    auto answer = say(fmt::format("update-sink-proplist {} device.description={}\n", sink_index, *value));
    if (!answer) return std::unexpected(std::move(answer.error()));
    const std::string readable = utf8_lossy(*answer);
    // A command that worked prints nothing but the prompt, so any text left after trimming is the
    // server's complaint.
    if (const std::string_view said = trim_unicode(readable); !said.empty()) {
      return fail("the audio server refused the name: {}", sanitize_for_log(said, 200));
    }
    return {};
  }();
  clean_up();
  return changed;
}

}  // namespace corvane::pulse
