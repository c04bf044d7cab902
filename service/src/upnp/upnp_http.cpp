/*
 * Runs single HTTP exchanges over poll-driven sockets and takes the raw answers apart. A caller
 * parses a URL with parse_url and passes it to request, which resolves the host and hands the
 * first address to exchange. There, connecting, sending and reading all wait through wait_for,
 * which measures each wait against one absolute deadline, while Framing tells the read loop when
 * the answer has fully arrived. The answer then goes through response_body and decode_body in that
 * order, since decode_body expects the head to be cut off already. Failures come back as Result
 * values with the peer or host in most messages.
 */
#include "upnp/upnp_http.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <boost/url/parse.hpp>

#include "base/socket.hpp"
#include "base/text.hpp"

namespace corvane::upnp_http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kLingerAfterComplete{250};

// A chunk size: hexadecimal, one leading "+" allowed, fitting 64 bits.
std::optional<std::uint64_t> parse_chunk_size(std::string_view text) {
  // After the optional "+" at least one digit must remain, so both an empty text and a lone "+"
  // are rejected. "1a" gives 1 * 16 + 10 = 26.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_hex_digit(c)) return std::nullopt;
    // Setting bit 0x20 turns an upper-case letter into its lower-case form, so "A" and "a" both
    // give 10. Digits sort before the letters in ASCII, which is why one comparison with '9'
    // separates the two cases.
    const std::uint64_t digit = c <= '9' ? static_cast<std::uint64_t>(c - '0')
                                         : static_cast<std::uint64_t>((c | 0x20) - 'a' + 10);
    // The shift would push out any of the top four bits, so they must still be clear. Sixteen "f"
    // digits fit; a seventeenth is refused, while leading zeros never are.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

// Judges by the body alone, because decode_body gets no headers. A body that begins with "<?xml"
// fails at the "<" and is kept as it is, while "1f4" followed by CR LF passes.
bool looks_chunked(std::string_view bytes) {
  const std::size_t first = bytes.find("\r\n");
  if (first == std::string_view::npos || first < 1 || first > 8) return false;
  for (char c : bytes.substr(0, first)) {
    if (!is_hex_digit(c) && c != ';') return false;
  }
  return true;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so the end pointer must be
  // compared too: "80a" would otherwise pass as 80. The range check has to come before the
  // narrowing, or 65616 would become 80.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string describe(const SocketAddress& peer) { return peer.to_string(); }

// Waits for `events` on the socket for at most min(io_timeout, time left). Fails with the
// time-out that ran out first.
Result<void> wait_for(int fd, short events, const Limits& limits, Clock::time_point deadline,
                      std::chrono::milliseconds step, std::string_view doing, const SocketAddress& peer) {
  for (;;) {
    // Recomputed on each round, so an interrupted poll restarts the step but never extends the
    // deadline. A deadline already passed gives a wait of 0, which still polls once and notices a
    // socket that is ready.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const auto wait = std::max(std::chrono::milliseconds(0), std::min(step, left));
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    // Errors and hang-ups also count as ready here; the caller's next send, recv or SO_ERROR query
    // reports them.
    if (n > 0) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error("poll"));
    // The wait was the smaller of the two, so this tells which one expired. With a step of 5000 ms
    // and 3000 ms left, the deadline is reported; with 9000 ms left, the step is.
    if (left <= step) {
      return fail("no complete response from {} within {}", describe(peer),
                  debug_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(limits.deadline)));
    }
    return fail("{} {} timed out after {}", doing, describe(peer),
                debug_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(step)));
  }
}

Result<void> send_all(int fd, std::string_view data, const Limits& limits, Clock::time_point deadline,
                      const SocketAddress& peer) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a connection closed by the peer show up as an EPIPE error instead of a
    // SIGPIPE, which by default ends the process. A partial send is normal, so the loop goes on
    // with the rest.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return fail("sending to {}: nothing was accepted", describe(peer));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_error("send"));
    if (auto ready = wait_for(fd, POLLOUT, limits, deadline, limits.io_timeout, "sending to", peer); !ready) {
      return ready;
    }
  }
  return {};
}

}  // namespace

