// The airplay/ap2/ folder (namespace corvane::ap2), the AirPlay 2 sender: the session (this
// file; its audio senders and companion channels in ap2_session_*), the control connection
// (ap2_rtsp, its wire format in ap2_rtsp_wire, the request bodies and answers in
// ap2_requests), pairing (hap_pairing, srp, tlv8), its cryptography (ap2_crypto), property
// lists (bplist, the XML form in plist_xml.cpp), the PTP grandmaster (ap2_ptp, what it makes
// of datagrams in ap2_ptp_inbox, its messages in ap2_ptp_wire) and the AAC-LC encoder
// (aac_encoder).
//
// One live AirPlay 2 stream from this machine to one receiver: the control connection, the
// pairing, the timing (NTP, or PTP with us as grandmaster), the stream kind (buffered AAC-LC,
// buffered ALAC or realtime ALAC, with fallbacks) and the worker threads that carry audio,
// timing and keep-alive. The start runs as a list of steps in order (ap2_session.cpp); the
// rules they decide by are the functions below the configuration.
//
// A session exists only once a start succeeded. `stop` ends it in order (FLUSHBUFFERED for a
// buffered stream, one TEARDOWN, every thread joined); dropping it without `stop` sets the
// stop flag and joins the workers too (each polls it at least every 500 ms), and the
// connection's last holder sends the one TEARDOWN.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "airplay/ap2/ap2_session_audio.hpp"
#include "airplay/ap2/ap2_session_channels.hpp"
#include "airplay/ap2/ap2_ptp.hpp"
#include "airplay/airplay_volume.hpp"
#include "airplay/discovery.hpp"
#include "airplay/timing.hpp"
#include "audio/broadcaster.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "settings/user_config.hpp"

namespace corvane::ap2 {

// The RTSP port when the device record names no AirPlay 2 port.
inline constexpr std::uint16_t kDefaultAp2Port = 7000;
// The buffered stream holds seconds of audio whatever is asked; below this latency the
// realtime stream is used.
inline constexpr std::uint32_t kBufferedMinLatencyMs = 1000;

struct Ap2SessionConfig {
  airplay::AirplayDevice device;
  Receiver<PcmChunk> audio_rx;
  std::optional<PairingCredentials> pairing;
  std::optional<std::uint32_t> initial_volume;
  std::uint32_t latency_ms = 2000;
  IpAddress local_ip;
  bool prefer_realtime = false;
};

// Test seams. `aac_probe` says whether the AAC encoder can be made (default: create one and
// release it at once).
struct Ap2SessionOptions {
  std::function<Result<void>()> aac_probe;
};

struct Ap2StartError {
  enum class Kind { NeedsPin, PairingRejected, Other };
  Kind kind = Kind::Other;
  std::optional<Error> error;  // absent for NeedsPin
};

// The rules of the start's steps.

// The RTSP port: the receiver's AirPlay 2 port, or 7000 when it names none.
std::uint16_t ap2_rtsp_port(const airplay::AirplayDevice& device);

// PTP timing (with us as grandmaster) when the feature mask is known and has bit 41; else NTP.
bool uses_ptp_timing(const airplay::AirplayDevice& device);

enum class StreamKind { RealtimeAlac, BufferedAac, BufferedAlac };

// Whether the buffered stream is asked for: with PTP timing, bit 40 of a known mask, no
// preference for realtime and a latency of at least a second. `note` is the line that says
// why the realtime stream is used when a setting decided it.
struct StreamChoice {
  bool buffered = false;
  std::optional<std::string> note;
};
StreamChoice choose_stream(const airplay::AirplayDevice& device, bool ptp, std::uint32_t latency_ms,
                           bool prefer_realtime);

// One stream SETUP of the fallback chain: the stream it asks for, and what its rejection
// does: before a later attempt, the warning it logs ("{:#}" stands for the error); for the
// last attempt, the context of the start's failure.
struct StreamAttempt {
  StreamKind kind;
  std::string_view on_rejection;
};
// The SETUPs in the order they are tried: the realtime stream alone; or, for a buffered
// stream, AAC-LC (when the AAC encoder can be made), buffered ALAC, then realtime.
std::span<const StreamAttempt> stream_attempts(bool buffered, bool aac_available);

class Ap2Session {
 public:
  static std::expected<std::unique_ptr<Ap2Session>, Ap2StartError> start(Ap2SessionConfig config,
                                                                          Ap2SessionOptions options = {});

  Ap2Session(const Ap2Session&) = delete;
  Ap2Session& operator=(const Ap2Session&) = delete;
  Ap2Session(Ap2Session&&) = delete;
  Ap2Session& operator=(Ap2Session&&) = delete;
  ~Ap2Session();

  // Flag, TCP shutdown, joins, PTP stop, FLUSHBUFFERED (buffered) and one TEARDOWN. Cannot
  // fail; a second call does nothing. Each request involved (a /feedback in flight, the
  // FLUSHBUFFERED, the TEARDOWN) is bounded by the RTSP time-out, however the receiver
  // answers, and one that fails leaves the others to fail at once.
  void stop();

  // The level of airplay::volume_db with SET_PARAMETER on the control connection, through
  // the session's volume control (an airplay::AirplayVolume).
  Result<void> set_volume(std::uint32_t percent);
  Result<void> set_mute(bool muted);
  // The same volume and mute for a holder that outlives this call (the controller's volume
  // worker). It refers to the connection weakly and checks the stop flag under the
  // connection's mutex, so a request once the session is stopping fails instead of
  // reaching a torn-down channel.
  std::shared_ptr<SessionVolume> volume_control() const { return volume_control_; }

  const airplay::AirplayDevice& device() const { return device_; }
  bool dead() const { return dead_flag_->load(); }
  const airplay::ResendStats& resend_stats() const { return *resend_stats_; }
  bool buffered() const { return buffered_position_.has_value(); }
  std::uint32_t volume() const { return volume_control_ ? volume_control_->volume() : 100; }

 private:
  friend class Ap2Starter;  // the start's steps (ap2_session.cpp)

  Ap2Session() = default;
  // Sets the flag, shuts the data connection down and joins every worker.
  void end_workers();

  struct BufferedPosition {
    SharedSeq seq;
    airplay::SharedRtpTime rtp_time;
  };

  airplay::AirplayDevice device_;
  SharedConnection connection_;
  Flag stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  Flag dead_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<airplay::ResendStats> resend_stats_ = std::make_shared<airplay::ResendStats>();
  std::optional<std::thread> sender_;
  std::optional<std::thread> timing_responder_;
  std::optional<std::thread> sync_sender_;
  std::optional<std::thread> resend_responder_;
  std::optional<std::thread> event_channel_;
  std::optional<std::thread> feedback_;
  std::optional<PtpMaster> ptp_;
  std::optional<BufferedPosition> buffered_position_;
  UniqueFd data_socket_;
  UniqueFd audio_socket_;
  std::shared_ptr<airplay::AirplayVolume> volume_control_;
  bool stopped_ = false;
};

}  // namespace corvane::ap2
