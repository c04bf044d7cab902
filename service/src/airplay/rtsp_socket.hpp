// The socket under an RTSP control connection of either generation, as the response
// reader's source and for sending requests. Each exchange (a request and its whole
// response, stale ones included) is held to one deadline: a socket's own time-outs count
// each send and receive anew, so a receiver that takes or sends a byte now and then would
// otherwise hold a worker, and a stop waiting for it, for ever.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "airplay/rtsp_wire.hpp"
#include "base/error.hpp"
#include "base/socket.hpp"

namespace corvane::airplay {

class RtspSocketSource final : public RtspSource {
 public:
  // Words a failed receive: its errno, EAGAIN once the deadline has passed.
  using ReceiveWording = std::function<Error(int error_number)>;

  // `fd` stays the caller's; the source only reads and writes it.
  RtspSocketSource(int fd, ReceiveWording wording)
      : fd_(fd), wording_(std::move(wording)), deadline_(Deadline::after({})) {}

  // The exchange that starts now must be over by `deadline`.
  void hold_to(Deadline deadline) { deadline_ = deadline; }

  // All of `bytes` by the deadline; fails with the errno as send_before gives it (EAGAIN for
  // a time-out, 0 when a send accepted nothing).
  std::expected<void, int> send(std::span<const std::uint8_t> bytes) const {
    return send_before(fd_, bytes, deadline_);
  }

  // One receive, waiting no longer than the deadline.
  Result<std::size_t> read_some(std::span<char> buffer) override;

 private:
  int fd_;
  ReceiveWording wording_;
  Deadline deadline_;
};

}  // namespace corvane::airplay
