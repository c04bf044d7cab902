// A small HTTP peer on 127.0.0.1 that plays a renderer badly on purpose: it records each
// request and answers with scripted bytes, in pieces with pauses between them (a slow
// drip), and may keep the connection open after its answer (a non-closing peer).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "upnp/renderer.hpp"

namespace corvane::testing {

struct FakeReply {
  std::string bytes;                  // the whole response, head included
  std::size_t piece = 0;              // send in pieces of this many bytes (0: all at once)
  std::chrono::milliseconds pause{0};  // between pieces
  bool close_after = true;            // false: keep the connection open until the client goes
};

class FakeRenderer {
 public:
  // Answers every request with `reply`.
  explicit FakeRenderer(FakeReply reply);
  // Answers each request with what `responder` makes of it (it runs on the peer's thread),
  // listening on `ip` (any 127.x.y.z address works on Linux's loopback).
  using Responder = std::function<FakeReply(const std::string& request)>;
  explicit FakeRenderer(Responder responder, const std::string& ip = "127.0.0.1");
  ~FakeRenderer();
  FakeRenderer(const FakeRenderer&) = delete;
  FakeRenderer& operator=(const FakeRenderer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& ip() const { return ip_; }
  // Replaces the answer for the connections that follow.
  void set_reply(FakeReply reply);
  std::string url(const std::string& path) const;
  // Each request as received: head, then a body of its Content-Length.
  std::vector<std::string> requests() const;
  int connections() const { return connections_.load(); }

 private:
  void listen_on(const std::string& ip);
  void serve();
  FakeReply reply_;
  Responder responder_;
  std::string ip_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// An HTTP/1.1 200 response with a Content-Length, or without one when `framed` is false.
std::string http_ok(const std::string& body, bool framed = true, const std::string& type = "text/xml");

// An HTTP/1.1 500 response without a body.
inline const FakeReply kRefusal{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"};

// A renderer served by `peer` (no description: its URLs are the peer's /avt, /rc, /evt).
Renderer renderer_at(const FakeRenderer& peer, const std::string& name, const std::string& udn);

}  // namespace corvane::testing
