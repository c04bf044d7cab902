/*
 * Runs a small TCP server on a thread of its own that takes one connection at a time: accept, read
 * a request, record it, pick the reply, send it in pieces, then close or hold the connection. A
 * constructor returns once the socket listens, so the port and URLs can be used at once. The mutex
 * guards the stored reply and the recorded requests; the stop flag, polled every 20 ms, ends the
 * loops.
 */
#include "support/fake_renderer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace corvane::testing {
namespace {

// Reads one request (head and Content-Length body) within a second.
std::string read_request(int fd) {
  // The deadline covers the whole request, and whatever has arrived by then, or by a close or
  // error, is returned, even if it is cut short or empty.
  std::string data;
  char buffer[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    const auto head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      const auto at = data.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16));
      // The 4 is the blank line's CR LF CR LF: a head ending at 100 with a length of 20 is
      // complete at 124 bytes.
      if (data.size() >= head_end + 4 + length) return data;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return data;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return data;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

FakeRenderer::FakeRenderer(FakeReply reply) : reply_(std::move(reply)) { listen_on("127.0.0.1"); }

FakeRenderer::FakeRenderer(Responder responder, const std::string& ip) : responder_(std::move(responder)) {
  listen_on(ip);
}

void FakeRenderer::listen_on(const std::string& ip) {
  ip_ = ip;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The port stays zero, so the kernel picks a free one, which getsockname then reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) throw std::runtime_error("fake renderer: bad address");
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
    throw std::runtime_error("fake renderer: cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, since the thread uses the listener at once.
  thread_ = std::thread([this] { serve(); });
}

FakeRenderer::~FakeRenderer() {
  // The flag must be set before the join or the thread would not end; the listener is closed only
  // after it, as serve() still polls it.
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

std::string FakeRenderer::url(const std::string& path) const { return fmt::format("http://{}:{}{}", ip_, port_, path); }

void FakeRenderer::set_reply(FakeReply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

std::vector<std::string> FakeRenderer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeRenderer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::string request = read_request(fd);
    FakeReply reply;
    {
      // Recorded before anything is sent, so a client that has its answer finds its request in
      // requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      reply = reply_;
    }
    // Called without the lock, so a responder may itself call requests() or set_reply().
    if (responder_) reply = responder_(request);
    // Ten bytes in pieces of 4 go out as 4, 4 and 2.
    const std::size_t piece = reply.piece == 0 ? reply.bytes.size() : reply.piece;
    for (std::size_t at = 0; at < reply.bytes.size() && !stop_; at += piece) {
      if (at > 0) std::this_thread::sleep_for(reply.pause);
      const std::size_t n = std::min(piece, reply.bytes.size() - at);
      if (::send(fd, reply.bytes.data() + at, n, MSG_NOSIGNAL) < 0) break;
    }
    if (!reply.close_after) {
      // Hold the connection until the client gives up.
      char byte;
      // Further bytes from the client are read and dropped; no other connection is accepted
      // meanwhile.
      while (!stop_) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 20) > 0 && ::recv(fd, &byte, 1, 0) <= 0) break;
      }
    }
    ::close(fd);
  }
}

std::string http_ok(const std::string& body, bool framed, const std::string& type) {
  std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\n", type);
  if (framed) head += fmt::format("Content-Length: {}\r\n", body.size());
  return head + "\r\n" + body;
}

Renderer renderer_at(const FakeRenderer& peer, const std::string& name, const std::string& udn) {
  Renderer renderer;
  renderer.friendly_name = name;
  renderer.ip = boost::asio::ip::make_address(peer.ip());
  renderer.udn = udn;
  renderer.base_url = peer.url("");
  renderer.av_transport_control_url = peer.url("/avt");
  renderer.rendering_control_url = peer.url("/rc");
  renderer.rendering_control_event_url = peer.url("/evt");
  return renderer;
}

}  // namespace corvane::testing
