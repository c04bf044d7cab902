/*
 * Pins the byte layout of the PTP messages in both directions. Messages built from fixed inputs
 * are compared, as hex text, with strings written out by hand, so an error in the builders cannot
 * hide in the expected values. The parsers are then given built messages that have been cut short
 * or altered, to find the exact length, version and time at which they begin to refuse.
 */
#include "airplay/ap2/ap2_ptp_wire.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"

namespace corvane::ap2 {
namespace {

// All sixteen hex digits differ, so a swapped or missing byte shows in the comparison.
constexpr std::uint64_t kClockId = 0x0123456789ABCDEF;

// The header as it must go out: type, version 2, length, domain 0, flags, a zero
// correctionField, our clock identity with port 0x8005, sequenceId, control, interval.
std::string header(std::string type_and_length, std::string flags, std::string seq, std::string control,
                   std::string interval) {
  // In bytes: 4 + 2 + 2 + 8 + 4 + 10 + 2 + 1 + 1 = 34, the header length the parser demands.
  return type_and_length + "0000" + flags + "0000000000000000" + "00000000" + "0123456789abcdef8005" + seq + control +
         interval;
}

struct MessageCase {
  const char* name;
  Bytes bytes;
  std::string expected;
};

TEST(PtpWire, EveryMessageWeSendHasItsExactBytes) {
  // Ten different bytes, so the test also sees whether the requester's identity is copied in
  // order.
  const PtpPortIdentity requester{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // 1.5 s: seconds 1 (48 bits), nanoseconds 500,000,000 (32 bits).
  const std::string t_1_5s = "000000000001" "1dcd6500";
  // The last header field is a signed power of two in seconds: fd is −3, or 125 ms, for Sync and
  // Follow_Up, and 00 is one second for Announce.
  const MessageCase cases[] = {
      {"Sync", build_ptp_sync(kClockId, 7, 1'500'000'000), header("0002002c", "0608", "0007", "00", "fd") + t_1_5s},
      {"Follow_Up", build_ptp_follow_up(kClockId, 0xFFFF, 1'500'000'000),
       header("0802002c", "0408", "ffff", "02", "fd") + t_1_5s},
      {"Delay_Resp", build_ptp_delay_resp(kClockId, 3, 1'500'000'000, requester),
       header("09020036", "0408", "0003", "03", "fd") + t_1_5s + "0102030405060708090a"},
      {"Announce", build_ptp_announce(kClockId, 1),
       header("0b02004c", "0408", "0001", "05", "00") + "00000000000000000000" + "0000" + "00" + "80" + "0621436a" +
           "80" + "0123456789abcdef" + "0000" + "20" + "00080008" + "0123456789abcdef"},
      {"Signaling", build_ptp_signaling(kClockId, 2),
       header("0c02006a", "0408", "0002", "05", "80") + "00000000000000000000" + "0003" + "0016" + "000d93" + "000001" +
           "00000301" + std::string(24, '0') + "0003" + "0020" + "000d93" + "000005" + "00000301" +
           std::string(44, '0')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_text(c.bytes), c.expected) << c.name;
    // messageLength says the whole message.
    ASSERT_GE(c.bytes.size(), 4u);
    // The length is stored high byte first. For Announce, 00 4c is 76, the size of the whole
    // message with its header.
    EXPECT_EQ((c.bytes[2] << 8 | c.bytes[3]), static_cast<int>(c.bytes.size())) << c.name;
  }
  EXPECT_EQ(build_ptp_sync(kClockId, 0, 0).size(), 44u);
  EXPECT_EQ(build_ptp_follow_up(kClockId, 0, 0).size(), 44u);
  EXPECT_EQ(build_ptp_delay_resp(kClockId, 0, 0, requester).size(), 54u);
  EXPECT_EQ(build_ptp_announce(kClockId, 0).size(), 76u);
  EXPECT_EQ(build_ptp_signaling(kClockId, 0).size(), 106u);
}

TEST(PtpWire, TimestampsSplitIntoSecondsAndNanoseconds) {
  // 999,999,999 ns is the last value before the carry: one more turns the nanoseconds to 0 and the
  // seconds to 1.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "00000000000000000000"},
      {999'999'999, "0000000000003b9ac9ff"},
      {1'000'000'000, "00000000000100000000"},
      // The largest count: 18446744073 s and 709551615 ns; the top byte of the seconds stays 0.
      {UINT64_MAX, "00044b82fa092a4ae5ff"},
  };
  for (const auto& [ns, expected] : cases) {
    Bytes out;
    write_ptp_timestamp(out, ns);
    EXPECT_EQ(hex_text(out), expected) << ns;
  }
}

TEST(PtpWire, ReceivedHeadersNeedALengthOfThirtyFourAndVersionTwo) {
  Bytes sync = build_ptp_sync(kClockId, 0x1234, 0);
  const auto parsed = parse_ptp_header(sync);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, 0);
  EXPECT_EQ(parsed->sequence_id, 0x1234);
  EXPECT_EQ(parsed->source, (PtpPortIdentity{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x80, 0x05}));

  // The length field inside still says 44, so the header is accepted by the bytes at hand and not
  // by what the message claims.
  EXPECT_TRUE(parse_ptp_header(std::span(sync).first(34)));
  EXPECT_FALSE(parse_ptp_header(std::span(sync).first(33)));
  Bytes version1 = sync;
  version1[1] = 0x01;
  EXPECT_FALSE(parse_ptp_header(version1));
  // Only the low four bits carry the version (the high ones are minorVersionPTP).
  Bytes minor = sync;
  minor[1] = 0x12;
  EXPECT_TRUE(parse_ptp_header(minor));
}

TEST(PtpWire, BodyTimestampsOutsideAnyClockAreRefused) {
  // Writes both fields directly, high byte first, because the builder takes one nanosecond count
  // and could not express a fraction of a whole second or more. For the seconds the shifts run
  // from 40 down to 0.
  const auto with_time = [](std::uint64_t seconds, std::uint32_t nanos) {
    Bytes out = build_ptp_follow_up(kClockId, 0, 0);
    for (int i = 0; i < 6; ++i) out[34 + i] = static_cast<std::uint8_t>(seconds >> (40 - 8 * i));
    for (int i = 0; i < 4; ++i) out[40 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
    return out;
  };
  EXPECT_EQ(parse_ptp_body_timestamp(with_time(2, 5)), 2'000'000'005);
  // The largest time accepted: 9,000,000,000 s is 9 × 10^18 ns, which with the fraction still fits
  // a signed 64-bit count. One second more is refused.
  EXPECT_EQ(parse_ptp_body_timestamp(with_time(9'000'000'000, 999'999'999)), 9'000'000'000'999'999'999);
  EXPECT_FALSE(parse_ptp_body_timestamp(with_time(9'000'000'001, 0)));
  EXPECT_FALSE(parse_ptp_body_timestamp(with_time(0xFFFFFFFFFFFF, 0)));
  EXPECT_FALSE(parse_ptp_body_timestamp(with_time(1, 1'000'000'000)));
  const Bytes whole = with_time(1, 0);
  // The timestamp ends at byte 44, so 43 bytes cut off its last byte.
  EXPECT_FALSE(parse_ptp_body_timestamp(std::span(whole).first(43)));
}

TEST(PtpWire, AnnouncesGiveTheirGrandmasterFromSixtyFourBytesOn) {
  Bytes announce = build_ptp_announce(0x1122334455667788, 0);
  const auto parsed = parse_ptp_announce(announce);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->grandmaster_id, 0x1122334455667788u);
  EXPECT_EQ(parsed->clock_class, 6);
  // The final 12 bytes of the built message may be missing. One byte fewer than 64 is refused,
  // though the identity itself would still be complete.
  EXPECT_TRUE(parse_ptp_announce(std::span(announce).first(64)));
  EXPECT_FALSE(parse_ptp_announce(std::span(announce).first(63)));
}

TEST(PtpWire, TypeNames) {
  // 2 and 15 stand for the type numbers without a name of their own, which must give "other".
  const std::pair<int, const char*> cases[] = {{0, "Sync"},        {1, "Delay_Req"}, {8, "Follow_Up"},
                                               {9, "Delay_Resp"},  {11, "Announce"}, {12, "Signaling"},
                                               {2, "other"},       {15, "other"}};
  for (const auto& [type, name] : cases) EXPECT_EQ(ptp_type_name(static_cast<std::uint8_t>(type)), name);
}

}  // namespace
}  // namespace corvane::ap2
