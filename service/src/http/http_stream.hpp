// The live WAV stream /stream.raw: one endless WAV file per client, a fixed 44-byte header
// followed by the PCM of every chunk the audio loop broadcasts, until the client leaves,
// the audio stops for the idle time, or the privacy gate stops admitting the client.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audio/broadcaster.hpp"
#include "http/http_facility.hpp"
#include "http/http_server.hpp"

namespace corvane::http_server {

// The stream's Content-Length: the largest a 32-bit renderer takes without trouble. It is
// never reached in practice (6.8 hours of audio) and never chunked.
inline constexpr std::uint64_t kStreamDeclaredLength = 0xFFFFFFFE;

// RIFF/WAVE, 44100 Hz, 16-bit stereo PCM, with "unknown, endless" sizes: 0xFFFFFFFF for the
// RIFF chunk and 0xFFFFFFFF − 36 for the data chunk.
std::array<std::uint8_t, 44> wav_stream_header();

// Server, Connection, Content-Type and TransferMode.dlna.org, in that order.
std::vector<std::pair<std::string, std::string>> stream_response_headers();

// Adds a header; one the facility refuses is left out and logged at warn.
void push_header(http::HttpResponse& response, std::string_view name, std::string_view value);

// The request when the client may have the stream; otherwise answers 403 and returns none.
std::optional<http::HttpRequest> check_stream_access(http::HttpRequest request,
                                                     const StreamAllowedCallback& stream_allowed);

// Holds one of the stream-client slots (counted in a shared counter) while a stream runs.
class StreamSlot {
 public:
  explicit StreamSlot(std::shared_ptr<std::atomic<std::size_t>> active) : active_(std::move(active)) {}
  StreamSlot(StreamSlot&& other) noexcept : active_(std::move(other.active_)) {}
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;
  StreamSlot& operator=(StreamSlot&&) = delete;
  ~StreamSlot() {
    if (active_) active_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> active_;
};

// Writes the stream bodies of all clients from one thread, `corvane-http-stream`: an event
// loop over the clients' sockets that sleeps until the broadcaster has queued a chunk, a
// socket has room again or a deadline is due, and then sends every client what it has
// waiting without ever blocking on one. Each client keeps what a thread of its own gave it:
// its subscription and queue, the head and the WAV header first, one chunk at a time under
// the whole-write send time-out, the gate asked again at most once a second between
// chunks, and the end after the idle time without audio.
class StreamWriter {
 public:
  static Result<std::unique_ptr<StreamWriter>> start(std::shared_ptr<Broadcaster> broadcaster,
                                                     StreamAllowedCallback stream_allowed,
                                                     std::chrono::milliseconds idle_timeout,
                                                     std::chrono::milliseconds send_timeout);
  // Stops the thread and ends every stream.
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Takes the admitted request's connection over and subscribes it; the slot is held until
  // its stream ends. From any thread.
  void add(http::HttpRequest request, StreamSlot slot);

 private:
  struct Client;
  StreamWriter(std::shared_ptr<Broadcaster> broadcaster, StreamAllowedCallback stream_allowed,
               std::chrono::milliseconds idle_timeout, std::chrono::milliseconds send_timeout);
  void run();
  void begin(Client& client);
  // Sends what the client has waiting; false once its stream has ended.
  bool pump(Client& client);
  void watch(Client& client, bool out);
  bool end(Client& client, int error);

  std::shared_ptr<Broadcaster> broadcaster_;
  StreamAllowedCallback stream_allowed_;
  std::chrono::milliseconds idle_timeout_;
  std::chrono::milliseconds send_timeout_;
  int epoll_ = -1;
  int wake_fd_ = -1;  // owned by `wake_`
  std::shared_ptr<const std::function<void()>> wake_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Client>> incoming_;  // under mutex_
  std::vector<std::unique_ptr<Client>> clients_;   // the writer thread's own
  std::thread thread_;
};

// The GET /stream.raw action after `check_stream_access`: with fewer than
// `max_stream_clients` streams running (counted in `active`), hands the request to the
// writer; otherwise answers 503. Without a writer the request is dropped.
void start_stream_client(http::HttpRequest request, const HttpServerConfig& config,
                         const std::shared_ptr<std::atomic<std::size_t>>& active, StreamWriter* writer);

// HEAD /stream.raw: 200 with the stream headers and Content-Length 0; no subscription.
void respond_stream_head(http::HttpRequest request);

}  // namespace corvane::http_server
