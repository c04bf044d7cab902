/*
 * Encodes request parameters as binary property lists, or as one text line for the volume, and
 * reads ports back out of the SETUP answers. The functions share no state: arguments come in,
 * bytes or small structs go out. Stream parameters are chosen first and then handed to the stream
 * body, and a nanosecond time is split before it goes into the rate anchor. Both reply readers use
 * the same test for a port but differ on a missing one: the timing reader reports 0, the stream
 * reader fails without a data port.
 */
#include "airplay/ap2/ap2_requests.hpp"

#include <optional>

#include <fmt/format.h>

#include "airplay/ap2/bplist.hpp"

namespace corvane::ap2 {
namespace {

PlistValue integer(std::uint64_t value) { return PlistValue(value); }

// A port read from a property list: an integer in 0..65535, else none. Receivers send
// small non-negative integers; anything else is not a port we could use.
std::optional<std::uint16_t> port_of(const PlistValue* value) {
  if (value == nullptr) return std::nullopt;
  const auto* number = value->get<std::int64_t>();
  // The range is checked on the 64-bit value before the cast: cast first, 65536 would turn into
  // port 0 and -1 into port 65535.
  if (number == nullptr || *number < 0 || *number > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

}  // namespace

// The initialisers go by position: type, ct, spf, audio_format, latency. The first four are all
// 64-bit, so a swapped pair would still compile. ct, spf and audio_format must describe the same
// encoding and change together.
StreamParams buffered_stream_params(bool use_aac) {
  if (use_aac) return {kStreamTypeBuffered, kCompressionAacLc, kSpfAac, kAudioFormatAacLc, kBufferedLatencyFrames};
  return {kStreamTypeBuffered, kCompressionAlac, kSpfAlac, kAudioFormatAlac, kBufferedLatencyFrames};
}

StreamParams realtime_stream_params(std::uint32_t latency_ms) {
  // The product needs 64 bits, as 32 bits would overflow from 97392 ms on. Dividing last keeps the
  // precision and drops only the final fraction: 250 ms gives 11025 frames, 1 ms gives 44.
  const auto frames = static_cast<std::uint32_t>(std::uint64_t{latency_ms} * 44100 / 1000);
  return {kStreamTypeRealtime, kCompressionAlac, kSpfAlac, kAudioFormatAlac, frames};
}

std::vector<std::uint8_t> timing_ntp_body(std::string_view device_id, std::string_view session_uuid,
                                          std::uint16_t timing_port) {
  return write_binary_plist(PlistValue(PlistDict{{"deviceID", PlistValue(std::string(device_id))},
                                                 {"sessionUUID", PlistValue(std::string(session_uuid))},
                                                 {"timingProtocol", PlistValue("NTP")},
                                                 {"timingPort", integer(timing_port)}}));
}

std::vector<std::uint8_t> timing_ptp_body(std::string_view device_id, std::string_view session_uuid,
                                          const IpAddress& local_address, std::uint64_t clock_id,
                                          std::string_view identity) {
  // One entry serves as timingPeerInfo and as the sole element of timingPeerList, so the two
  // cannot disagree.
  const PlistValue peer(PlistDict{{"Addresses", PlistValue(PlistArray{PlistValue(local_address.to_string())})},
                                  {"ClockID", integer(clock_id)},
                                  {"DeviceType", integer(0)},
                                  {"ID", PlistValue(std::string(identity))},
                                  {"SupportsClockPortMatchingOverride", PlistValue(false)}});
  return write_binary_plist(PlistValue(PlistDict{{"deviceID", PlistValue(std::string(device_id))},
                                                 {"sessionUUID", PlistValue(std::string(session_uuid))},
                                                 {"timingProtocol", PlistValue("PTP")},
                                                 {"timingPeerInfo", peer},
                                                 {"timingPeerList", PlistValue(PlistArray{peer})}}));
}

std::vector<std::uint8_t> stream_setup_body(const Key32& shared_key, std::uint16_t control_port,
                                            const StreamParams& params, std::uint32_t stream_connection_id) {
  // The latency can only widen the window set by the two constants: 22050 frames sends latencyMin
  // 11025 and latencyMax 88200, 4410 lowers the minimum to 4410, and 100000 raises the maximum to
  // 100000. latencyMin thus stays below latencyMax.
  const PlistValue stream(
      PlistDict{{"audioFormat", integer(params.audio_format)},
                {"audioMode", PlistValue("default")},
                {"controlPort", integer(control_port)},
                {"ct", integer(params.ct)},
                {"isMedia", PlistValue(true)},
                {"latencyMax", integer(std::max(params.latency, kLatencyMaxFloor))},
                {"latencyMin", integer(std::min(params.latency, kLatencyMinCeiling))},
                {"shk", PlistValue(PlistData(shared_key.data(), shared_key.data() + shared_key.size()))},
                {"spf", integer(params.spf)},
                {"sr", integer(44100)},
                {"type", integer(params.type)},
                {"supportsDynamicStreamID", PlistValue(false)},
                {"streamConnectionID", integer(stream_connection_id)}});
  return write_binary_plist(PlistValue(PlistDict{{"streams", PlistValue(PlistArray{stream})}}));
}

// Fixed notation keeps small values out of exponent form: -20.5 becomes -20.500000.
std::string volume_body(float db) { return fmt::format("volume: {:.6f}\r\n", db); }

std::vector<std::uint8_t> peers_body(std::span<const IpAddress> addresses) {
  PlistArray list;
  for (const auto& address : addresses) list.emplace_back(address.to_string());
  return write_binary_plist(PlistValue(std::move(list)));
}

// For 1500000000 ns the whole part is 1 and rest is 500000000. The first doubling reaches 10^9,
// leaves 0 and sets a bit that the other 63 shifts carry to the top, so frac is
// 0x8000000000000000, one half.
NetworkTime split_network_time(std::uint64_t nanoseconds) {
  constexpr std::uint64_t kBillion = 1'000'000'000;
  // floor(rest × 2^64 / 10^9) by binary long division, one quotient bit at a time: exact,
  // and the remainder stays below 2 × 10^9.
  std::uint64_t rest = nanoseconds % kBillion;
  std::uint64_t frac = 0;
  for (int bit = 0; bit < 64; ++bit) {
    rest <<= 1;
    frac <<= 1;
    // rest enters each round below 10^9, so one subtraction after the doubling is enough.
    if (rest >= kBillion) {
      rest -= kBillion;
      frac |= 1;
    }
  }
  return {nanoseconds / kBillion, frac};
}

std::vector<std::uint8_t> rate_anchor_body(std::uint64_t rate, std::uint32_t rtp_time, NetworkTime time,
                                           std::uint64_t timeline_id) {
  // The fraction needs the full unsigned 64-bit range, because half a second or more sets its top
  // bit.
  return write_binary_plist(PlistValue(PlistDict{{"rate", integer(rate)},
                                                 {"rtpTime", integer(rtp_time)},
                                                 {"networkTimeSecs", integer(time.secs)},
                                                 {"networkTimeFrac", integer(time.frac)},
                                                 {"networkTimeTimelineID", integer(timeline_id)},
                                                 {"networkTimeId", integer(timeline_id)}}));
}

std::vector<std::uint8_t> flush_buffered_body(std::uint32_t until_seq, std::uint32_t until_ts) {
  return write_binary_plist(
      PlistValue(PlistDict{{"flushUntilSeq", integer(until_seq)}, {"flushUntilTS", integer(until_ts)}}));
}

TimingSetupReply timing_setup_reply(std::span<const std::uint8_t> body) {
  if (body.empty()) return {};
  auto value = read_binary_plist(body);
  // The root must be a dictionary before keys are looked up. After that each port falls back to 0
  // on its own, so a bad timingPort does not cost the caller a good eventPort.
  if (!value || value->get<PlistDict>() == nullptr) return {};
  return {port_of(value->find("eventPort")).value_or(0), port_of(value->find("timingPort")).value_or(0)};
}

Result<StreamSetupReply> stream_setup_reply(std::span<const std::uint8_t> body) {
  auto value = with_context(read_binary_plist(body), "parsing SETUP(stream) plist response");
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->get<PlistDict>() == nullptr) return fail("SETUP response not a dict");
  const PlistValue* streams = value->find("streams");
  const auto* list = streams ? streams->get<PlistArray>() : nullptr;
  if (list == nullptr) return fail("SETUP response missing streams[]");
  // The empty test comes first because front() on an empty array is undefined.
  if (list->empty() || list->front().get<PlistDict>() == nullptr) return fail("SETUP response streams[0] missing");
  const PlistValue& first = list->front();
  // Port 0 names no port at all: audio sent there fails at once, so the SETUP is refused
  // here rather than leave a session that dies at its first packet.
  const auto data_port = port_of(first.find("dataPort"));
  if (!data_port || *data_port == 0) return fail("SETUP response missing dataPort");
  // A controlPort that is absent, not an integer or out of range takes the data port: dataPort
  // 6001 alone gives 6001 for both.
  return StreamSetupReply{*data_port, port_of(first.find("controlPort")).value_or(*data_port)};
}

}  // namespace corvane::ap2
