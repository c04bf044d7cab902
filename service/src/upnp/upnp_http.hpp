// The one HTTP client that talks to UPnP renderers, for description GETs (HTTP/1.0), SOAP
// actions and GENA requests (HTTP/1.1): one request-head builder, one response type with
// one status check, one time-out policy, one body decoder. One TCP connection per request,
// "Connection: close".
//
// Everything a renderer sends is bounded: at most `Limits::max_response` bytes, each wait
// at most `io_timeout`, and the whole exchange at most `deadline`, so a slow or endless
// peer holds neither a thread nor memory for long.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/net.hpp"

namespace corvane::upnp_http {

// Every request of the UPnP code carries this user agent.
inline constexpr std::string_view kUserAgent = "corvane/0.1";

// Descriptions, SOAP answers and GENA answers are a few KiB; a Sonos zone-group state of a
// large household stays well below 1 MiB. Anything longer is not a renderer's answer.
inline constexpr std::size_t kMaxResponseBytes = 1048576;

// The time-out policy: the defaults are every SOAP and GENA request's (connect 5 s, each
// send or receive wait 5 s, the whole exchange 15 s); description fetches are shorter.
struct Limits {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds io_timeout{5000};  // each single send or receive wait
  std::chrono::milliseconds deadline{15000};   // the whole exchange, connect included
  std::size_t max_response = kMaxResponseBytes;
  // Put in front of "response exceeds {} bytes" (for example "SOAP {action} ").
  std::string over_cap_prefix;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request head: the request line, each header as "{name}: {value}" in the given order,
// every line ended by CR LF, then the empty line. Callers name every header, so each
// request's bytes are exactly its own.
std::string request_head(std::string_view request_line, const HeaderList& headers);

// One answer of a renderer.
struct Response {
  explicit Response(std::string bytes);
  std::string raw;          // every byte as received
  std::string status_line;  // the first line without its line end, invalid UTF-8 replaced
  // The status line carries " 200 " (renderers' reason phrases vary).
  bool ok() const { return status_line.find(" 200 ") != std::string::npos; }
};

// Fails with "{what} failed: {status line}" unless the answer is a 200.
Result<void> expect_ok(const Response& response, std::string_view what);

// The body of an HTTP response: everything after the first CR LF CR LF, else after the
// first LF LF; nothing when there is neither.
std::optional<std::string_view> response_body(std::string_view response);

// The body with HTTP/1.1 chunked framing removed when it looks chunked (a first line of
// one to eight hexadecimal digits or semicolons ended by CR LF), else an unchanged copy.
// Damaged framing keeps what was decoded before it. Never fails.
std::string decode_body(std::string_view bytes);

// An http(s) URL as the UPnP code uses it.
struct HttpUrl {
  std::string scheme;        // lower case
  std::string host;          // lower case; an IPv6 literal in brackets, as in a Host header
  std::string host_address;  // the host without brackets, for the resolver
  bool ip_literal = false;   // the host is an IPv4 or IPv6 address
  bool explicit_port = false;  // a port other than the scheme's default was written
  std::uint16_t port = 80;     // the written port, else 80 (also for https)
  std::string path;            // as written; may be empty
  std::optional<std::string> query;

  // The scheme, "://", the host and ":" with the port when one was written.
  std::string base() const;
  // "host:port", the port always written (80 included).
  std::string host_port() const;
  // The path ("/" when empty), then "?" and the query when there is one.
  std::string request_target() const;
};

// Parses an absolute URL. An URL without a host gives an empty `host`.
Result<HttpUrl> parse_url(std::string_view text);

// Whether a peer address may be connected to at all: never the unspecified address,
// a multicast group or the IPv4 broadcast address.
bool connectable(const IpAddress& ip);
// Whether an address read from the network may be followed: connectable and not loopback.
bool followable(const IpAddress& ip);

// The addresses of a host (an address literal gives itself), in the resolver's order.
Result<std::vector<IpAddress>> resolve(const std::string& host_address, std::uint16_t port);

// Whether a response is complete by its own framing: its head has ended (at the first
// empty line, CR LF or bare LF) and names a Content-Length whose body has fully arrived.
// Responses without one, or chunked ones, end when the renderer closes. Fed the growing
// response after each read, it looks at each byte of the head once.
class Framing {
 public:
  bool complete(std::string_view bytes_so_far);

 private:
  std::size_t scanned_ = 0;
  std::optional<std::size_t> total_;
  bool unframed_ = false;
};
bool response_complete(std::string_view bytes);

// Connects to `peer`, sends `head` and then `body` (each completely) and reads the
// response until the peer closes or a limit is hit; once the response is complete by its
// framing, a peer that stays silent for 250 ms counts as closed. Fails with
// "{over_cap_prefix}response exceeds {} bytes" beyond `max_response`.
Result<std::string> exchange(const SocketAddress& peer, std::string_view head, std::string_view body,
                             const Limits& limits);

// An exchange with the host of `url`: resolves it, takes the first address ("no addrs for
// {host}:{port}" when there is none) and runs `exchange`.
Result<Response> request(const HttpUrl& url, std::string_view head, std::string_view body, const Limits& limits);

}  // namespace corvane::upnp_http
