// PTP (IEEE 1588-2008, version 2) messages as the AirPlay 2 grandmaster sends and reads
// them, on bytes only: every message we send is built here, and every datagram we receive
// is read here, so tests and the fuzzer feed this code directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace corvane::ap2 {

using PtpPortIdentity = std::array<std::uint8_t, 10>;  // clockIdentity (8) and portNumber (2)

inline constexpr std::size_t kPtpHeaderBytes = 34;
inline constexpr std::uint16_t kPtpEventPort = 319;
inline constexpr std::uint16_t kPtpGeneralPort = 320;

enum class PtpMessageType : std::uint8_t {
  Sync = 0x0,
  DelayReq = 0x1,
  FollowUp = 0x8,
  DelayResp = 0x9,
  Announce = 0xB,
  Signaling = 0xC,
};

// "Sync", "Delay_Req", "Follow_Up", "Delay_Resp", "Announce", "Signaling" or "other".
std::string_view ptp_type_name(std::uint8_t type);

// The 34-byte common header of a message whose body is `body_bytes` long.
void write_ptp_header(Bytes& out, PtpMessageType type, std::size_t body_bytes, std::uint16_t flags,
                      std::uint64_t clock_id, std::uint16_t sequence_id, std::uint8_t control,
                      std::uint8_t log_interval);
// A 10-byte timestamp: 48-bit seconds and 32-bit nanoseconds of `ns`.
void write_ptp_timestamp(Bytes& out, std::uint64_t ns);

Bytes build_ptp_sync(std::uint64_t clock_id, std::uint16_t sequence_id, std::uint64_t origin_ns);
Bytes build_ptp_follow_up(std::uint64_t clock_id, std::uint16_t sequence_id, std::uint64_t precise_origin_ns);
Bytes build_ptp_delay_resp(std::uint64_t clock_id, std::uint16_t sequence_id, std::uint64_t receive_ns,
                           const PtpPortIdentity& requester);
Bytes build_ptp_announce(std::uint64_t clock_id, std::uint16_t sequence_id);
Bytes build_ptp_signaling(std::uint64_t clock_id, std::uint16_t sequence_id);

// What every received message shares. None unless the datagram is at least a header long
// and says PTP version 2.
struct PtpHeader {
  std::uint8_t type = 0;
  std::uint16_t sequence_id = 0;
  PtpPortIdentity source{};
};
std::optional<PtpHeader> parse_ptp_header(std::span<const std::uint8_t> datagram);

// The largest seconds field we take: far beyond any real clock, and small enough that
// seconds × 10^9 + nanoseconds stays inside a signed 64-bit count.
inline constexpr std::uint64_t kMaxPtpTimestampSeconds = 9'000'000'000;

// The timestamp right after the header (a Follow_Up's preciseOriginTimestamp) in
// nanoseconds. None when the datagram is too short for it, the seconds exceed
// kMaxPtpTimestampSeconds or the nanoseconds are not below 10^9.
std::optional<std::int64_t> parse_ptp_body_timestamp(std::span<const std::uint8_t> datagram);

// An Announce's grandmasterIdentity and clockClass; none when it is shorter than 64 bytes.
struct PtpAnnouncedClock {
  std::uint64_t grandmaster_id = 0;
  std::uint8_t clock_class = 0;
};
std::optional<PtpAnnouncedClock> parse_ptp_announce(std::span<const std::uint8_t> datagram);

}  // namespace corvane::ap2
