#include "http/http_stream.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"

namespace corvane::http_server {
namespace {

const log::Target kLog{"corvane::http_server"};
using Clock = std::chrono::steady_clock;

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

void start_stream_client(http::HttpRequest request, const HttpServerConfig& config,
                         const std::shared_ptr<std::atomic<std::size_t>>& active, StreamWriter* writer) {
  if (active->fetch_add(1) >= config.max_stream_clients) {
    active->fetch_sub(1);
    (void)request.respond(http::HttpResponse::text(503, "too many stream clients").close_connection());
    return;
  }
  StreamSlot slot(active);
  // Without a writer the request is dropped (its connection closes) with the slot.
  if (writer != nullptr) writer->add(std::move(request), std::move(slot));
}

void respond_stream_head(http::HttpRequest request) {
  auto response = http::HttpResponse::empty(200);
  for (const auto& [name, value] : stream_response_headers()) push_header(response, name, value);
  (void)request.respond(std::move(response));
}

// ---- the stream writer ----

constexpr int kMaxEvents = 64;

// One admitted client: its socket, its subscription, and where its answer stands.
struct StreamWriter::Client {
  http::TakenConnection connection;
  Receiver<PcmChunk> receiver;
  std::optional<IpAddress> peer;
  StreamSlot slot;
  // The write in progress: the head, then one chunk at a time.
  std::string head;
  PcmChunk chunk;
  std::size_t size = 0;
  std::size_t sent = 0;
  bool writing = false;
  bool watching_out = false;
  bool hung_up = false;
  Clock::time_point write_deadline;
  Clock::time_point idle_deadline;
  Clock::time_point last_gate_check;
  std::uint64_t remaining = 0;

  const std::uint8_t* data() const {
    return chunk ? chunk->data() : reinterpret_cast<const std::uint8_t*>(head.data());
  }
};

StreamWriter::StreamWriter(std::shared_ptr<Broadcaster> broadcaster, StreamAllowedCallback stream_allowed,
                           std::chrono::milliseconds idle_timeout, std::chrono::milliseconds send_timeout)
    : broadcaster_(std::move(broadcaster)),
      stream_allowed_(std::move(stream_allowed)),
      idle_timeout_(idle_timeout),
      send_timeout_(send_timeout) {}

Result<std::unique_ptr<StreamWriter>> StreamWriter::start(std::shared_ptr<Broadcaster> broadcaster,
                                                          StreamAllowedCallback stream_allowed,
                                                          std::chrono::milliseconds idle_timeout,
                                                          std::chrono::milliseconds send_timeout) {
  std::unique_ptr<StreamWriter> writer(
      new StreamWriter(std::move(broadcaster), std::move(stream_allowed), idle_timeout, send_timeout));
  writer->epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (writer->epoll_ < 0) return std::unexpected(errno_error("epoll_create1"));
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return std::unexpected(errno_error("eventfd"));
  // The wake owns the eventfd: a subscription the broadcaster has not dropped yet may still
  // call it after the writer has gone.
  const auto owned_fd = std::shared_ptr<const int>(new int(wake_fd), [](const int* fd) {
    ::close(*fd);
    delete fd;
  });
  writer->wake_ = std::make_shared<const std::function<void()>>([owned_fd] {
    const std::uint64_t one = 1;
    (void)!::write(*owned_fd, &one, sizeof one);
  });
  writer->wake_fd_ = wake_fd;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (::epoll_ctl(writer->epoll_, EPOLL_CTL_ADD, writer->wake_fd_, &event) != 0) {
    return std::unexpected(errno_error("epoll_ctl"));
  }
  auto thread = spawn_thread("corvane-http-stream", [raw = writer.get()] { raw->run(); });
  if (!thread) return std::unexpected(std::move(thread.error()));
  writer->thread_ = std::move(*thread);
  return writer;
}

StreamWriter::~StreamWriter() {
  stop_.store(true);
  if (thread_.joinable()) {
    (*wake_)();
    thread_.join();
  }
  clients_.clear();
  incoming_.clear();
  if (epoll_ >= 0) ::close(epoll_);
}

void StreamWriter::add(http::HttpRequest request, StreamSlot slot) {
  const auto peer = peer_ip(request);
  auto response = http::HttpResponse::streamed(200, nullptr, kStreamDeclaredLength);
  for (const auto& [name, value] : stream_response_headers()) push_header(response, name, value);
  auto taken = request.take_over(response);
  if (!taken) return;
  auto client = std::make_unique<Client>(Client{.connection = std::move(*taken),
                                                .receiver = broadcaster_->subscribe(peer, wake_),
                                                .peer = peer,
                                                .slot = std::move(slot)});
  {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(client));
  }
  (*wake_)();
}

void StreamWriter::run() {
  std::array<epoll_event, kMaxEvents> events;
  while (!stop_.load()) {
    const auto now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(60);
    for (const auto& client : clients_) {
      next = std::min(next, client->writing ? client->write_deadline : client->idle_deadline);
    }
    const int ready = ::epoll_wait(epoll_, events.data(), kMaxEvents, http::poll_ms(next - now));
    if (ready < 0 && errno != EINTR) {
      kLog.error("stream writer: epoll_wait failed: {}", std::strerror(errno));
      break;
    }
    bool woken = false;
    for (int i = 0; i < ready; ++i) {
      if (events[static_cast<std::size_t>(i)].data.ptr == nullptr) {
        woken = true;
        continue;
      }
      auto* client = static_cast<Client*>(events[static_cast<std::size_t>(i)].data.ptr);
      if ((events[static_cast<std::size_t>(i)].events & (EPOLLHUP | EPOLLERR)) != 0) client->hung_up = true;
    }
    if (woken) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
      std::lock_guard lock(mutex_);
      for (auto& client : incoming_) {
        begin(*client);
        clients_.push_back(std::move(client));
      }
      incoming_.clear();
    }
    // Every client is looked at: a wake-up carries whatever each has waiting.
    std::erase_if(clients_, [&](std::unique_ptr<Client>& client) { return !pump(*client); });
  }
}