std::string HttpUrl::base() const {
  return explicit_port ? fmt::format("{}://{}:{}", scheme, host, port) : fmt::format("{}://{}", scheme, host);
}

std::string HttpUrl::host_port() const { return fmt::format("{}:{}", host, port); }

std::string HttpUrl::request_target() const {
  // A query that is present but empty still adds its "?", so the target keeps the form in which
  // the URL was written.
  std::string target = path.empty() ? "/" : path;
  if (query) target += "?" + *query;
  return target;
}

Result<HttpUrl> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail("{}", parsed.error().message());
  const auto& url = *parsed;
  HttpUrl out;
  out.scheme = ascii_lower(url.scheme());
  // The host as written, never percent-decoded: a decoded host could carry line breaks
  // into a Host header.
  out.host = ascii_lower(url.encoded_host());
  out.host_address = ascii_lower(url.encoded_host_address());
  out.ip_literal = url.host_type() == boost::urls::host_type::ipv4 || url.host_type() == boost::urls::host_type::ipv6;
  if (url.has_port() && !url.port().empty()) {
    const auto port = parse_port(url.port());
    if (!port) return fail("invalid port number");
    out.port = *port;
    const std::uint16_t default_port = out.scheme == "https" ? 443 : out.scheme == "http" ? 80 : 0;
    out.explicit_port = out.port != default_port;
  }
  out.path = url.encoded_path();
  if (url.has_query()) out.query = std::string(url.encoded_query());
  return out;
}

bool connectable(const IpAddress& ip) {
  if (ip.is_unspecified() || ip.is_multicast()) return false;
  if (ip.is_v4() && ip.to_v4() == Ipv4Address::broadcast()) return false;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return connectable(ip.to_v6().to_v4());
  return true;
}

bool followable(const IpAddress& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return followable(ip.to_v6().to_v4());
  return connectable(ip) && !ip.is_loopback();
}

