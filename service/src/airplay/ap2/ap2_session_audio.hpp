// The two audio senders of an AirPlay 2 session; a session runs exactly one of them. They
// are parts of the session (ap2_session) and log under its target.
//
// - The realtime sender, thread `corvane-ap2-rtp:{name}`: ALAC escape frames of 352 stereo
//   frames in sealed RTP packets over UDP, one every 7981859 ns from its start (silence
//   when the source is quiet), each kept in the resend buffer for the resend responder.
// - The buffered sender, thread `corvane-ap2-buffered:{name}`: AAC-LC frames of 1024 stereo
//   frames or ALAC frames of 352 in sealed RTP packets on the TCP data connection, each
//   behind a 2-byte length; it starts the receiver's timeline with SETRATEANCHORTIME at the
//   first audio and then sends on the wall clock, sending any backlog without sleeping.
//
// Both read the session's audio subscription, publish the RTP time of their next packet,
// set the dead flag when the receiver can no longer be reached, and end on the stop flag
// or when the subscription closes. The payload of every packet is sealed with `seal_audio`
// under the pairing's shared key.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "airplay/ap2/ap2_crypto.hpp"
#include "airplay/ptp_clock.hpp"
#include "airplay/rtp_pacer.hpp"
#include "airplay/timing.hpp"
#include "audio/broadcaster.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/socket.hpp"

namespace corvane::ap2 {

using Flag = std::shared_ptr<std::atomic<bool>>;
using SharedSeq = std::shared_ptr<std::atomic<std::uint16_t>>;

// Stereo frames per packet and the packet period of the buffered streams (F x 10^9 / 44100,
// rounded down); the realtime stream's are those of `airplay::kRtpPacketPeriodNs`.
inline constexpr std::uint32_t kAlacPacketFrames = 352;
inline constexpr std::uint32_t kAacPacketFrames = 1024;
inline constexpr std::uint64_t kAacPacketPeriodNs = 23219954;
// A write on the data connection blocked for longer than this means the receiver has
// stopped reading; `spawn_buffered_sender` sets it on the socket.
inline constexpr std::chrono::milliseconds kDataSendTimeout{2000};

struct RealtimeSenderArgs {
  Receiver<PcmChunk> audio_rx;  // the session's audio subscription
  std::string name;             // the receiver's name
  SocketAddress data_addr;      // the receiver's IP and the data port of the stream SETUP
  UniqueFd socket;              // a duplicate of the session's audio UDP socket; closed at the end
  Flag stop_flag;
  Flag dead_flag;
  airplay::SharedRtpTime rtp_time;  // the next packet's RTP time, read by the sync sender
  std::shared_ptr<airplay::ResendBuffer> resend_buffer;
  Key32 key;  // the pairing's shared key
  std::uint32_t first_rtp_time = 0;
  std::uint32_t ssrc = 0;
  std::uint16_t first_seq = 0;
};

// One SETRATEANCHORTIME: play `rtp_time` at `network_time_ns` on timeline `timeline_id`.
struct RateAnchor {
  std::uint64_t rate = 1;
  std::uint32_t rtp_time = 0;
  std::uint64_t network_time_ns = 0;
  std::uint64_t timeline_id = 0;
  friend bool operator==(const RateAnchor&, const RateAnchor&) = default;
};
// Sends one SETRATEANCHORTIME on the session's shared control connection, holding the
// connection's mutex for that one request and no other lock.
using AnchorRequest = std::function<Result<void>(const RateAnchor&)>;

struct BufferedSenderArgs {
  Receiver<PcmChunk> audio_rx;
  std::string name;
  UniqueFd data_socket;  // the TCP data connection; closed at the end
  Flag stop_flag;
  airplay::SharedRtpTime rtp_time;  // the next RTP time and sequence number, read by the
  SharedSeq seq;                    // session's stop for FLUSHBUFFERED
  AnchorRequest anchor;             // SETRATEANCHORTIME on the shared connection
  std::shared_ptr<const airplay::PtpClock> clock;
  Flag dead_flag;
  Key32 key;
  std::uint32_t first_rtp_time = 0;
  std::uint32_t ssrc = 0;  // the stream's format code (`buffered_stream_ssrc`), not a random value
  std::uint16_t first_seq = 0;
  bool use_aac = false;  // AAC-LC when the receiver took that SETUP, else ALAC
};

// Starts the thread; the session joins it. Fails with the thread-spawn (or socket option)
// error. `pacing` is a test seam: the clock and the wait for audio.
Result<std::thread> spawn_realtime_sender(RealtimeSenderArgs args, airplay::RtpPacing pacing = {});
Result<std::thread> spawn_buffered_sender(BufferedSenderArgs args, airplay::RtpPacing pacing = {});

// The senders themselves, on the calling thread.
void run_realtime_sender(RealtimeSenderArgs args, airplay::RtpPacing pacing = {});
void run_buffered_sender(BufferedSenderArgs args, airplay::RtpPacing pacing = {});

// The anchor's network time: `timeline_ns` + 0.5 s rounded up to a whole second, in
// nanoseconds (saturated at the end of the 64-bit range).
std::uint64_t anchor_network_time(std::uint64_t timeline_ns);

// One buffered frame: the 2-byte big-endian length of the whole frame (these 2 bytes
// included), the RTP header, the sealed payload. Fails when that is more than 65535 bytes.
Result<Bytes> buffered_frame(const airplay::RtpHeader& header, std::span<const std::uint8_t> sealed);

}  // namespace corvane::ap2
