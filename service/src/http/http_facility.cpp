#include "http/http_facility.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/error.hpp>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/socket.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"

namespace corvane::http {
using Clock = std::chrono::steady_clock;

namespace {

const log::Target kLog{"corvane::http"};

// Our default Server header; the stream answer names the same component.
constexpr std::string_view kServerHeader = "corvane http";

// After an error answer the rest of the request is read and dropped for at most this long,
// so that closing does not reset the connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(1);


// A client that has gone away ends an answer normally.
bool is_client_gone(int error) {
  return error == EPIPE || error == ECONNABORTED || error == ECONNREFUSED || error == ECONNRESET;
}

// An accepted client's address. The listener takes IPv4 clients on an IPv6 wildcard; they
// are IPv4 clients.
std::optional<SocketAddress> client_address(const sockaddr_storage& storage, socklen_t length) {
  auto address = from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
  if (address) address->ip = canonical_ip(address->ip);
  return address;
}

// A socket read through poll() with a deadline: the head's until the head is in, then the
// whole request's.
class DeadlineReader : public ByteSource {
 public:
  DeadlineReader(int fd, Clock::time_point head_deadline, Clock::time_point deadline)
      : fd_(fd), deadline_(std::min(head_deadline, deadline)), body_deadline_(deadline) {}
  void head_done() override { deadline_ = body_deadline_; }
  std::size_t read_some(std::span<char> buffer, boost::system::error_code& ec) override {
    ec = {};
    for (;;) {
      const auto remaining = deadline_ - Clock::now();
      if (remaining <= Clock::duration::zero()) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
      pollfd entry{fd_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, poll_ms(remaining));
      if (ready < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (ready <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
  }

 private:
  int fd_;
  Clock::time_point deadline_;
  Clock::time_point body_deadline_;
};

}  // namespace

int poll_ms(Clock::duration remaining) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60'000));
}

// ---- responses ----

HttpResponse HttpResponse::text(unsigned status, std::string body) {
  HttpResponse response(status);
  response.headers_.emplace_back("Content-Type", kPlainTextType);
  response.body_ = std::move(body);
  return response;
}

HttpResponse HttpResponse::bytes(unsigned status, std::string body) {
  HttpResponse response(status);
  response.body_ = std::move(body);
  return response;
}

HttpResponse HttpResponse::empty(unsigned status) { return HttpResponse(status); }

HttpResponse HttpResponse::streamed(unsigned status, std::unique_ptr<BodyReader> reader,
                                    std::uint64_t declared_length) {
  HttpResponse response(status);
  response.reader_ = std::move(reader);
  response.declared_length_ = declared_length;
  return response;
}

bool HttpResponse::add_header(std::string_view name, std::string_view value) {
  if (!valid_header(name, value)) return false;
  if (ascii_iequals(name, "Content-Type") || ascii_iequals(name, "Server")) {
    for (auto& [existing, existing_value] : headers_) {
      if (ascii_iequals(existing, name)) {
        existing_value = value;
        return true;
      }
    }
  }
  headers_.emplace_back(name, value);
  return true;
}

// ---- connections ----

namespace detail {

// The open connections, in all and by peer address.
struct ConnectionCounts {
  std::mutex mutex;
  std::size_t open = 0;
  std::map<IpAddress, std::size_t> by_peer;

  // Counts a new connection unless either limit is reached.
  bool admit(const IpAddress& peer, const HttpLimits& limits) {
    std::lock_guard lock(mutex);
    std::size_t& of_peer = by_peer[peer];
    if (open >= limits.max_connections || of_peer >= limits.max_connections_per_peer) {
      if (of_peer == 0) by_peer.erase(peer);
      return false;
    }
    ++open;
    ++of_peer;
    return true;
  }
  void release(const IpAddress& peer) {
    std::lock_guard lock(mutex);
    --open;
    if (auto it = by_peer.find(peer); it != by_peer.end() && --it->second == 0) by_peer.erase(it);
  }
};

// One accepted socket. Read only by its reader thread; written by that thread, or by the
// thread that took the answer over, never by both. Closed when the last holder lets go.
struct Connection {
  int fd;
  SocketAddress peer;
  std::chrono::milliseconds send_timeout;
  std::size_t streamed_send_buffer;
  std::shared_ptr<ConnectionCounts> counts;

  Connection(int socket, SocketAddress address, const HttpLimits& limits, std::shared_ptr<ConnectionCounts> open)
      : fd(socket),
        peer(address),
        send_timeout(limits.send_timeout),
        streamed_send_buffer(limits.streamed_send_buffer),
        counts(std::move(open)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    ::close(fd);
    counts->release(peer.ip);
  }

  // Sends every byte within the send time-out, counted for the whole write (a client that
  // takes a few bytes now and then does not restart it); the errno of the failure
  // (EAGAIN when the time ran out), or 0.
  int send_all(std::string_view bytes) const {
    const auto deadline = Clock::now() + send_timeout;
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      const auto remaining = deadline - Clock::now();
      if (remaining <= Clock::duration::zero()) return EAGAIN;
      pollfd entry{fd, POLLOUT, 0};
      const int ready = ::poll(&entry, 1, poll_ms(remaining));
      if (ready < 0 && errno != EINTR) return errno;
      // No room came in time. (A send tried now might still slip a few bytes into the
      // buffer, which is not the client reading.)
      if (ready == 0 && Clock::now() >= deadline) return EAGAIN;
    }
    return 0;
  }

