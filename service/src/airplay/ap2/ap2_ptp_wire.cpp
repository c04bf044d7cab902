/*
 * Writes and reads PTP messages as raw big-endian bytes, without sockets or state. Each builder
 * starts with `message`, which writes the common header with the final length already in it, and
 * then appends a body of exactly the size it announced. The parsers work on untrusted datagrams:
 * they check the size before reading at fixed offsets and return none for what they cannot use.
 * `parse_ptp_header` comes first, since its type decides which body parser applies.
 */
#include "airplay/ap2/ap2_ptp_wire.hpp"

#include "base/bytes.hpp"

namespace corvane::ap2 {
namespace {

// flagField values: octet 0 bit 1 twoStepFlag, bit 2 unicastFlag; octet 1 bit 3 ptpTimescale.
constexpr std::uint16_t kFlagsTwoStepUnicast = 0x0608;
// The same without the twoStepFlag, which only the Sync carries.
constexpr std::uint16_t kFlagsUnicast = 0x0408;
constexpr std::uint8_t kLogEighthSecond = 0xFD;  // −3: every 125 ms
// sourcePortIdentity.portNumber, as receivers of this family are sent it.
constexpr std::uint16_t kPortNumber = 0x8005;

void put16(Bytes& out, std::uint16_t v) { append_be(out, v, 2); }
void put64(Bytes& out, std::uint64_t v) { append_be(out, v, 8); }
void put_zeros(Bytes& out, std::size_t n) { out.insert(out.end(), n, 0); }

// The range must lie inside `bytes`, as `subspan` does not check it; the parsers test the
// datagram's size first.
std::uint64_t read_be(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t n) {
  return load_be(bytes.subspan(at, n));
}

// `body_bytes` only reserves room and fills the length field. The caller must append exactly that
// many bytes, or the message contradicts its own header.
Bytes message(PtpMessageType type, std::size_t body_bytes, std::uint16_t flags, std::uint64_t clock_id,
              std::uint16_t sequence_id, std::uint8_t control, std::uint8_t log_interval) {
  Bytes out;
  out.reserve(kPtpHeaderBytes + body_bytes);
  write_ptp_header(out, type, body_bytes, flags, clock_id, sequence_id, control, log_interval);
  return out;
}

// An ORGANIZATION_EXTENSION TLV of Apple's organizationId 00:0D:93, with the data
// 00 00 03 01 and then zeros up to `length`.
void put_apple_tlv(Bytes& out, std::uint16_t length, std::uint8_t sub_type) {
  put16(out, 0x0003);
  put16(out, length);
  out.insert(out.end(), {0x00, 0x0D, 0x93, 0x00, 0x00, sub_type, 0x00, 0x00, 0x03, 0x01});
  put_zeros(out, length - 10u);
}

}  // namespace

std::string_view ptp_type_name(std::uint8_t type) {
  switch (type) {
    case 0x0: return "Sync";
    case 0x1: return "Delay_Req";
    case 0x8: return "Follow_Up";
    case 0x9: return "Delay_Resp";
    case 0xB: return "Announce";
    case 0xC: return "Signaling";
    default: return "other";
  }
}

// The fields add up to 34 bytes, and their order fixes the offsets that `parse_ptp_header` reads:
// the source identity at 20 to 29 and the sequence number at 30.
void write_ptp_header(Bytes& out, PtpMessageType type, std::size_t body_bytes, std::uint16_t flags,
                      std::uint64_t clock_id, std::uint16_t sequence_id, std::uint8_t control,
                      std::uint8_t log_interval) {
  out.push_back(static_cast<std::uint8_t>(type) & 0x0F);  // transportSpecific 0
  out.push_back(0x02);                                     // versionPTP
  // The length counts the header too: a Sync with its 10-byte body says 44.
  put16(out, static_cast<std::uint16_t>(kPtpHeaderBytes + body_bytes));
  out.push_back(0);  // domainNumber
  out.push_back(0);  // reserved
  put16(out, flags);
  put_zeros(out, 8);  // correctionField
  put_zeros(out, 4);  // reserved
  put64(out, clock_id);
  put16(out, kPortNumber);
  put16(out, sequence_id);
  out.push_back(control);
  out.push_back(log_interval);
}

// 1,500,000,000 ns becomes 1 second and 500,000,000 nanoseconds. The seconds of any 64-bit
// nanosecond count fit in the 6 bytes.
void write_ptp_timestamp(Bytes& out, std::uint64_t ns) {
  const std::uint64_t seconds = ns / 1'000'000'000;
  const auto nanos = static_cast<std::uint32_t>(ns % 1'000'000'000);
  append_be(out, seconds, 6);
  append_be(out, nanos, 4);
}

Bytes build_ptp_sync(std::uint64_t clock_id, std::uint16_t sequence_id, std::uint64_t origin_ns) {
  Bytes out = message(PtpMessageType::Sync, 10, kFlagsTwoStepUnicast, clock_id, sequence_id, 0, kLogEighthSecond);
  write_ptp_timestamp(out, origin_ns);
  return out;
}

// Must carry the sequence number of its Sync, as that is how the two are paired.
Bytes build_ptp_follow_up(std::uint64_t clock_id, std::uint16_t sequence_id, std::uint64_t precise_origin_ns) {
  Bytes out = message(PtpMessageType::FollowUp, 10, kFlagsUnicast, clock_id, sequence_id, 2, kLogEighthSecond);
  write_ptp_timestamp(out, precise_origin_ns);
  return out;
}

Bytes build_ptp_delay_resp(std::uint64_t clock_id, std::uint16_t sequence_id, std::uint64_t receive_ns,
                           const PtpPortIdentity& requester) {
  // The body is the 10-byte timestamp and the requester's 10-byte port identity.
  Bytes out = message(PtpMessageType::DelayResp, 20, kFlagsUnicast, clock_id, sequence_id, 3, kLogEighthSecond);
  write_ptp_timestamp(out, receive_ns);
  out.insert(out.end(), requester.begin(), requester.end());
  return out;
}

Bytes build_ptp_announce(std::uint64_t clock_id, std::uint16_t sequence_id) {
  // 42 is 30 bytes of Announce fields plus the 12-byte path trace TLV. The last argument, 0, is
  // the base-2 logarithm of the interval: one second.
  Bytes out = message(PtpMessageType::Announce, 42, kFlagsUnicast, clock_id, sequence_id, 5, 0);
  put_zeros(out, 10);  // originTimestamp
  put16(out, 0);       // currentUtcOffset
  out.push_back(0);    // reserved
  out.push_back(0x80);  // grandmasterPriority1
  out.insert(out.end(), {6, 0x21, 0x43, 0x6A});  // clockClass, clockAccuracy, offsetScaledLogVariance
  out.push_back(0x80);                           // grandmasterPriority2
  put64(out, clock_id);                          // grandmasterIdentity
  put16(out, 0);                                 // stepsRemoved
  out.push_back(0x20);                           // timeSource: GPS
  put16(out, 0x0008);                            // PATH_TRACE TLV
  // Room for one identity, ours, which agrees with the zero steps removed above.
  put16(out, 8);
  put64(out, clock_id);
  return out;
}

Bytes build_ptp_signaling(std::uint64_t clock_id, std::uint16_t sequence_id) {
  // 72 is the 10-byte target, then TLVs of 4 + 22 and 4 + 32 bytes; a changed TLV length must
  // change this sum too.
  Bytes out = message(PtpMessageType::Signaling, 72, kFlagsUnicast, clock_id, sequence_id, 5, 0x80);
  put_zeros(out, 10);  // targetPortIdentity
  put_apple_tlv(out, 22, 0x01);
  put_apple_tlv(out, 32, 0x05);
  return out;
}

std::optional<PtpHeader> parse_ptp_header(std::span<const std::uint8_t> datagram) {
  // Only the low 4 bits are the major version, so 0x12 passes as well as 0x02.
  if (datagram.size() < kPtpHeaderBytes || (datagram[1] & 0x0F) != 2) return std::nullopt;
  PtpHeader header;
  header.type = datagram[0] & 0x0F;
  header.sequence_id = static_cast<std::uint16_t>(read_be(datagram, 30, 2));
  for (std::size_t i = 0; i < header.source.size(); ++i) header.source[i] = datagram[20 + i];
  return header;
}

std::optional<std::int64_t> parse_ptp_body_timestamp(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kPtpHeaderBytes + 10) return std::nullopt;
  const std::uint64_t seconds = read_be(datagram, kPtpHeaderBytes, 6);
  const std::uint64_t nanos = read_be(datagram, kPtpHeaderBytes + 6, 4);
  // Checked before the multiplication: 6 bytes of seconds can reach about 2.8 × 10^14, which in
  // nanoseconds would overflow 64 bits.
  if (seconds > kMaxPtpTimestampSeconds || nanos >= 1'000'000'000) return std::nullopt;
  return static_cast<std::int64_t>(seconds * 1'000'000'000 + nanos);
}

std::optional<PtpAnnouncedClock> parse_ptp_announce(std::span<const std::uint8_t> datagram) {
  // 64 is the 34-byte header plus the 30 bytes of fixed fields, so an Announce without any TLV is
  // accepted.
  if (datagram.size() < 64) return std::nullopt;
  // Offsets count from the start of the datagram: the class follows 14 body bytes (34 + 14 = 48),
  // and the identity starts 5 bytes later.
  return PtpAnnouncedClock{read_be(datagram, 53, 8), datagram[48]};
}

}  // namespace corvane::ap2
