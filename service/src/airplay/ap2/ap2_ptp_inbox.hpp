// What the PTP grandmaster makes of the datagrams it receives, on bytes, so that tests and
// the fuzzer drive it directly: Delay_Req answered, the receiver's own Sync/Follow_Up pairs
// measured into the shared `PtpClock`, its Announce read for its clock identity.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "airplay/ap2/ap2_ptp_wire.hpp"
#include "airplay/ptp_clock.hpp"
#include "base/net.hpp"

namespace corvane::ap2 {

// The receiver's offset after one more measured sample: the sample itself the first time,
// then 7/8 of the old offset plus 1/8 of the sample (each division toward zero).
std::int64_t smooth_ptp_offset(bool locked, std::int64_t old_offset, std::int64_t sample);

// What the grandmaster makes of received datagrams. Only datagrams from the receiver's
// address are acted on; others are counted apart and ignored.
class PtpInbox {
 public:
  PtpInbox(std::shared_ptr<airplay::PtpClock> clock, IpAddress receiver)
      : clock_(std::move(clock)), receiver_(receiver) {}

  // Handles a datagram that arrived at `our_port` (319 or 320) from `from` at PTP time
  // `arrival_ns`. Returns a Delay_Resp to send to the sender's port 320, if one is due.
  std::optional<Bytes> handle(std::span<const std::uint8_t> datagram, const SocketAddress& from, std::uint16_t our_port,
                              std::uint64_t arrival_ns);

  // Datagrams from the receiver, of any kind, valid or not.
  std::uint64_t received() const { return received_; }
  // Datagrams from any other address.
  std::uint64_t foreign() const { return foreign_; }
  std::uint64_t delay_resps() const { return delay_resps_; }

 private:
  void on_follow_up(std::span<const std::uint8_t> datagram, std::uint16_t sequence_id);

  struct PendingSync {
    std::uint16_t sequence_id = 0;
    std::uint64_t arrival_ns = 0;
  };

  std::shared_ptr<airplay::PtpClock> clock_;
  IpAddress receiver_;
  std::uint64_t received_ = 0;
  std::uint64_t foreign_ = 0;
  std::uint64_t delay_resps_ = 0;
  std::uint32_t seen_types_ = 0;
  std::optional<PendingSync> pending_sync_;
  bool lock_logged_ = false;
};

// The status line due every 5 s: a warning while the receiver has sent nothing at all.
void log_ptp_status(const IpAddress& receiver, std::uint64_t received, std::uint64_t delay_resps);

}  // namespace corvane::ap2
