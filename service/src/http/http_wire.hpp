// The HTTP/1.1 wire format of the server, on bytes rather than sockets: reading one request
// with Beast's parser from any byte source (bounded by `HttpLimits`), and writing an
// answer's status line and headers with Beast's serializer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>

namespace corvane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Bounds on what a client can make the server hold. The defaults keep a slow or huge
// request from stalling the request loop or exhausting memory.
struct HttpLimits {
  // A request body beyond this is answered 413 and the connection closed. GENA
  // notifications and the JSON API need a few KiB at most.
  std::size_t max_body_bytes = 1024 * 1024;
  // Request line and headers together; beyond this 431.
  std::size_t max_header_bytes = 16 * 1024;
  // The request line and headers must arrive within this; an idle keep-alive connection
  // waits this long for its next request. Shorter than the whole request's time, so that
  // idle connections are let go soon. Past it the connection is closed.
  std::chrono::milliseconds head_timeout{5'000};
  // A whole request (head and body) must arrive within this.
  std::chrono::milliseconds read_timeout{10'000};
  // Each write (one answer, or one stream chunk) must be taken by the client within this,
  // however it trickles; past it the connection gives up.
  std::chrono::milliseconds send_timeout{30'000};
  // The socket send buffer of an answer with a body reader (a stream; the kernel doubles
  // it). Left to itself the kernel grows it to megabytes, which a client that stops
  // reading takes half a minute of audio to fill before a send even waits; 128 KiB is
  // under a second of audio.
  std::size_t streamed_send_buffer = 128 * 1024;
  // Open connections; each holds one reader thread. Beyond it a new connection is closed
  // at once.
  std::size_t max_connections = 256;
  // Open connections from one address, so that one host on the network cannot take every
  // connection (and with them the renderer's own stream fetch).
  std::size_t max_connections_per_peer = 16;
};

// One request as read.
struct ParsedRequest {
  boost::beast::http::verb verb = boost::beast::http::verb::unknown;  // unknown for any other method
  std::string method;                                                 // as received
  std::string target;                                                 // as received
  Headers headers;                                                    // in the order received
  std::string body;
  bool keep_alive = false;  // HTTP/1.1 without "Connection: close"
};

// A request the facility answers by itself before closing: 400, 413 or 431.
struct Refusal {
  unsigned status;
  std::string text;
};

// The connection ends without a request: the client left (no reason), took too long or
// broke off mid-request.
struct ReadEnd {
  std::string reason;
};

using ReadResult = std::variant<ParsedRequest, Refusal, ReadEnd>;

// Where request bytes come from: up to `buffer.size()` bytes, or an error
// (boost::asio::error::eof at the end, timed_out past a deadline).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read_some(std::span<char> buffer, boost::system::error_code& ec) = 0;
  // The request's head has been read; what follows is its body.
  virtual void head_done() {}
};

// The bytes of a string, at most `max_read` per read, then the end of the stream.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view bytes, std::size_t max_read = SIZE_MAX) : bytes_(bytes), max_read_(max_read) {}
  std::size_t read_some(std::span<char> buffer, boost::system::error_code& ec) override;

 private:
  std::string_view bytes_;
  std::size_t max_read_;
};

// Reads requests one after another from one connection; bytes that came after a request
// wait in the reader for the next one.
class RequestReader {
 public:
  explicit RequestReader(HttpLimits limits) : limits_(limits) {}
  // `send_continue` is called when a client waits for "100 Continue" before its body; it
  // returns false when that could not be sent.
  ReadResult next(ByteSource& source, const std::function<bool()>& send_continue);

 private:
  HttpLimits limits_;
  boost::beast::flat_buffer buffer_;
};

// Every request in `bytes`, as though a client sent exactly these and then closed; the
// last entry is the refusal or end that stopped the reading.
std::vector<ReadResult> parse_requests(std::string_view bytes, const HttpLimits& limits = {});

// "HTTP/1.1 {status} {reason}", Date, Server (`server_default` unless the headers carry
// one), the headers in order without Date, Connection, Content-Length and
// Transfer-Encoding, then Content-Length and, when asked, "Connection: close".
std::string serialize_head(unsigned status, const Headers& headers, std::uint64_t content_length,
                           std::string_view server_default, bool connection_close = false);

// A header the wire can carry: the name a token, the value visible ASCII, blank and tab.
bool valid_header(std::string_view name, std::string_view value);

// An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point when);

}  // namespace corvane::http
