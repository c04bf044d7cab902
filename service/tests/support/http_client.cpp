/*
 * Builds HTTP/1.1 requests as plain text, moves them over a loopback TCP socket and splits the
 * answer into status, headers and body. round_trip shows the whole path: connect, send, read to
 * the end of the stream, parse. The receiving methods all go through read_once, whose result tells
 * their loops whether to go on. Those loops fix one deadline before the first read, so a time-out
 * covers the whole operation and not each piece of data.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

namespace corvane::test {
namespace {
using Clock = std::chrono::steady_clock;

// Stops at 0 once the deadline has passed, because poll takes a negative time-out as "wait for
// ever". Fractions are cut off: 0.9 ms left gives 0, and poll then only looks without waiting.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}
}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Header names match without regard to case; of a repeated header the first on the wire wins.
    if (boost::beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> RawResponse::header_names() const {
  std::vector<std::string> names;
  for (const auto& [key, value] : headers) names.push_back(key);
  return names;
}

RawResponse parse_response(std::string raw) {
  RawResponse response;
  response.raw = std::move(raw);
  const auto end = response.raw.find("\r\n\r\n");
  // Without a blank line only `raw` is filled: the status stays 0, headers and body stay empty.
  if (end == std::string::npos) return response;
  // A view into response.raw, which must stay unchanged while the lines are cut from it.
  const std::string_view head(response.raw.data(), end);
  std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" is 12 characters: the version takes 0 to 7, a space 8, the code 9 to 11.
  if (status_line.size() >= 12 && status_line.starts_with("HTTP/1.")) {
    response.status = std::stoi(std::string(status_line.substr(9, 3)));
  }
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    // The last header line has no line break within `head`, so it runs to the end and the loop
    // stops after it.
    const std::string_view line = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  response.body = response.raw.substr(end + 4);
  return response;
}

std::string make_request(std::string_view method, std::string_view target, std::uint16_t port, std::string_view body,
                         const std::vector<std::string>& extra_headers) {
  // "Connection: close" asks the server to end the stream after its answer, which lets receive_all
  // return before its time-out.
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, target, port);
  for (const auto& line : extra_headers) request += line + "\r\n";
  if (!body.empty() || method == "POST") request += fmt::format("Content-Length: {}\r\n", body.size());
  request += "\r\n";
  request += body;
  return request;
}

Connection::Connection(std::uint16_t port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  // Set before connect, since the TCP handshake settles the window scaling from the buffer size.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The destructor does not run when a constructor throws, so the socket is closed here.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect");
  }
}

Connection::~Connection() {
  // A moved-from connection holds -1 and leaves the socket to its new owner.
  if (fd_ >= 0) ::close(fd_);
}

void Connection::send(std::string_view bytes) const {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would by default end the
    // test process. One call may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Appends one read of at most `limit` bytes that arrives before the deadline: the count,
// 0 at the end of the stream, -1 on an error (a reset), -2 on time-out.
ssize_t Connection::read_once(std::string& out, std::size_t limit, Clock::time_point deadline) const {
  pollfd entry{fd_, POLLIN, 0};
  if (::poll(&entry, 1, remaining_ms(deadline)) <= 0) return -2;
  char buffer[65536];
  const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, limit), MSG_DONTWAIT);
  if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
  // Readiness from poll is no promise of data, so an empty or interrupted read starts again with
  // the same deadline.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return read_once(out, limit, deadline);
  return n;
}

std::string Connection::receive_some(std::chrono::milliseconds timeout) const {
  std::string out;
  read_once(out, 65536, Clock::now() + timeout);
  return out;
}

std::string Connection::receive_exactly(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  // Asks only for what is still missing, so later bytes stay in the socket: with a count of 10 and
  // 4 read, the next limit is 6.
  while (out.size() < count && read_once(out, count - out.size(), deadline) > 0) {
  }
  return out;
}

std::string Connection::receive_head(std::string& rest, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::string data;
  while (data.find("\r\n\r\n") == std::string::npos && read_once(data, 65536, deadline) > 0) {
  }
  // A read may run past the blank line; that surplus goes to `rest`. If no full head came, the
  // partial data is returned and `rest` is emptied.
  const auto end = data.find("\r\n\r\n");
  if (end == std::string::npos) {
    rest.clear();
    return data;
  }
  rest = data.substr(end + 4);
  return data.substr(0, end + 4);
}

std::string Connection::receive_all(std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  while (read_once(out, 65536, deadline) > 0) {
  }
  return out;
}

bool Connection::closed_within(std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::string dropped;
    const ssize_t n = read_once(dropped, 65536, deadline);
    // A reset counts as closed, just like an orderly end. After data the loop goes on under the
    // same deadline.
    if (n == 0 || n == -1) return true;
    if (n == -2) return false;
  }
}

RawResponse round_trip(std::uint16_t port, std::string_view request, std::chrono::milliseconds timeout) {
  Connection connection(port);
  connection.send(request);
  return parse_response(connection.receive_all(timeout));
}

}  // namespace corvane::test
