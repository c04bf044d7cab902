// What keeps an AirPlay receiver's clock and buffer in step with us, apart from the audio:
// the resend buffer of recently sent RTP packets and the responder that answers the
// receiver's retransmission requests from it, the NTP timing responder, and the sync
// senders that tell the receiver once a second which RTP time belongs to which moment (in
// NTP or PTP time). Each runs on a thread of its own per session, ends within about half a
// second of the session's stop flag, and is joined by the session.
//
// The wire formats are built and parsed by the pure functions below (all fields
// big-endian); the threads only add sockets.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "airplay/ptp_clock.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/socket.hpp"

namespace corvane::airplay {

// Packets kept for retransmission in every session of both AirPlay generations.
inline constexpr std::size_t kResendCapacity = 512;
// Packets re-sent for one request at most.
inline constexpr std::uint16_t kMaxResendCount = 128;
// Bytes of retransmission replies sent per second at most, over all requests (about a third
// of what a realtime stream sends): a receiver that lost some audio gets it back, but a
// request with a forged sender address cannot turn 8 bytes into 128 packets (186 KB), nor a
// stream of them keep the control port at that rate.
inline constexpr std::size_t kResendBudgetBytesPerSecond = 64 * 1024;
// The responders' receive time-out, and so how soon they notice the stop flag.
inline constexpr std::chrono::milliseconds kResponderTimeout{500};

using StopFlag = std::shared_ptr<std::atomic<bool>>;
// The RTP time of the next audio packet, shared with the RTP sender (which alone writes it).
using SharedRtpTime = std::shared_ptr<std::atomic<std::uint32_t>>;

// The packets most recently sent, by RTP sequence number, oldest first.
class ResendBuffer {
 public:
  static std::shared_ptr<ResendBuffer> create(std::size_t capacity = kResendCapacity);
  explicit ResendBuffer(std::size_t capacity) : capacity_(capacity) {}

  // Stores a copy of the whole RTP packet as sent (header and payload), dropping the
  // oldest entry when the buffer is full.
  void push(std::uint16_t seq, std::span<const std::uint8_t> packet);
  // A copy of the newest packet stored under `seq`.
  std::optional<std::vector<std::uint8_t>> get(std::uint16_t seq) const;
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<std::uint16_t, std::vector<std::uint8_t>>> entries_;
  std::size_t capacity_;
};

// The resend responder's budget: a bucket of bytes that fills at `bytes_per_second` up to one
// second's worth, full at the start.
class ResendBudget {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  explicit ResendBudget(std::size_t bytes_per_second = kResendBudgetBytesPerSecond,
                        Instant start = std::chrono::steady_clock::now())
      : rate_(static_cast<double>(bytes_per_second)), available_(rate_), last_(start) {}
  // Takes `bytes` at `now` when the bucket holds that many; false (taking nothing) otherwise.
  bool take(std::size_t bytes, Instant now);

 private:
  double rate_;
  double available_;
  Instant last_;
};

// Counters of one session, read without a lock for the statistics.
struct ResendStats {
  std::atomic<std::uint64_t> requests{0};  // retransmission requests received
  std::atomic<std::uint64_t> resent{0};    // packets sent again
};

// NTP timestamps: seconds since 1900 in the high 32 bits, the fraction of the second in
// the low 32, from the wall clock in 100 ns steps. Before 1970: 1970 exactly.
std::uint64_t ntp_timestamp(std::chrono::system_clock::time_point time);
std::uint64_t ntp_now();

// Sync packet, NTP timing (20 bytes): 0x90 (first) or 0x80, 0xD4, 0x0007, rtptime −
// latency (mod 2^32), NTP time, rtptime.
std::array<std::uint8_t, 20> ntp_sync_packet(bool first, std::uint32_t rtptime, std::uint32_t latency,
                                             std::uint64_t ntp);
// Sync packet, PTP timing (28 bytes): 0x90 or 0x80, 0xD7, 0x0006, rtptime − latency,
// PTP time in ns, rtptime, the clock identity of that time's timeline.
std::array<std::uint8_t, 28> ptp_sync_packet(bool first, std::uint32_t rtptime, std::uint32_t latency,
                                             std::uint64_t ptp_ns, std::uint64_t clock_id);

// Timing reply (32 bytes) to a request of at least 32 bytes: 0x80 0xD3, the request's
// bytes 2-3, 0, the request's transmit time (bytes 24-31), our receive and send times.
// None for a shorter request.
std::optional<std::array<std::uint8_t, 32>> timing_reply(std::span<const std::uint8_t> request,
                                                         std::uint64_t received, std::uint64_t sent);

// A retransmission request: at least 8 bytes, byte 1 0xD5; the first missing sequence
// number and the count asked for.
struct ResendRequest {
  std::uint16_t first = 0;
  std::uint16_t count = 0;
  friend bool operator==(const ResendRequest&, const ResendRequest&) = default;
};
std::optional<ResendRequest> parse_resend_request(std::span<const std::uint8_t> datagram);
// Retransmission reply: 0x80 0xD6, the sequence number, the stored packet as first sent.
std::vector<std::uint8_t> resend_reply(std::uint16_t seq, std::span<const std::uint8_t> packet);

// Sends the timing reply for `request` (received at `received`) to `source`.
Result<void> ntp_timing_reply(std::span<const std::uint8_t> request, const SocketAddress& source,
                              std::uint64_t received, int socket);

// The NTP timing responder on `corvane-airplay-timing:{name}`: answers the timing
// requests that come from `receiver` until the stop flag is set. Owns the socket.
Result<std::thread> spawn_timing_responder(UniqueFd socket, IpAddress receiver, StopFlag stop, std::string name);

// The resend responder on `corvane-airplay-resend:{name}`: answers the retransmission
// requests that come from the receiver's address with the stored packets, sent to
// `control` (the receiver's control address), within the resend budget. Owns its socket
// handle.
Result<std::thread> spawn_resend_responder(UniqueFd socket, SocketAddress control,
                                           std::shared_ptr<ResendBuffer> buffer, std::shared_ptr<ResendStats> stats,
                                           StopFlag stop, std::string name);

// Sends the first sync packet at once, then starts `corvane-airplay-sync:{name}`, which
// sends one a second. `latency` is in RTP frames. Owns its socket handle.
Result<std::thread> start_ntp_sync_sender(UniqueFd socket, SocketAddress control, SharedRtpTime rtptime,
                                          std::uint32_t latency, StopFlag stop, std::string name);
// The same with PTP sync packets, stamped on the timeline that `clock` gives.
Result<std::thread> start_ptp_sync_sender(UniqueFd socket, SocketAddress control, SharedRtpTime rtptime,
                                          std::uint32_t latency, std::shared_ptr<const PtpClock> clock,
                                          StopFlag stop, std::string name);

}  // namespace corvane::airplay