Result<std::vector<IpAddress>> resolve(const std::string& host_address, std::uint16_t port) {
  boost::system::error_code ec;
  const IpAddress literal = boost::asio::ip::make_address(host_address, ec);
  if (!ec) return std::vector<IpAddress>{literal};

  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host_address.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return fail("resolving {}: {}", sanitize_for_log(host_address), ::gai_strerror(rc));
  }
  std::vector<IpAddress> out;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      Ipv4Address::bytes_type bytes;
      // sin_addr is already in network byte order, which is the order the address bytes are taken
      // in, so no swap is needed. Entries of other families are skipped, so the result can be
      // empty.
      std::memcpy(bytes.data(), &sin->sin_addr, bytes.size());
      out.emplace_back(Ipv4Address(bytes));
    } else if (entry->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      Ipv6Address::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      // A link-local IPv6 address is ambiguous without its interface, so the scope id is carried
      // along.
      out.emplace_back(Ipv6Address(bytes, sin6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  return out;
}

bool Framing::complete(std::string_view bytes) {
  // Both verdicts are kept between calls, so the head is parsed only once. An instance therefore
  // serves one response, always passed from its first byte, because total_ counts from there.
  if (unframed_) return false;
  if (total_) return bytes.size() >= *total_;
  // The head ends at the first empty line, whether its lines end in CR LF or a bare LF.
  std::size_t from = scanned_ >= 2 ? scanned_ - 2 : 0;
  std::size_t body = std::string_view::npos;
  for (std::size_t at = bytes.find('\n', from); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
    if (at + 1 < bytes.size() && bytes[at + 1] == '\n') {
      body = at + 2;
      break;
    }
    if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') {
      body = at + 3;
      break;
    }
  }
  // The next call steps back two bytes because an empty line may be split between reads. If 40
  // bytes ended in LF CR and the final LF arrives at index 40, the search restarts at 38, finds
  // the LF there and puts the body at 41.
  scanned_ = bytes.size();
  if (body == std::string_view::npos) return false;

  std::string_view head = bytes.substr(0, body);
  std::optional<std::size_t> length;
  while (!head.empty()) {
    const std::size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = ascii_lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // A chunked body has no length up front; it ends when the renderer closes.
    if (name == "transfer-encoding") unframed_ = true;
    if (name == "content-length" && !unframed_) {
      std::size_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // An empty, signed, overflowing or otherwise malformed length makes the response unframed,
      // as do two lengths that differ. A repeated equal length is accepted.
      if (ec != std::errc() || end != value.data() + value.size() || (length && *length != n)) {
        unframed_ = true;
      } else {
        length = n;
      }
    }
  }
  // Tested after all headers, so a Transfer-Encoding that follows a Content-Length still overrides
  // it. Setting unframed_ makes later calls return at once.
  if (unframed_ || !length) {
    unframed_ = true;
    return false;
  }
  // A head of 120 bytes, empty line included, with a length of 30 is complete at 150 bytes;
  // surplus bytes do not change that.
  total_ = body + *length;
  return bytes.size() >= *total_;
}

bool response_complete(std::string_view bytes) { return Framing().complete(bytes); }

Result<std::string> exchange(const SocketAddress& peer, std::string_view head, std::string_view body,
                             const Limits& limits) {
  if (!connectable(peer.ip)) return fail("refusing to connect to {}", describe(peer));
  // One fixed point in time covers connecting, sending and reading. Name resolution in request has
  // already finished by then.
  const auto deadline = Clock::now() + limits.deadline;

  auto created = tcp_socket_for(peer.ip);
  if (!created) return std::unexpected(std::move(created.error()));
  UniqueFd socket = std::move(*created);

  const Sockaddr address = to_sockaddr(peer);
  if (::connect(socket.get(), address.get(), address.length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(errno_error(fmt::format("connecting to {}", describe(peer))));
    if (auto ready = wait_for(socket.get(), POLLOUT, limits, deadline, limits.connect_timeout, "connecting to", peer);
        !ready) {
      return std::unexpected(std::move(ready.error()));
    }
    // A writable socket only means that the connection attempt has ended; SO_ERROR tells whether
    // it succeeded.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return std::unexpected(errno_error(fmt::format("connecting to {}", describe(peer)), error));
  }

  if (auto sent = send_all(socket.get(), head, limits, deadline, peer); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  if (auto sent = send_all(socket.get(), body, limits, deadline, peer); !sent) {
    return std::unexpected(std::move(sent.error()));
  }

  std::string response;
  std::size_t filled = 0;
  Framing framing;
  bool complete = false;
  for (;;) {
    // Read at most one byte past the cap, so that "exactly the cap" and "over it" differ.
    if (response.size() - filled < 4096) {
      response.resize(std::min(limits.max_response + 1, std::max<std::size_t>(filled + 4096, response.size() * 2)));
    }
    // The buffer is larger than the data while reading, so filled, not response.size(), counts the
    // bytes received. After a first read of 1460 bytes into 4096, 2636 are free and the buffer
    // doubles to 8192.
    const std::size_t room = response.size() - filled;
    if (room == 0) break;
    const ssize_t n = ::recv(socket.get(), response.data() + filled, room, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      if (filled > limits.max_response) break;
      if (!complete) complete = framing.complete(std::string_view(response.data(), filled));
      // Reading goes on even when the answer is complete; the shorter wait applies only once recv
      // has nothing to give.
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_error("recv"));
    // Once the answer is complete by its Content-Length, a short wait for the close
    // suffices: a peer that keeps the connection open costs 250 ms instead of a read
    // time-out, and one whose Content-Length was too short still gets read to its close.
    const auto wait = complete ? kLingerAfterComplete : limits.io_timeout;
    if (auto ready = wait_for(socket.get(), POLLIN, limits, deadline, wait, "reading from", peer); !ready) {
      // Here the silence is the expected end and the time-out is dropped; for an incomplete answer
      // it is the error.
      if (complete) break;
      return std::unexpected(std::move(ready.error()));
    }
  }
  if (filled > limits.max_response) {
    return fail("{}response exceeds {} bytes", limits.over_cap_prefix, limits.max_response);
  }
  // Cuts off the unused, zero-filled rest of the buffer.
  response.resize(filled);
  return response;
}

Result<Response> request(const HttpUrl& url, std::string_view head, std::string_view body, const Limits& limits) {
  auto addresses = resolve(url.host_address, url.port);
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  if (addresses->empty()) return fail("no addrs for {}:{}", url.host, url.port);
  auto raw = exchange(SocketAddress{addresses->front(), url.port}, head, body, limits);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return Response(std::move(*raw));
}

std::string request_head(std::string_view request_line, const HeaderList& headers) {
  std::string head(request_line);
  head += "\r\n";
  for (const auto& [name, value] : headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

Response::Response(std::string bytes) : raw(std::move(bytes)) {
  // Without a line feed, find gives npos and the whole answer becomes the status line; an empty
  // answer gives an empty one, which ok() rejects.
  const std::string first = utf8_lossy(std::string_view(raw).substr(0, raw.find('\n')));
  std::string_view line = first;
  if (line.ends_with('\r')) line.remove_suffix(1);
  status_line = std::string(line);
}

Result<void> expect_ok(const Response& response, std::string_view what) {
  if (response.ok()) return {};
  // The status line is the renderer's own text, so it is sanitized with a limit of 200 before it
  // enters the message.
  return fail("{} failed: {}", what, sanitize_for_log(response.status_line, 200));
}

std::optional<std::string_view> response_body(std::string_view response) {
  // The whole response is searched for CR LF CR LF first, so a pair of bare line feeds inside the
  // body does not split an answer whose head uses CR LF.
  if (auto at = response.find("\r\n\r\n"); at != std::string_view::npos) return response.substr(at + 4);
  if (auto at = response.find("\n\n"); at != std::string_view::npos) return response.substr(at + 2);
  return std::nullopt;
}

std::string decode_body(std::string_view bytes) {
  if (!looks_chunked(bytes)) return std::string(bytes);
  std::string out;
  std::size_t position = 0;
  // "4", CR LF, "Wiki", CR LF, "0", CR LF has its first data at 3 and its end at 7; position moves
  // to 9, where size 0 stops the loop with "Wiki".
  while (bytes.size() - position >= 2) {
    const std::size_t eol = bytes.find("\r\n", position);
    if (eol == std::string_view::npos) break;
    std::string_view size_line = bytes.substr(position, eol - position);
    const std::string checked = utf8_lossy(size_line);
    // A size line with invalid UTF-8 is replaced by "0", which ends the decoding at this chunk.
    if (checked != size_line) size_line = "0";
    const auto size = parse_chunk_size(trim_unicode(size_line.substr(0, size_line.find(';'))));
    if (!size || *size == 0) break;
    const std::size_t data = eol + 2;
    // A chunk that claims more bytes than arrived is left out whole. The subtraction cannot wrap,
    // because data lies just behind a CR LF that was found.
    if (*size > bytes.size() - data) break;
    const std::size_t data_end = data + static_cast<std::size_t>(*size);
    out.append(bytes.substr(data, data_end - data));
    position = data_end + 2;
    // This check must stay before the next loop test: at a truncated end, position may lie beyond
    // bytes.size(), and the unsigned subtraction there would wrap. The chunk just appended is
    // kept.
    if (bytes.substr(data_end, 2) != "\r\n") break;
  }
  return out;
}


}  // namespace corvane::upnp_http
