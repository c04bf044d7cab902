// A scripted AirPlay 1 (RAOP) receiver on 127.0.0.1: it keeps one RTSP connection open,
// records each request and answers the n-th one with what the n-th responder of its script
// makes of it (bytes in pieces with pauses between, so heads and bodies can be split where
// a test wants). Requests past the script get "200 OK" with their CSeq.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::testing {

struct RaopRequest {
  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::string raw;  // head and body as received

  // A header's value, its name matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::uint32_t cseq() const;
};

struct RaopReply {
  std::vector<std::string> pieces;  // sent one after another
  std::chrono::milliseconds pause{0};  // between pieces
  bool close_after = false;            // close the connection once sent
};

using RaopResponder = std::function<RaopReply(const RaopRequest&)>;

class FakeRaopReceiver {
 public:
  explicit FakeRaopReceiver(std::vector<RaopResponder> script);
  ~FakeRaopReceiver();
  FakeRaopReceiver(const FakeRaopReceiver&) = delete;
  FakeRaopReceiver& operator=(const FakeRaopReceiver&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<RaopRequest> requests() const;
  // Waits up to a second until at least `count` requests have arrived.
  bool wait_for_requests(std::size_t count) const;

 private:
  void serve();
  std::vector<RaopResponder> script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<RaopRequest> requests_;
  std::thread thread_;
};

// "RTSP/1.0 {status} {reason}", "CSeq: {cseq}", the extra header lines (each ending in
// CR LF), "Content-Length" when there is a body, an empty line and the body.
std::string rtsp_reply(int status, std::string_view reason, std::uint32_t cseq, std::string_view headers = {},
                       std::string_view body = {});
// A responder answering with one such reply, its CSeq that of the request.
RaopResponder reply_with(int status, std::string_view reason, std::string headers = {}, std::string body = {});
// A responder that sends a 200 answer one byte at a time, `pause` apart: a receiver that
// answers, but never quite in time.
RaopResponder trickle(std::chrono::milliseconds pause, std::string body = "trickled");

}  // namespace corvane::testing
