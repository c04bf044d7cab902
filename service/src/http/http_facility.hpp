// A small HTTP/1.1 server on Boost.Beast's parser and serializer.
//
// One thread accepts connections; each connection has a reader thread that reads one whole
// request (head and body, bounded in size and time) and queues it; the program takes the
// queued requests one after another with `HttpServer::next_request`, in arrival order, and
// answers each with `HttpRequest::respond`. A buffered answer is written by the
// connection's own thread, so a client that does not read never stalls the caller; an
// answer with a body reader is written on the caller's thread, and a connection taken over
// (`HttpRequest::take_over`) by whoever took it (the stream writer's event loop).
//
// The facility owns the framing: it adds Date and Content-Length, keeps the caller's
// Server header in place of its own default, never transmits a Connection header of the
// caller's, and leaves the body out of HEAD answers. A client that went away is not an
// error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "base/error.hpp"
#include "base/net.hpp"
#include "http/http_wire.hpp"

namespace corvane::http {

// The body of an answer that is produced while it is sent: `read` fills the buffer and
// returns the count, 0 meaning the end of the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual std::size_t read(std::span<std::uint8_t> buffer) = 0;
};

inline constexpr std::string_view kPlainTextType = "text/plain; charset=UTF-8";

class HttpResponse {
 public:
  // A text body with Content-Type "text/plain; charset=UTF-8".
  static HttpResponse text(unsigned status, std::string body);
  static HttpResponse bytes(unsigned status, std::string body);
  static HttpResponse empty(unsigned status);
  // A body read while sending, with the length announced in Content-Length; the answer
  // ends after that many bytes or when the reader returns 0, and the connection closes.
  static HttpResponse streamed(unsigned status, std::unique_ptr<BodyReader> reader, std::uint64_t declared_length);

  // Adds a header (an added Content-Type or Server replaces the earlier one). False, and
  // nothing added, when the name is not a header token or the value holds bytes other
  // than visible ASCII, blank and tab.
  bool add_header(std::string_view name, std::string_view value);

  // The connection closes after this answer even when the request asked to keep it: a
  // refused client is not left holding a connection (and a server thread) it cannot use.
  HttpResponse close_connection() && {
    close_ = true;
    return std::move(*this);
  }

  unsigned status() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::string& body() const { return body_; }

 private:
  friend class HttpRequest;
  explicit HttpResponse(unsigned status) : status_(status) {}
  unsigned status_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::unique_ptr<BodyReader> reader_;
  std::uint64_t declared_length_ = 0;
  bool close_ = false;
};

namespace detail {
struct Connection;
struct ConnectionLoop;
struct Exchange;
}  // namespace detail

// A connection taken over for an answer written elsewhere, without blocking (the stream
// writer's event loop): its head to send first, then at most `body_length` body bytes.
// Going shuts the connection down; the socket closes when its last holder lets go.
class TakenConnection {
 public:
  TakenConnection(TakenConnection&& other) noexcept = default;
  TakenConnection& operator=(TakenConnection&&) = delete;
  TakenConnection(const TakenConnection&) = delete;
  TakenConnection& operator=(const TakenConnection&) = delete;
  ~TakenConnection();

  int fd() const;
  const std::string& head() const { return head_; }
  std::uint64_t body_length() const { return body_length_; }

 private:
  friend class HttpRequest;
  TakenConnection(std::shared_ptr<detail::Connection> connection, std::string head, std::uint64_t body_length)
      : connection_(std::move(connection)), head_(std::move(head)), body_length_(body_length) {}
  std::shared_ptr<detail::Connection> connection_;
  std::string head_;
  std::uint64_t body_length_ = 0;
};

// The outcome of a write that ended with `error` (an errno, 0 for none): a client that has
// gone away is success, EAGAIN "send timed out", any other the errno's text.
Result<void> send_outcome(int error);

// The time left to a deadline as a poll() time-out in milliseconds: rounded up, none below
// zero, at most a minute (the caller looks at its deadline again after each wait).
int poll_ms(std::chrono::steady_clock::duration remaining);

class HttpRequest {
 public:
  HttpRequest(HttpRequest&&) noexcept;
  HttpRequest& operator=(HttpRequest&&) noexcept;
  // A request dropped without an answer closes its connection.
  ~HttpRequest();

  // The method as the facility recognises it (unknown for any other text) and as received.
  boost::beast::http::verb verb() const { return parsed_.verb; }
  const std::string& method() const { return parsed_.method; }
  // The request target exactly as received: path and query string.
  const std::string& target() const { return parsed_.target; }
  std::optional<SocketAddress> remote() const { return remote_; }
  // The first header of that name (any letter case), or none.
  std::optional<std::string_view> header(std::string_view name) const;
  // The body bytes as received.
  const std::string& body() const { return parsed_.body; }
  // The body as UTF-8 text; fails with "stream did not contain valid UTF-8".
  Result<std::string> body_text() const;

  // Writes the answer, without the body for a HEAD request. A buffered answer is handed to
  // the connection's thread and this returns at once; an answer with a body reader is
  // written here until the body ends. A client that has gone away ("broken pipe",
  // "connection reset", ...) counts as success; any other failure is returned. A request
  // is answered at most once; later calls do nothing.
  Result<void> respond(HttpResponse response);

  // Answers with `response`'s status, headers and declared length on a connection that is
  // handed over (the streamed send buffer set); none when the request was answered already.
  std::optional<TakenConnection> take_over(const HttpResponse& response);

 private:
  friend struct detail::ConnectionLoop;
  HttpRequest() = default;

  ParsedRequest parsed_;
  std::optional<SocketAddress> remote_;
  std::shared_ptr<detail::Connection> connection_;
  std::shared_ptr<detail::Exchange> exchange_;
};

class HttpServer {
 public:
  // Listens on `address` (SO_REUSEADDR; IPV6_V6ONLY off, so that an IPv6 wildcard also
  // takes IPv4 clients) and starts the accept thread. The error reads
  // "http bind {address} failed: {cause}".
  static Result<std::shared_ptr<HttpServer>> bind(const SocketAddress& address, HttpLimits limits = {});
  ~HttpServer();

  // The address the listener actually got (its port when 0 was asked for).
  SocketAddress local_address() const;

  // Blocks for the next request; fails only when the listener is broken (or stopped).
  Result<HttpRequest> next_request();

  // Stops accepting: the accept thread ends and closes the queue, so next_request fails
  // once the requests already queued are taken. The program never stops its server; tests
  // do (and dropping a server does).
  void stop();

  struct State;

 private:
  explicit HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvane::http
