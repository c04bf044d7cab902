/*
 * Turns a datagram read by the grandmaster's thread into at most one reply and into updates of the
 * clock shared with the senders. A Delay_Req yields a reply carrying its arrival time. A Sync is
 * only remembered, until the Follow_Up with the same sequence number brings its sending time; the
 * pair then gives one offset sample, which is smoothed into the clock. The counters and the
 * pending Sync have no lock, so calls to `handle` must not overlap.
 */
#include "airplay/ap2/ap2_ptp_inbox.hpp"

#include <limits>

#include "base/log.hpp"

namespace corvane::ap2 {
namespace {

const log::Target kLog{"corvane::airplay::ap2_ptp"};

}  // namespace

// With an old offset of 800 and a sample of 1600, a locked clock moves to 7 × 100 + 200 = 900.
// Dividing first loses at most 7 ns toward zero: 15 and 15 give 8.
std::int64_t smooth_ptp_offset(bool locked, std::int64_t old_offset, std::int64_t sample) {
  if (!locked) return sample;
  // Cannot leave the range: |7 × (old / 8) + sample / 8| ≤ 8 × (2^63 / 8).
  return 7 * (old_offset / 8) + sample / 8;
}

std::optional<Bytes> PtpInbox::handle(std::span<const std::uint8_t> datagram, const SocketAddress& from,
                                      std::uint16_t our_port, std::uint64_t arrival_ns) {
  // Only the receiver may move our view of its clock or draw Delay_Resps from us; anyone
  // else on the network could otherwise shift the session's timeline or use us as a
  // reflector.
  if (from.ip != receiver_) {
    if (++foreign_ == 1) {
      kLog.debug("AirPlay 2 PTP: ignoring datagrams from {} (not the receiver {})", from.to_string(),
                 receiver_.to_string());
    }
    return std::nullopt;
  }
  // Counted before parsing, so even a malformed datagram ends the warning in `log_ptp_status`.
  ++received_;
  const auto header = parse_ptp_header(datagram);
  if (!header) return std::nullopt;
  // The parser keeps only 4 bits of the type, so the shift is at most 15 and fits the 32-bit set.
  const std::uint32_t bit = 1u << header->type;
  if ((seen_types_ & bit) == 0) {
    seen_types_ |= bit;
    kLog.info("AirPlay 2 PTP: first {} (type {:#x}) from {} on :{}", ptp_type_name(header->type), header->type,
              from.to_string(), our_port);
  } else {
    kLog.debug("AP2 PTP: {} from {} on :{}", ptp_type_name(header->type), from.to_string(), our_port);
  }
  const auto type = static_cast<PtpMessageType>(header->type);
  if (type == PtpMessageType::DelayReq && our_port == kPtpEventPort) {
    ++delay_resps_;
    if (delay_resps_ == 1) {
      kLog.info("AirPlay 2 PTP: receiver {} is exchanging Delay_Req — clock lock in progress", from.ip.to_string());
    }
    // Echoing the request's sequence number and port identity lets the receiver match the answer
    // to its own request.
    return build_ptp_delay_resp(clock_->clock_id, header->sequence_id, arrival_ns, header->source);
  }
  if (type == PtpMessageType::Sync && our_port == kPtpEventPort) {
    // Only the latest Sync is kept: a new one replaces one whose Follow_Up never came.
    pending_sync_ = PendingSync{header->sequence_id, arrival_ns};
  } else if (type == PtpMessageType::FollowUp && our_port == kPtpGeneralPort) {
    on_follow_up(datagram, header->sequence_id);
  } else if (type == PtpMessageType::Announce && our_port == kPtpGeneralPort) {
    if (const auto announced = parse_ptp_announce(datagram)) {
      // The exchange returns the previous identity, so a repeated Announce logs nothing.
      if (clock_->receiver_clock_id.exchange(announced->grandmaster_id) != announced->grandmaster_id) {
        kLog.info("AirPlay 2 PTP: receiver announces its own clock {:#018x} (clockClass {})",
                  announced->grandmaster_id, announced->clock_class);
      }
    }
  }
  return std::nullopt;
}

void PtpInbox::on_follow_up(std::span<const std::uint8_t> datagram, std::uint16_t sequence_id) {
  // A Follow_Up for another Sync leaves the pending one in place, as its own may still come.
  if (!pending_sync_ || pending_sync_->sequence_id != sequence_id) return;
  if (datagram.size() < kPtpHeaderBytes + 10) {
    pending_sync_.reset();
    return;
  }
  const auto origin = parse_ptp_body_timestamp(datagram);
  // A time no clock can show, or an arrival past the signed range: not a sample.
  if (!origin || pending_sync_->arrival_ns > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return;
  }
  // Positive when the receiver's clock is ahead: origin 5 s and arrival 2 s give +3 s. Both terms
  // are non-negative here, so the subtraction cannot overflow.
  const std::int64_t sample = *origin - static_cast<std::int64_t>(pending_sync_->arrival_ns);
  pending_sync_.reset();
  const bool was_locked = clock_->locked.load();
  const std::int64_t offset = smooth_ptp_offset(was_locked, clock_->offset_ns.load(), sample);
  // The offset goes in before the flag, so a reader that sees `locked` set finds a measured
  // offset.
  clock_->offset_ns.store(offset);
  clock_->locked.store(true);
  if (!lock_logged_) {
    lock_logged_ = true;
    kLog.info("AirPlay 2 PTP: locked to the receiver's clock (offset {:.3} s) — can anchor on its timeline",
              static_cast<double>(offset) / 1e9);
  }
}

// The counts are totals since the inbox was made, not per period.
void log_ptp_status(const IpAddress& receiver, std::uint64_t received, std::uint64_t delay_resps) {
  if (received == 0) {
    kLog.warn(
        "AirPlay 2 PTP: receiver {} has sent us NOTHING on 319/320 after 5s — it isn't engaging our clock. Likely "
        "inbound UDP 319/320 is firewall-blocked, or it expects unicast-PTP signaling we don't send yet. No clock "
        "lock = silent audio.",
        receiver.to_string());
  } else if (delay_resps == 0) {
    kLog.info("AirPlay 2 PTP status: {} packet(s) from receiver", received);
  } else {
    kLog.info("AirPlay 2 PTP status: {} packet(s) from receiver, {} Delay_Resp served", received, delay_resps);
  }
}

}  // namespace corvane::ap2
