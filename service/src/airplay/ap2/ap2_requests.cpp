#include "airplay/ap2/ap2_requests.hpp"

#include <optional>

#include <fmt/format.h>

#include "airplay/ap2/bplist.hpp"

namespace corvane::ap2 {
namespace {

using plist::Array;
using plist::Dict;
using plist::Value;

Value integer(std::uint64_t value) { return Value(value); }

// A port read from a property list: an integer in 0..65535, else none. Receivers send
// small non-negative integers; anything else is not a port we could use.
std::optional<std::uint16_t> port_of(const Value* value) {
  if (value == nullptr) return std::nullopt;
  const auto* number = value->get<std::int64_t>();
  if (number == nullptr || *number < 0 || *number > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

}  // namespace

StreamParams buffered_stream_params(bool use_aac) {
  if (use_aac) return {kStreamTypeBuffered, kCompressionAacLc, kSpfAac, kAudioFormatAacLc, kBufferedLatencyFrames};
  return {kStreamTypeBuffered, kCompressionAlac, kSpfAlac, kAudioFormatAlac, kBufferedLatencyFrames};
}

StreamParams realtime_stream_params(std::uint32_t latency_ms) {
  const auto frames = static_cast<std::uint32_t>(std::uint64_t{latency_ms} * 44100 / 1000);
  return {kStreamTypeRealtime, kCompressionAlac, kSpfAlac, kAudioFormatAlac, frames};
}

std::vector<std::uint8_t> timing_ntp_body(std::string_view device_id, std::string_view session_uuid,
                                          std::uint16_t timing_port) {
  return plist::write_binary(Value(Dict{{"deviceID", Value(std::string(device_id))},
                                        {"sessionUUID", Value(std::string(session_uuid))},
                                        {"timingProtocol", Value("NTP")},
                                        {"timingPort", integer(timing_port)}}));
}

std::vector<std::uint8_t> timing_ptp_body(std::string_view device_id, std::string_view session_uuid,
                                          const IpAddress& local_address, std::uint64_t clock_id,
                                          std::string_view identity) {
  const Value peer(Dict{{"Addresses", Value(Array{Value(local_address.to_string())})},
                        {"ClockID", integer(clock_id)},
                        {"DeviceType", integer(0)},
                        {"ID", Value(std::string(identity))},
                        {"SupportsClockPortMatchingOverride", Value(false)}});
  return plist::write_binary(Value(Dict{{"deviceID", Value(std::string(device_id))},
                                        {"sessionUUID", Value(std::string(session_uuid))},
                                        {"timingProtocol", Value("PTP")},
                                        {"timingPeerInfo", peer},
                                        {"timingPeerList", Value(Array{peer})}}));
}

std::vector<std::uint8_t> stream_setup_body(const Key32& shared_key, std::uint16_t control_port,
                                            const StreamParams& params, std::uint32_t stream_connection_id) {
  const Value stream(Dict{{"audioFormat", integer(params.audio_format)},
                          {"audioMode", Value("default")},
                          {"controlPort", integer(control_port)},
                          {"ct", integer(params.ct)},
                          {"isMedia", Value(true)},
                          {"latencyMax", integer(std::max(params.latency, kLatencyMaxFloor))},
                          {"latencyMin", integer(std::min(params.latency, kLatencyMinCeiling))},
                          {"shk", Value(plist::Data(shared_key.data(), shared_key.data() + shared_key.size()))},
                          {"spf", integer(params.spf)},
                          {"sr", integer(44100)},
                          {"type", integer(params.type)},
                          {"supportsDynamicStreamID", Value(false)},
                          {"streamConnectionID", integer(stream_connection_id)}});
  return plist::write_binary(Value(Dict{{"streams", Value(Array{stream})}}));
}

std::string volume_body(float db) { return fmt::format("volume: {:.6f}\r\n", db); }

std::vector<std::uint8_t> peers_body(std::span<const IpAddress> addresses) {
  Array list;
  for (const auto& address : addresses) list.emplace_back(address.to_string());
  return plist::write_binary(Value(std::move(list)));
}

NetworkTime split_network_time(std::uint64_t nanoseconds) {
  constexpr std::uint64_t kBillion = 1'000'000'000;
  // floor(rest × 2^64 / 10^9) by binary long division, one quotient bit at a time: exact,
  // and the remainder stays below 2 × 10^9.
  std::uint64_t rest = nanoseconds % kBillion;
  std::uint64_t frac = 0;
  for (int bit = 0; bit < 64; ++bit) {
    rest <<= 1;
    frac <<= 1;
    if (rest >= kBillion) {
      rest -= kBillion;
      frac |= 1;
    }
  }
  return {nanoseconds / kBillion, frac};
}

std::vector<std::uint8_t> rate_anchor_body(std::uint64_t rate, std::uint32_t rtp_time, NetworkTime time,
                                           std::uint64_t timeline_id) {
  return plist::write_binary(Value(Dict{{"rate", integer(rate)},
                                        {"rtpTime", integer(rtp_time)},
                                        {"networkTimeSecs", integer(time.secs)},
                                        {"networkTimeFrac", integer(time.frac)},
                                        {"networkTimeTimelineID", integer(timeline_id)},
                                        {"networkTimeId", integer(timeline_id)}}));
}

std::vector<std::uint8_t> flush_buffered_body(std::uint32_t until_seq, std::uint32_t until_ts) {
  return plist::write_binary(
      Value(Dict{{"flushUntilSeq", integer(until_seq)}, {"flushUntilTS", integer(until_ts)}}));
}

TimingSetupReply timing_setup_reply(std::span<const std::uint8_t> body) {
  if (body.empty()) return {};
  auto value = plist::read_binary(body);
  if (!value || value->get<Dict>() == nullptr) return {};
  return {port_of(value->find("eventPort")).value_or(0), port_of(value->find("timingPort")).value_or(0)};
}

Result<StreamSetupReply> stream_setup_reply(std::span<const std::uint8_t> body) {
  auto value = with_context(plist::read_binary(body), "parsing SETUP(stream) plist response");
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->get<Dict>() == nullptr) return fail("SETUP response not a dict");
  const Value* streams = value->find("streams");
  const auto* list = streams ? streams->get<Array>() : nullptr;
  if (list == nullptr) return fail("SETUP response missing streams[]");
  if (list->empty() || list->front().get<Dict>() == nullptr) return fail("SETUP response streams[0] missing");
  const Value& first = list->front();
  // Port 0 names no port at all: audio sent there fails at once, so the SETUP is refused
  // here rather than leave a session that dies at its first packet.
  const auto data_port = port_of(first.find("dataPort"));
  if (!data_port || *data_port == 0) return fail("SETUP response missing dataPort");
  return StreamSetupReply{*data_port, port_of(first.find("controlPort")).value_or(*data_port)};
}

}  // namespace corvane::ap2