void StreamWriter::begin(Client& client) {
  const auto now = Clock::now();
  // The answer's head, then the body's own header: every stream starts as a WAV file.
  const auto wav = wav_stream_header();
  client.remaining = client.connection.body_length();
  const std::size_t wav_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(wav.size(), client.remaining));
  client.remaining -= wav_bytes;
  client.head = client.connection.head();
  client.head.append(reinterpret_cast<const char*>(wav.data()), wav_bytes);
  client.size = client.head.size();
  client.sent = 0;
  client.writing = true;
  client.write_deadline = now + send_timeout_;
  client.last_gate_check = now;
  epoll_event event{};
  event.events = 0;
  event.data.ptr = &client;
  (void)::epoll_ctl(epoll_, EPOLL_CTL_ADD, client.connection.fd(), &event);
}

void StreamWriter::watch(Client& client, bool out) {
  if (client.watching_out == out) return;
  client.watching_out = out;
  epoll_event event{};
  event.events = out ? static_cast<std::uint32_t>(EPOLLOUT) : 0u;
  event.data.ptr = &client;
  (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, client.connection.fd(), &event);
}

bool StreamWriter::pump(Client& client) {
  for (;;) {
    const auto now = Clock::now();
    // A client that has gone away ends its stream silently (a write would only fail).
    if (client.hung_up && !client.writing) return end(client, 0);
    if (client.writing) {
      const ssize_t n = ::send(client.connection.fd(), client.data() + client.sent, client.size - client.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        client.sent += static_cast<std::size_t>(n);
        if (client.sent < client.size) continue;
        client.writing = false;
        client.chunk.reset();
        client.idle_deadline = now + idle_timeout_;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return end(client, errno);
      // The whole write is due within the send time-out from its start.
      if (now >= client.write_deadline) return end(client, EAGAIN);
      watch(client, true);
      return true;
    }
    watch(client, false);
    if (client.remaining == 0) return end(client, 0);
    // The gate is asked again at most once a second, between chunks.
    if (client.peer && stream_allowed_ && now - client.last_gate_check >= kGateRecheck) {
      client.last_gate_check = now;
      if (!stream_allowed_(*client.peer)) return end(client, 0);
    }
    auto chunk = client.receiver.try_recv();
    if (!chunk) {
      // No audio for the idle time, or the broadcaster dropped us.
      if (client.receiver.is_closed() || now >= client.idle_deadline) return end(client, 0);
      return true;
    }
    if (!*chunk || (*chunk)->empty()) {
      client.idle_deadline = now + idle_timeout_;
      continue;
    }
    // The chunk itself is held, never changed once made; the queue lets go of it.
    client.chunk = std::move(*chunk);
    client.size = static_cast<std::size_t>(std::min<std::uint64_t>(client.chunk->size(), client.remaining));
    client.remaining -= client.size;
    client.sent = 0;
    client.writing = true;
    client.write_deadline = now + send_timeout_;
  }
}

bool StreamWriter::end(Client& client, int error) {
  (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, client.connection.fd(), nullptr);
  // The subscription goes before the client can see the end.
  client.receiver.close();
  if (auto outcome = http::send_outcome(error); !outcome) {
    kLog.debug("stream client ended: {}", Error(fmt::format("stream respond: {}", outcome.error().message())));
  }
  return false;
}

}  // namespace corvane::http_server
