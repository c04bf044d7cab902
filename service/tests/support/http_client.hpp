// A raw HTTP client over loopback for tests of the server: exact request bytes out, the
// whole answer back with its status line, headers in wire order and body bytes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::test {

struct RawResponse {
  int status = 0;  // 0 when nothing parseable came back
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;

  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

// Parses status line and headers; the body is everything after the blank line.
RawResponse parse_response(std::string raw);

// "METHOD target HTTP/1.1" with Host 127.0.0.1:{port}, Connection: close, the extra header
// lines, Content-Length when there is a body (or the method is POST), then the body.
std::string make_request(std::string_view method, std::string_view target, std::uint16_t port,
                         std::string_view body = {}, const std::vector<std::string>& extra_headers = {});

// A connected TCP socket to 127.0.0.1:port, closed when it goes.
class Connection {
 public:
  explicit Connection(std::uint16_t port, int receive_buffer = 0);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

  void send(std::string_view bytes) const;
  // Whatever arrives within the time-out; empty on time-out or at the end of the stream.
  std::string receive_some(std::chrono::milliseconds timeout) const;
  // Reads until `count` bytes have come, the stream ends or the time-out passes.
  std::string receive_exactly(std::size_t count, std::chrono::milliseconds timeout) const;
  // Reads up to the end of the head ("\r\n\r\n"); returns the head and leaves the rest in
  // `rest`.
  std::string receive_head(std::string& rest, std::chrono::milliseconds timeout) const;
  // Everything until the peer closes (or the time-out passes).
  std::string receive_all(std::chrono::milliseconds timeout) const;
  // True when the peer closed the connection within the time-out (data before it is dropped).
  bool closed_within(std::chrono::milliseconds timeout) const;
  int fd() const { return fd_; }

 private:
  ssize_t read_once(std::string& out, std::size_t limit, std::chrono::steady_clock::time_point deadline) const;
  int fd_ = -1;
};

// Sends the request on a new connection and reads the answer until the server closes.
RawResponse round_trip(std::uint16_t port, std::string_view request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace corvane::test
