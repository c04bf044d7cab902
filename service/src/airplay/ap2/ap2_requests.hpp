// The bodies of the AirPlay 2 requests outside pairing and the readers of their answers, on
// bytes: timing SETUP (NTP and PTP), stream SETUP with its latency clamps, SET_PARAMETER
// volume, SETPEERS, SETRATEANCHORTIME with its binary fraction, FLUSHBUFFERED. The
// requests themselves are members of Ap2RtspConnection.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "airplay/ap2/ap2_crypto.hpp"
#include "base/error.hpp"
#include "base/net.hpp"

namespace corvane::ap2 {

inline constexpr std::string_view kBinaryPlistType = "application/x-apple-binary-plist";

// Stream types and their values (protocol facts: what receivers accept).
inline constexpr std::uint64_t kStreamTypeRealtime = 96;
inline constexpr std::uint64_t kStreamTypeBuffered = 103;
inline constexpr std::uint64_t kCompressionAlac = 2;
inline constexpr std::uint64_t kCompressionAacLc = 4;
inline constexpr std::uint64_t kSpfAlac = 352;
inline constexpr std::uint64_t kSpfAac = 1024;
inline constexpr std::uint64_t kAudioFormatAlac = 0x40000;
inline constexpr std::uint64_t kAudioFormatAacLc = 0x400000;
inline constexpr std::uint32_t kBufferedLatencyFrames = 88200;
// latencyMin never above, latencyMax never below these (frames at 44100 Hz).
inline constexpr std::uint32_t kLatencyMinCeiling = 11025;
inline constexpr std::uint32_t kLatencyMaxFloor = 88200;

// The SSRC field of a buffered packet names the packet's audio format, not a random source
// (protocol fact: buffered streams carry their encoding there; AAC-LC at 44100 Hz stereo is
// 0x16000000). Observed peer behaviour: the lab's receiver picks its decoder from this
// field, packet by packet, and drops every packet whose code it does not know, so a random
// SSRC plays nothing. No code is known for ALAC at 44100 Hz, 16-bit stereo; that receiver
// takes 0x0000FACE for it (the tag it gives its own 44.1 kHz ALAC).
inline constexpr std::uint32_t kBufferedSsrcAacLc = 0x16000000;
inline constexpr std::uint32_t kBufferedSsrcAlac = 0x0000FACE;
constexpr std::uint32_t buffered_stream_ssrc(bool use_aac) { return use_aac ? kBufferedSsrcAacLc : kBufferedSsrcAlac; }

// Ports 0 when absent (an event port of 0 means no event channel).
struct TimingSetupReply {
  std::uint16_t event_port = 0;
  std::uint16_t timing_port = 0;
  friend bool operator==(const TimingSetupReply&, const TimingSetupReply&) = default;
};

struct StreamSetupReply {
  std::uint16_t data_port = 0;     // UDP for realtime audio, TCP for buffered audio
  std::uint16_t control_port = 0;  // the data port when the receiver gives none
  friend bool operator==(const StreamSetupReply&, const StreamSetupReply&) = default;
};

struct StreamParams {
  std::uint64_t type = 0;
  std::uint64_t ct = 0;
  std::uint64_t spf = 0;
  std::uint64_t audio_format = 0;
  std::uint32_t latency = 0;  // frames at 44100 Hz
};

// The buffered kinds (AAC-LC or ALAC) and the realtime kind for a latency in milliseconds.
StreamParams buffered_stream_params(bool use_aac);
StreamParams realtime_stream_params(std::uint32_t latency_ms);

std::vector<std::uint8_t> timing_ntp_body(std::string_view device_id, std::string_view session_uuid,
                                          std::uint16_t timing_port);
std::vector<std::uint8_t> timing_ptp_body(std::string_view device_id, std::string_view session_uuid,
                                          const IpAddress& local_address, std::uint64_t clock_id,
                                          std::string_view identity);
std::vector<std::uint8_t> stream_setup_body(const Key32& shared_key, std::uint16_t control_port,
                                            const StreamParams& params, std::uint32_t stream_connection_id);
// "volume: {:.6}" CR LF.
std::string volume_body(float db);
std::vector<std::uint8_t> peers_body(std::span<const IpAddress> addresses);

// A network time in nanoseconds as whole seconds and a 64-bit binary fraction.
struct NetworkTime {
  std::uint64_t secs = 0;
  std::uint64_t frac = 0;
};
NetworkTime split_network_time(std::uint64_t nanoseconds);
std::vector<std::uint8_t> rate_anchor_body(std::uint64_t rate, std::uint32_t rtp_time, NetworkTime time,
                                           std::uint64_t timeline_id);
std::vector<std::uint8_t> flush_buffered_body(std::uint32_t until_seq, std::uint32_t until_ts);

// Never fails: an unreadable or incomplete answer gives 0 for what is missing. A port
// outside 0..65535 counts as missing.
TimingSetupReply timing_setup_reply(std::span<const std::uint8_t> body);
// The 200 answer of a stream SETUP; a `dataPort` of 0 counts as missing.
Result<StreamSetupReply> stream_setup_reply(std::span<const std::uint8_t> body);

}  // namespace corvane::ap2
