/*
 * Plays an RTSP receiver on a loopback TCP port with a single thread, which serves one connection
 * at a time. It cuts the byte stream into requests, records each one and answers it with the next
 * function of the script, or with a plain 200 once the script is used up. The test reads the
 * record under mutex_. Waits for input last at most 20 ms before stop_ is looked at again, so the
 * destructor can join the thread even while a client stays connected.
 */
#include "support/fake_raop.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>

#include "base/text.hpp"

namespace corvane::testing {
namespace {

// Waits for input for at most 20 ms; false when the peer closed or failed.
bool receive_some(int fd, std::string& data, const std::atomic<bool>& stop) {
  char buffer[4096];
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    // A time-out is no failure: the loop just looks at `stop` again and goes on waiting.
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

// One request from the front of `data`, reading more as needed.
std::optional<RaopRequest> read_request(int fd, std::string& data, const std::atomic<bool>& stop) {
  for (;;) {
    // The head is parsed afresh after each read until the body is complete too. Bytes beyond the
    // request stay in `data` for the next call.
    const std::size_t head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      RaopRequest request;
      const std::string head = data.substr(0, head_end);
      std::size_t start = 0;
      std::size_t length = 0;
      for (std::size_t line_no = 0; start <= head.size(); ++line_no) {
        std::size_t end = head.find("\r\n", start);
        // The last line has no line break of its own; `start` then lands past the end and stops
        // the loop.
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(start, end - start);
        start = end + 2;
        if (line_no == 0) {
          // For "OPTIONS * RTSP/1.0" the spaces are at 7 and 9, so the method is the first 7
          // characters and the URI the one at 8.
          const std::size_t a = line.find(' ');
          const std::size_t b = line.find(' ', a + 1);
          request.method = line.substr(0, a);
          request.uri = line.substr(a + 1, b - a - 1);
          continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        if (value.starts_with(' ')) value.erase(0, 1);
        request.headers.emplace_back(line.substr(0, colon), value);
        // Without this header the length stays 0 and the request ends at the blank line.
        if (ascii_iequals(line.substr(0, colon), "Content-Length")) length = std::stoul(value);
      }
      // The 4 is the blank line's "\r\n\r\n": a head of 100 bytes and a body of 20 need 124.
      if (data.size() >= head_end + 4 + length) {
        request.body = data.substr(head_end + 4, length);
        request.raw = data.substr(0, head_end + 4 + length);
        data.erase(0, head_end + 4 + length);
        return request;
      }
    }
    if (!receive_some(fd, data, stop)) return std::nullopt;
  }
}

}  // namespace

// Returns the first match, ignoring case; later headers of the same name are seen only in
// `headers`.
std::optional<std::string> RaopRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::uint32_t RaopRequest::cseq() const {
  const auto value = header("CSeq");
  return value ? static_cast<std::uint32_t>(std::stoul(*value)) : 0;
}

FakeRaopReceiver::FakeRaopReceiver(std::vector<RaopResponder> script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The port stays 0, so the system picks a free one and tests can run side by side; getsockname
  // then tells which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0) {
    throw std::runtime_error("fake RAOP receiver: cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The thread polls the listener until it ends, so the socket is closed only after the join.
FakeRaopReceiver::~FakeRaopReceiver() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

std::vector<RaopRequest> FakeRaopReceiver::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeRaopReceiver::wait_for_requests(std::size_t count) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    if (requests().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last look, for a request that came during the final sleep.
  return requests().size() >= count;
}

void FakeRaopReceiver::serve() {
  // Counts over all connections: a client that reconnects gets the next script entry, not the
  // first again.
  std::size_t answered = 0;
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string data;
    bool open = true;
    while (open && !stop_) {
      auto request = read_request(fd, data, stop_);
      if (!request) break;
      {
        // Recorded before the answer is sent, so a test that has its reply also finds the request.
        // The lock ends before the script function runs.
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
      }
      const RaopReply reply = answered < script_.size() ? script_[answered](*request)
                                                        : RaopReply{{rtsp_reply(200, "OK", request->cseq())}};
      ++answered;
      for (std::size_t i = 0; i < reply.pieces.size() && !stop_; ++i) {
        // Pauses lie between pieces, so the first goes out at once.
        if (i > 0) std::this_thread::sleep_for(reply.pause);
        if (::send(fd, reply.pieces[i].data(), reply.pieces[i].size(), MSG_NOSIGNAL) < 0) open = false;
      }
      if (reply.close_after) open = false;
    }
    ::close(fd);
  }
}

// `headers` must hold whole lines, each with its own "\r\n", because the blank line follows
// directly. Content-Length is added only for a body that is not empty.
std::string rtsp_reply(int status, std::string_view reason, std::uint32_t cseq, std::string_view headers,
                       std::string_view body) {
  std::string out = fmt::format("RTSP/1.0 {} {}\r\nCSeq: {}\r\n{}", status, reason, cseq, headers);
  if (!body.empty()) out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
  return out;
}

RaopResponder reply_with(int status, std::string_view reason, std::string headers, std::string body) {
  // The function keeps its own copies, as it runs later on the receiver's thread, when the
  // caller's text may be gone.
  return [status, reason = std::string(reason), headers = std::move(headers), body = std::move(body)](
             const RaopRequest& request) { return RaopReply{{rtsp_reply(status, reason, request.cseq(), headers, body)}}; };
}

RaopResponder trickle(std::chrono::milliseconds pause, std::string body) {
  return [pause, body = std::move(body)](const RaopRequest& request) {
    RaopReply reply{{}, pause};
    // Each byte becomes a piece of its own: a reply of 40 bytes with a pause of 10 ms takes 39
    // pauses, about 390 ms. This shows how a client copes with input that arrives in fragments.
    for (const char byte : rtsp_reply(200, "OK", request.cseq(), "", body)) reply.pieces.emplace_back(1, byte);
    return reply;
  };
}

}  // namespace corvane::testing
