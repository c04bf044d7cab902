#include "http/http_stream.hpp"

#include <algorithm>
#include <cstring>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"

namespace corvane::http_server {
namespace {

const log::Target kLog{"corvane::http_server"};

constexpr std::string_view kPrivacyRefusal =
    "forbidden: privacy mode is on — the audio stream is only served to the active speaker";

// The gate is asked again at most this often per client, and only between chunks.
constexpr auto kGateRecheck = std::chrono::seconds(1);

void put_le(std::uint8_t* at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::optional<IpAddress> peer_ip(const http::HttpRequest& request) {
  if (auto remote = request.remote()) return remote->ip;
  return std::nullopt;
}

// Holds one of the stream-client slots for the life of a stream thread.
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

}  // namespace

std::array<std::uint8_t, 44> wav_stream_header() {
  std::array<std::uint8_t, 44> header{};
  std::uint8_t* h = header.data();
  std::memcpy(h + 0, "RIFF", 4);
  put_le(h + 4, 0xFFFFFFFF, 4);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_le(h + 16, 16, 4);
  put_le(h + 20, 1, 2);  // integer PCM
  put_le(h + 22, 2, 2);  // channels
  put_le(h + 24, 44100, 4);
  put_le(h + 28, 44100 * 4, 4);  // byte rate
  put_le(h + 32, 4, 2);          // block align
  put_le(h + 34, 16, 2);         // bits per sample
  std::memcpy(h + 36, "data", 4);
  // Observed peer behaviour: some renderers refuse a data size of 0xFFFFFFFF, so the data
  // chunk claims exactly what fits in the endless RIFF chunk.
  put_le(h + 40, 0xFFFFFFFF - 36, 4);
  return header;
}

std::vector<std::pair<std::string, std::string>> stream_response_headers() {
  return {
      {"Server", "corvane http"},
      {"Connection", "close"},
      {"Content-Type", "audio/vnd.wave;codec=1"},
      // DLNA renderers want to be told that this is a live stream, not a file to seek in.
      {"TransferMode.dlna.org", "Streaming"},
  };
}

void push_header(http::HttpResponse& response, std::string_view name, std::string_view value) {
  if (!response.add_header(name, value)) {
    kLog.warn("invalid header {}: {}", sanitize_for_log(name), sanitize_for_log(value));
  }
}

std::optional<http::HttpRequest> check_stream_access(http::HttpRequest request,
                                                     const StreamAllowedCallback& stream_allowed) {
  if (!stream_allowed) return request;
  const auto peer = peer_ip(request);
  if (peer && stream_allowed(*peer)) return request;
  if (log::enabled(log::Level::Info)) {
    kLog.info("privacy mode: refused {} /stream.raw from {}", request.method(),
              peer ? peer->to_string() : std::string("<unknown>"));
  }
  (void)request.respond(http::HttpResponse::text(403, std::string(kPrivacyRefusal)).close_connection());
  return std::nullopt;
}

StreamBody::StreamBody(Receiver<PcmChunk> receiver, std::optional<IpAddress> peer,
                       StreamAllowedCallback stream_allowed, std::chrono::milliseconds idle_timeout)
    : receiver_(std::move(receiver)),
      last_gate_check_(std::chrono::steady_clock::now()),
      stream_allowed_(peer ? std::move(stream_allowed) : StreamAllowedCallback{}),
      peer_(peer),
      idle_timeout_(idle_timeout) {
  const auto header = wav_stream_header();
  pending_.assign(header.begin(), header.end());
}

std::size_t StreamBody::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    if (position_ < pending_.size()) {
      const std::size_t count = std::min(pending_.size() - position_, buffer.size());
      std::memcpy(buffer.data(), pending_.data() + position_, count);
      position_ += count;
      return count;
    }
    if (peer_ && stream_allowed_) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_gate_check_ >= kGateRecheck) {
        last_gate_check_ = now;
        if (!stream_allowed_(*peer_)) return 0;
      }
    }
    auto chunk = receiver_.recv_timeout(idle_timeout_);
    if (!chunk) return 0;  // no audio for the idle time, or the broadcaster dropped us
    if (!*chunk || (*chunk)->empty()) continue;
    // One copy, so that a slow client holds none of the broadcaster's buffers.
    pending_.assign((*chunk)->begin(), (*chunk)->end());
    position_ = 0;
  }
}

Result<void> serve_stream(http::HttpRequest request, const std::shared_ptr<Broadcaster>& broadcaster,
                          StreamAllowedCallback stream_allowed, std::chrono::milliseconds idle_timeout) {
  const auto peer = peer_ip(request);
  auto body = std::make_unique<StreamBody>(broadcaster->subscribe(peer), peer, std::move(stream_allowed),
                                           idle_timeout);
  auto response = http::HttpResponse::streamed(200, std::move(body), kStreamDeclaredLength);
  for (const auto& [name, value] : stream_response_headers()) push_header(response, name, value);
  if (auto sent = request.respond(std::move(response)); !sent) {
    return fail("stream respond: {}", sent.error().message());
  }
  return {};
}

void start_stream_client(http::HttpRequest request, const HttpServerConfig& config,
                         const std::shared_ptr<std::atomic<std::size_t>>& active) {
  if (active->fetch_add(1) >= config.max_stream_clients) {
    active->fetch_sub(1);
    (void)request.respond(http::HttpResponse::text(503, "too many stream clients").close_connection());
    return;
  }
  StreamSlot slot(active);
  // A thread that cannot start drops the request (its connection closes) and the slot.
  (void)spawn_detached("corvane-http-stream",
                       [request = std::make_shared<http::HttpRequest>(std::move(request)),
                        broadcaster = config.broadcaster, stream_allowed = config.stream_allowed,
                        idle = config.stream_idle_timeout,
                        slot = std::make_shared<StreamSlot>(std::move(slot))]() mutable {
                         auto served = serve_stream(std::move(*request), broadcaster, std::move(stream_allowed), idle);
                         if (!served) kLog.debug("stream client ended: {}", served.error());
                       });
}

void respond_stream_head(http::HttpRequest request) {
  auto response = http::HttpResponse::empty(200);
  for (const auto& [name, value] : stream_response_headers()) push_header(response, name, value);
  (void)request.respond(std::move(response));
}

}  // namespace corvane::http_server
