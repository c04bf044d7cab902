// One streaming session to an AirPlay 1 (RAOP) receiver: the three UDP sockets, the timing
// responder (running before any RTSP request, so the receiver's timing queries during the
// set-up are answered), the RTSP handshake with the key exchange, the initial volume, the
// sync sender, the RTP audio sender, the resend responder and a keepalive that flags the
// session dead when the receiver stops answering. While it runs it sets the receiver's
// volume and mute and forwards the "now playing" texts as DMAP metadata; stopping it joins
// all five workers and sends TEARDOWN once.
//
// The RTSP connection sits behind a mutex that serialises every request after the start:
// volume, mute, metadata, the keepalive (which only tries, and skips its turn when the
// connection is busy) and the stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "airplay/airplay_volume.hpp"
#include "airplay/discovery.hpp"
#include "airplay/rtsp.hpp"
#include "airplay/timing.hpp"
#include "audio/broadcaster.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/secret.hpp"

namespace corvane::airplay {

// What the controller hands to `AirplaySession::start`.
struct AirplaySessionConfig {
  AirplayDevice device;
  Receiver<PcmChunk> pcm;  // a broadcaster subscription made for this session
  std::optional<Secret> password;
  std::optional<std::uint32_t> initial_volume;  // 0..100
  std::chrono::nanoseconds rtsp_timeout = std::chrono::seconds(3);
  std::uint32_t latency_ms = 2000;
  IpAddress local_ip;  // the UDP sockets bind here, and RTSP advertises it
  bool mfi_experiment = false;
  bool uncompressed_alac = false;
  // Tests only: the audio packet with this index (0 = the first) is not sent the first
  // time, so the receiver has one to ask for again.
  std::optional<std::uint64_t> withhold_packet;
};

// The RTSP connection of a session and the mutex that serialises its requests.
struct SharedRtspConnection {
  explicit SharedRtspConnection(RtspConnection c) : connection(std::move(c)) {}
  std::mutex mutex;
  RtspConnection connection;
};

// The DMAP "mlit" container with the "minm", "asar" and "asal" items whose texts are not empty.
std::vector<std::uint8_t> dmap_now_playing(std::string_view title, std::string_view artist, std::string_view album);

// Title, artist and album as DMAP metadata at the current RTP time. The controller calls
// it with the session's two shared handles, without holding the session.
Result<void> send_now_playing(SharedRtspConnection& connection, const std::atomic<std::uint32_t>& rtptime,
                              std::string_view title, std::string_view artist, std::string_view album);

// The keepalive's bookkeeping, apart from time and sockets: 2 s between keepalives while
// they are answered, 10 s after a failure; `dead` after two failures in a row.
class KeepaliveState {
 public:
  struct Verdict {
    bool warn = false;       // the first failure of a run
    bool recovered = false;  // an answer after a failed turn
    bool dead = false;       // two or more failures in a row
  };
  // The wait before the next turn, in 100 ms steps.
  int wait_steps() const { return last_ok_ ? 20 : 100; }
  Verdict record(bool ok);

 private:
  bool last_ok_ = true;
  int failures_ = 0;
};

inline constexpr std::chrono::milliseconds kKeepaliveStep{100};

// The body of `corvane-airplay-keepalive:{name}`: an OPTIONS request per turn until `stop`.
void keepalive_loop(std::string name, StopFlag stop, std::shared_ptr<SharedRtspConnection> connection,
                    std::shared_ptr<std::atomic<bool>> dead, Clock& clock = Clock::system());

class AirplaySession {
 public:
  // Runs on the controller's connect thread; a failure undoes everything done so far.
  static Result<AirplaySession> start(AirplaySessionConfig config);

  AirplaySession(AirplaySession&& other) noexcept = default;
  AirplaySession& operator=(AirplaySession&& other) noexcept;  // drops this one first
  AirplaySession(const AirplaySession&) = delete;
  AirplaySession& operator=(const AirplaySession&) = delete;
  // A session dropped without `stop` sets the stop flag and joins its workers (each ends
  // within about half a second of it); the connection sends its TEARDOWN as it goes.
  ~AirplaySession() { drop(); }

  // Joins every worker in start order, then sends TEARDOWN (once). Idempotent. Each request
  // involved (a keepalive in flight, the TEARDOWN) is bounded by the RTSP time-out, however
  // the receiver answers.
  void stop();

  // As AirplayVolume's, with SET_PARAMETER on the connection (which the volume control
  // refers to weakly); they fail once the session has stopped.
  Result<void> set_volume(std::uint32_t level) const;
  Result<void> set_mute(bool muted) const;

  const AirplayDevice& device() const { return device_; }
  bool dead() const { return dead_ && dead_->load(); }
  std::uint32_t volume() const { return volume_control_ ? volume_control_->volume() : 0; }
  const std::shared_ptr<AirplayVolume>& volume_control() const { return volume_control_; }
  const std::shared_ptr<ResendStats>& resend_stats() const { return resend_stats_; }
  const std::shared_ptr<SharedRtspConnection>& connection() const { return connection_; }
  const SharedRtpTime& rtptime() const { return rtptime_; }

 private:
  AirplaySession() = default;
  void drop();

  AirplayDevice device_;
  // Timing responder, sync sender, RTP sender, resend responder, keepalive.
  std::vector<std::thread> threads_;
  std::shared_ptr<SharedRtspConnection> connection_;
  StopFlag stop_;
  std::shared_ptr<std::atomic<bool>> dead_;
  std::shared_ptr<ResendStats> resend_stats_;
  SharedRtpTime rtptime_;
  UniqueFd audio_socket_;
  std::shared_ptr<AirplayVolume> volume_control_;
};

}  // namespace corvane::airplay