  // A streamed answer's socket holds under a second of audio, so that a client that stops
  // reading meets the send time-out soon.
  void use_streamed_send_buffer() const {
    const int send_buffer = static_cast<int>(std::min<std::size_t>(streamed_send_buffer, INT_MAX / 2));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  }

  // Closes our side after an error answer and drops what the client still sends for a
  // short while, so that the answer is not lost to a reset.
  void linger_close() const {
    ::shutdown(fd, SHUT_WR);
    const auto deadline = Clock::now() + kLingerTime;
    std::array<char, 4096> sink;
    for (;;) {
      const auto remaining = deadline - Clock::now();
      if (remaining <= Clock::duration::zero()) return;
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, poll_ms(remaining)) <= 0) return;
      if (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) <= 0) return;
    }
  }
};

// The hand-over of one request's answer between the request's owner and the reader thread.
struct Exchange {
  enum class State { Pending, Buffered, TakenOver, Dropped };
  std::mutex mutex;
  std::condition_variable changed;
  State state = State::Pending;
  std::string bytes;
  bool close = false;

  // False when the request was answered already.
  bool finish(State next, std::string answer = {}, bool close_after = true) {
    {
      std::lock_guard lock(mutex);
      if (state != State::Pending) return false;
      state = next;
      bytes = std::move(answer);
      close = close_after;
    }
    changed.notify_all();
    return true;
  }
  State wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return state != State::Pending; });
    return state;
  }
};

}  // namespace detail

using detail::Connection;
using detail::Exchange;

HttpRequest::HttpRequest(HttpRequest&&) noexcept = default;
// The request overwritten is dropped as its destructor would drop it: unanswered, its
// connection closes instead of waiting for an answer that can no longer come.
HttpRequest& HttpRequest::operator=(HttpRequest&& other) noexcept {
  if (this == &other) return *this;
  if (exchange_) exchange_->finish(Exchange::State::Dropped);
  parsed_ = std::move(other.parsed_);
  remote_ = std::move(other.remote_);
  connection_ = std::move(other.connection_);
  exchange_ = std::move(other.exchange_);
  return *this;
}

HttpRequest::~HttpRequest() {
  if (exchange_) exchange_->finish(Exchange::State::Dropped);
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : parsed_.headers) {
    if (ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

Result<std::string> HttpRequest::body_text() const {
  if (!is_valid_utf8(parsed_.body)) return fail("stream did not contain valid UTF-8");
  return parsed_.body;
}

Result<void> HttpRequest::respond(HttpResponse response) {
  if (!exchange_) return {};
  const bool head = parsed_.verb == boost::beast::http::verb::head;
  if (!response.reader_) {
    std::string bytes =
        serialize_head(response.status_, response.headers_, response.body_.size(), kServerHeader, response.close_);
    if (!head) bytes += response.body_;
    exchange_->finish(Exchange::State::Buffered, std::move(bytes), response.close_ || !parsed_.keep_alive);
    return {};
  }
  if (!exchange_->finish(Exchange::State::TakenOver)) return {};
  // From here this thread alone writes to the socket; it closes when the request goes.
  const Connection& connection = *connection_;
  connection.use_streamed_send_buffer();
  int error = connection.send_all(
      serialize_head(response.status_, response.headers_, response.declared_length_, kServerHeader));
  std::array<std::uint8_t, 16 * 1024> buffer;
  std::uint64_t remaining = head ? 0 : response.declared_length_;
  while (error == 0 && remaining > 0) {
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining));
    const std::size_t n = std::min(response.reader_->read(std::span(buffer.data(), room)), room);
    if (n == 0) break;
    error = connection.send_all(std::string_view(reinterpret_cast<const char*>(buffer.data()), n));
    remaining -= n;
  }
  // The body (a stream's subscription) goes before the client can see the end.
  response.reader_.reset();
  ::shutdown(connection.fd, SHUT_RDWR);
  return send_outcome(error);
}

std::optional<TakenConnection> HttpRequest::take_over(const HttpResponse& response) {
  if (!exchange_ || !exchange_->finish(Exchange::State::TakenOver)) return std::nullopt;
  connection_->use_streamed_send_buffer();
  const bool head = parsed_.verb == boost::beast::http::verb::head;
  return TakenConnection(connection_,
                         serialize_head(response.status_, response.headers_, response.declared_length_, kServerHeader),
                         head ? 0 : response.declared_length_);
}

TakenConnection::~TakenConnection() {
  if (connection_) ::shutdown(connection_->fd, SHUT_RDWR);
}

int TakenConnection::fd() const { return connection_->fd; }

Result<void> send_outcome(int error) {
  if (error == 0 || is_client_gone(error)) return {};
  if (error == EAGAIN || error == EWOULDBLOCK) return fail("send timed out");
  return std::unexpected(errno_error("send", error));
}

// ---- the server ----

struct HttpServer::State {
  int listener = -1;
  SocketAddress local;
  HttpLimits limits;
  Sender<HttpRequest> queue_in;
  Receiver<HttpRequest> queue_out;
  std::shared_ptr<detail::ConnectionCounts> connections = std::make_shared<detail::ConnectionCounts>();

  explicit State(std::pair<Sender<HttpRequest>, Receiver<HttpRequest>> queue)
      : queue_in(std::move(queue.first)), queue_out(std::move(queue.second)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (listener >= 0) ::close(listener);
  }
};

namespace {

// Answers a request the facility refuses by itself and closes the connection.
void refuse(const Connection& connection, const Refusal& refusal) {
  std::string bytes =
      serialize_head(refusal.status, {{"Content-Type", std::string(kPlainTextType)}}, refusal.text.size(),
                     kServerHeader, true);
  bytes += refusal.text;
  if (connection.send_all(bytes) == 0) connection.linger_close();
}

}  // namespace

// The reader thread of one connection: a request, its answer, the next request.
struct detail::ConnectionLoop {
  static void run(std::shared_ptr<Connection> connection, HttpLimits limits, Sender<HttpRequest> queue) {
    RequestReader reader(limits);
    for (;;) {
      const auto start = Clock::now();
      DeadlineReader source(connection->fd, start + limits.head_timeout, start + limits.read_timeout);
      ReadResult read = reader.next(source, [&] { return connection->send_all("HTTP/1.1 100 Continue\r\n\r\n") == 0; });
      if (const auto* refusal = std::get_if<Refusal>(&read)) {
        kLog.debug("refusing a request from {}: {} {}", connection->peer.to_string(), refusal->status, refusal->text);
        return refuse(*connection, *refusal);
      }
      if (const auto* end = std::get_if<ReadEnd>(&read)) {
        if (!end->reason.empty()) kLog.debug("closing connection from {}: {}", connection->peer.to_string(), end->reason);
        return;
      }
      HttpRequest request;
      request.parsed_ = std::move(std::get<ParsedRequest>(read));
      request.remote_ = connection->peer;
      request.connection_ = connection;
      auto exchange = std::make_shared<Exchange>();
      request.exchange_ = exchange;
      if (!queue.send(std::move(request))) return;
      switch (exchange->wait()) {
        case Exchange::State::Buffered:
          if (connection->send_all(exchange->bytes) != 0 || exchange->close) return;
          break;
        case Exchange::State::TakenOver:
        case Exchange::State::Dropped:
        case Exchange::State::Pending:
          return;
      }
    }
  }
};

namespace {

void accept_loop(std::shared_ptr<HttpServer::State> state) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(state->listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM || error == ENETDOWN ||
          error == EHOSTUNREACH || error == ENETUNREACH || error == ENOPROTOOPT || error == EHOSTDOWN) {
        continue;
      }
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      kLog.debug("accept failed: {}", std::strerror(error));
      break;
    }
    const auto address = client_address(peer, length);
    if (!address || !state->connections->admit(address->ip, state->limits)) {
      ::close(fd);
      continue;
    }
    // Answers and stream chunks are written whole; each should leave at once.
    set_no_delay(fd);
    auto connection = std::make_shared<Connection>(fd, *address, state->limits, state->connections);
    // A connection without a thread is closed when `connection` goes.
    (void)spawn_detached("corvane-http-conn",
                         [connection, limits = state->limits, queue = state->queue_in]() mutable {
                           detail::ConnectionLoop::run(std::move(connection), limits, std::move(queue));
                         });
  }
  state->queue_in.close();
}

}  // namespace

Result<std::shared_ptr<HttpServer>> HttpServer::bind(const SocketAddress& address, HttpLimits limits) {
  auto failed = [&](Error cause) {
    return std::unexpected(Error(fmt::format("http bind {} failed: {}", address.to_string(), cause.message())));
  };
  const int family = address.ip.is_v4() ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno_error("socket"));
  const int one = 1;
  const int zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  const Sockaddr target = to_sockaddr(address);
  if (::bind(fd, target.get(), target.length) != 0 || ::listen(fd, 128) != 0) {
    const int error = errno;
    ::close(fd);
    return failed(Error(std::strerror(error)));
  }

  auto state = std::make_shared<State>(make_channel<HttpRequest>(limits.max_connections + 1));
  state->listener = fd;  // closed with the state
  state->local = local_address_of(fd).value_or(address);
  state->local.ip = canonical_ip(state->local.ip);
  state->limits = limits;
  if (auto spawned = spawn_detached("corvane-http-accept", [state] { accept_loop(state); }); !spawned) {
    return failed(std::move(spawned.error()));
  }
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::~HttpServer() { stop(); }

// Wakes the accept thread, which then closes the queue.
void HttpServer::stop() { ::shutdown(state_->listener, SHUT_RDWR); }

SocketAddress HttpServer::local_address() const { return state_->local; }

Result<HttpRequest> HttpServer::next_request() {
  auto request = state_->queue_out.recv();
  if (!request) return fail("the listener has stopped");
  return std::move(*request);
}

}  // namespace corvane::http
