/*
 * Brings up and winds down one AirPlay 1 playback session. A start binds the UDP sockets, runs the
 * RTSP handshake, and then gives the negotiated ports, cipher and latency to worker threads for
 * sync, audio and resends, beside those for timing and keepalive. The workers share one stop flag,
 * and the sync and audio senders one RTP position. Keepalive, volume and metadata requests share
 * the RTSP connection, so they take its mutex once the session is up. Ending runs the other way:
 * set the flag, join the workers, then let the connection go with its TEARDOWN.
 */
#include "airplay/session.hpp"

#include <sys/socket.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "airplay/key_exchange.hpp"
#include "airplay/rtp.hpp"
#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/socket.hpp"
#include "base/thread.hpp"

namespace corvane::airplay {
namespace {

const log::Target kLog{"corvane::airplay::session"};

constexpr std::uint64_t kSampleRate = 44100;

bool contains(const std::vector<std::uint8_t>& list, std::uint8_t value) {
  return std::ranges::find(list, value) != list.end();
}

// Port 0 lets the system choose a free port; the caller reads the chosen one back from the socket.
// `which` becomes the outermost context of a failure.
Result<UniqueFd> bind_udp(const IpAddress& ip, std::string_view which) {
  const SocketAddress any{ip, 0};
  auto bound = corvane::bind_udp(any);
  if (!bound) {
    return std::unexpected(std::move(bound.error()).context(fmt::format("bind UDP on {}", any.to_string())).context(
        std::string(which)));
  }
  return bound;
}

std::string optional_text(const std::optional<std::uint32_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Everything both handshake attempts share.
struct HandshakeContext {
  const AirplayDevice& device;
  IpAddress local_ip;
  std::chrono::nanoseconds rtsp_timeout;
  const std::optional<Secret>& password;
  std::uint32_t latency_ms = 0;
  bool wants_auth_setup = false;  // et has 4, or the receiver speaks AirPlay 2
  std::uint16_t control_port = 0;
  std::uint16_t timing_port = 0;
  // This and the timestamp below also go to the RTP sender, so the stream begins at the position
  // RECORD named.
  std::uint16_t initial_seq = 0;
  std::uint32_t initial_rtptime = 0;
  // `latency_ms` in frames: 2000 ms gives 2000 * 44100 / 1000 = 88200. The product is formed in 64
  // bits, as it outgrows 32 bits above 97391 ms.
  std::uint32_t configured_latency_frames = 0;
};

struct Handshake {
  RtspConnection connection;
  Cipher cipher;
  SetupReply setup;
  std::uint32_t latency_frames = 0;
};

// A failure anywhere drops the connection, which sends TEARDOWN once ANNOUNCE went through.
Result<Handshake> handshake(const HandshakeContext& c, bool mfi) {
  RtspConnectConfig connect;
  connect.remote_ip = c.device.address;
  connect.port = c.device.raop_port;
  connect.local_ip = c.local_ip;
  connect.timeout = c.rtsp_timeout;
  if (c.password) connect.password = c.password->copy();
  connect.legacy_digest = !c.device.model.has_value();
  auto connection = with_context(RtspConnection::connect(std::move(connect)), "opening RTSP connection");
  if (!connection) return std::unexpected(std::move(connection.error()));

  Cipher cipher;
  // Here the shared secret becomes the stream cipher, so a failed /auth-setup ends the attempt; in
  // the other branch the cipher does not depend on it.
  if (mfi) {
    auto secret = with_context(connection->auth_setup(), "RTSP auth-setup (MFi opener)");
    if (!secret) return std::unexpected(std::move(secret.error()));
    cipher = mfi_cipher(*secret);
  } else {
    if (c.wants_auth_setup) {
      // Only that the request was made matters here; its secret goes at once. Observed:
      // receivers that also speak AirPlay 2 answer it 200 with no key at all and then play
      // plain audio, so an answer without a usable key is no reason to stop; a connection
      // the request broke is.
      auto secret = connection->auth_setup();
      if (!secret && connection->poisoned()) return std::unexpected(std::move(secret.error()).context("RTSP auth-setup"));
      if (!secret) kLog.info("AirPlay: {} gave no /auth-setup key ({:#}); going on without it", c.device.name, secret.error());
    } else if (auto options = with_context(connection->options_challenge(), "RTSP OPTIONS"); !options) {
      return std::unexpected(std::move(options.error()));
    }
    if (c.device.needs_rsa()) {
      cipher = random_rsa_cipher();
    } else {
      auto chosen = cipher_for_et(c.device.name, c.device.et);
      if (!chosen) return std::unexpected(std::move(chosen.error()));
      cipher = std::move(*chosen);
    }
  }
  // The order follows from what each step carries: ANNOUNCE gives the receiver the key lines,
  // SETUP trades UDP ports, and RECORD names the first sequence number and timestamp.
  if (auto announced = with_context(connection->announce(cipher), "RTSP ANNOUNCE"); !announced) {
    return std::unexpected(std::move(announced.error()));
  }
  auto setup = with_context(connection->setup(c.control_port, c.timing_port), "RTSP SETUP");
  if (!setup) return std::unexpected(std::move(setup.error()));
  auto record = with_context(connection->record(c.initial_seq, c.initial_rtptime), "RTSP RECORD");
  if (!record) return std::unexpected(std::move(record.error()));

  // The larger of the receiver's two answers, or the one it gave. The configured latency then acts
  // as a floor: SETUP 11025 and no RECORD value against 88200 configured gives 88200, while an
  // answer of 96000 would raise it to 96000.
  const std::optional<std::uint32_t> receiver =
      setup->audio_latency && *record ? std::max(*setup->audio_latency, **record)
                                      : (setup->audio_latency ? setup->audio_latency : *record);
  const std::uint32_t latency = receiver ? std::max(*receiver, c.configured_latency_frames) : c.configured_latency_frames;
  kLog.info("AirPlay: sync anchor {} samples (~{} ms) — configured {} ms, receiver Audio-Latency: SETUP {} / RECORD {}",
            latency, static_cast<std::uint64_t>(latency) * 1000 / kSampleRate, c.latency_ms,
            optional_text(setup->audio_latency), optional_text(*record));
  return Handshake{std::move(*connection), std::move(cipher), *setup, latency};
}

// Sets the stop flag and joins every worker started so far.
void stop_and_join(const StopFlag& stop, std::vector<std::thread>& threads) {
  // The flag is set before the first join, so the workers wind down side by side rather than one
  // after another. Clearing the list makes a second call find nothing to join.
  stop->store(true);
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  threads.clear();
}

// Stops and joins the threads started so far unless the start went through.
class StartGuard {
 public:
  StartGuard(StopFlag stop, std::vector<std::thread>& threads) : stop_(std::move(stop)), threads_(threads) {}
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;
  ~StartGuard() {
    if (!released_) stop_and_join(stop_, threads_);
  }
  void release() { released_ = true; }

 private:
  StopFlag stop_;
  std::vector<std::thread>& threads_;
  bool released_ = false;
};

}  // namespace

// Each item is a four-letter tag, a four-byte length and the text, all inside one `mlit` container
// of the same shape. The title "Hi" alone makes 4 + 4 + 2 = 10 bytes of items and a body of 18.
// Empty texts are left out; with none left the container has length 0.
std::vector<std::uint8_t> dmap_now_playing(std::string_view title, std::string_view artist, std::string_view album) {
  std::vector<std::uint8_t> items;
  for (const auto& [tag, text] : {std::pair{"minm", title}, std::pair{"asar", artist}, std::pair{"asal", album}}) {
    if (text.empty()) continue;
    items.insert(items.end(), tag, tag + 4);
    append_be(items, text.size(), 4);
    items.insert(items.end(), text.begin(), text.end());
  }
  std::vector<std::uint8_t> body{'m', 'l', 'i', 't'};
  append_be(body, items.size(), 4);
  body.insert(body.end(), items.begin(), items.end());
  return body;
}

Result<void> send_now_playing(SharedRtspConnection& connection, const std::atomic<std::uint32_t>& rtptime,
                              std::string_view title, std::string_view artist, std::string_view album) {
  // Built before the lock is taken, and the timestamp read, so the mutex is held for the request
  // alone.
  const std::vector<std::uint8_t> body = dmap_now_playing(title, artist, album);
  const std::uint32_t now = rtptime.load();
  std::lock_guard lock(connection.mutex);
  return connection.connection.set_metadata(body, now);
}

// Reports changes, not every result. After a good turn, a first failure gives `warn`, a second
// gives `dead` without another warning, and the next success gives `recovered` and sets the count
// back to 0.
KeepaliveState::Verdict KeepaliveState::record(bool ok) {
  Verdict verdict;
  if (ok) {
    failures_ = 0;
    verdict.recovered = !last_ok_;
  } else {
    verdict.warn = last_ok_;
    ++failures_;
    verdict.dead = failures_ >= 2;
  }
  last_ok_ = ok;
  return verdict;
}

void keepalive_loop(std::string name, StopFlag stop, std::shared_ptr<SharedRtspConnection> connection,
                    std::shared_ptr<std::atomic<bool>> dead, Clock& clock) {
  KeepaliveState state;
  for (;;) {
    const int steps = state.wait_steps();
    // Wake times are added to one clock reading, so late wake-ups within a wait do not add up.
    Clock::Instant next = clock.now();
    for (int i = 0; i < steps; ++i) {
      if (stop->load()) return;
      next += kKeepaliveStep;
      clock.sleep_until(next);
    }
    if (stop->load()) return;
    std::unique_lock lock(connection->mutex, std::try_to_lock);
    if (!lock.owns_lock()) continue;  // a request is under way; this turn is skipped, not queued
    // The flag may have been set since the last look; a request sent now would hold up the join by
    // as long as its answer takes.
    if (stop->load()) return;
    const Result<void> answered = connection->connection.options_keepalive();
    const KeepaliveState::Verdict verdict = state.record(answered.has_value());
    if (verdict.warn) {
      kLog.warn("AirPlay keepalive to {} failed ({}); receiver may have dropped the session — retrying every 10 s",
                name, answered.error());
    }
    // This loop only sets the flag: a later success is logged but does not clear it.
    if (verdict.dead) dead->store(true);
    if (verdict.recovered) kLog.info("AirPlay keepalive to {} recovered", name);
  }
}

// Binds the sockets first because SETUP has to name their ports, and starts the timing responder
// before the handshake so that it is already running when the receiver learns its port. The sync,
// audio and resend workers need the handshake's result and follow it. A failure on the way returns
// early, and the destructors undo what was started.
Result<AirplaySession> AirplaySession::start(AirplaySessionConfig c) {
  const AirplayDevice& device = c.device;
  const std::string& name = device.name;
  kLog.info("AirPlay: starting session to {} ({}:{})", name, device.address.to_string(), device.raop_port);
  if (!device.raop_supported()) {
    return fail("speaker {} doesn't advertise a codec/encryption pair we support (codecs=[{}], et=[{}], password={})",
                name, fmt::join(device.cn, ", "), fmt::join(device.et, ", "), device.pw);
  }

  auto audio = bind_udp(c.local_ip, "bind audio UDP");
  if (!audio) return std::unexpected(std::move(audio.error()));
  auto control = bind_udp(c.local_ip, "bind control UDP");
  if (!control) return std::unexpected(std::move(control.error()));
  auto timing = bind_udp(c.local_ip, "bind timing UDP");
  if (!timing) return std::unexpected(std::move(timing.error()));
  const auto audio_port = local_port_of(audio->get());
  const auto control_port = local_port_of(control->get());
  const auto timing_port = local_port_of(timing->get());
  if (!audio_port) return std::unexpected(audio_port.error());
  if (!control_port) return std::unexpected(control_port.error());
  if (!timing_port) return std::unexpected(timing_port.error());
  kLog.debug("AirPlay UDP sockets bound: audio={}, control={}, timing={}", *audio_port, *control_port, *timing_port);

  const auto initial_seq = static_cast<std::uint16_t>(random_value<std::uint32_t>());
  const std::uint32_t initial_rtptime = random_value<std::uint32_t>();
  const std::uint32_t ssrc = random_value<std::uint32_t>();

  AirplaySession session;
  session.device_ = device;
  // The flags are shared with the workers, which hold their own references, so the session object
  // can be moved while they run.
  session.stop_ = std::make_shared<std::atomic<bool>>(false);
  session.dead_ = std::make_shared<std::atomic<bool>>(false);
  session.resend_stats_ = std::make_shared<ResendStats>();
  // Declared after the session, so that on an early return the workers are joined while the thread
  // list still exists; destroying a joinable `std::thread` would end the program.
  StartGuard guard(session.stop_, session.threads_);

  auto timing_thread = with_context(spawn_timing_responder(std::move(*timing), device.address, session.stop_, name),
                            "spawning AirPlay timing responder");
  if (!timing_thread) return std::unexpected(std::move(timing_thread.error()));
  session.threads_.push_back(std::move(*timing_thread));

  const bool has_et4 = contains(device.et, 4);
  HandshakeContext context{
      .device = device,
      .local_ip = c.local_ip,
      .rtsp_timeout = c.rtsp_timeout,
      .password = c.password,
      .latency_ms = c.latency_ms,
      .wants_auth_setup = has_et4 || device.supports_ap2(),
      .control_port = *control_port,
      .timing_port = *timing_port,
      .initial_seq = initial_seq,
      .initial_rtptime = initial_rtptime,
      .configured_latency_frames = static_cast<std::uint32_t>(static_cast<std::uint64_t>(c.latency_ms) * kSampleRate / 1000),
  };
  Result<Handshake> shaken = std::unexpected(Error("no handshake"));
  if (has_et4 && c.mfi_experiment) {
    shaken = handshake(context, true);
    if (!shaken) {
      kLog.warn("AirPlay: et=4 MFi handshake to {} failed ({:#}); retrying with plaintext/RSA", name, shaken.error());
      // The second attempt opens a connection of its own; the first one's was dropped when its
      // handshake returned.
      shaken = with_context(handshake(context, false), "plaintext fallback after MFi handshake failed");
    }
  } else {
    shaken = handshake(context, false);
  }
  if (!shaken) return std::unexpected(std::move(shaken.error()));
  // The handshake's key goes with `shaken` at the end of this call; the RTP sender keeps
  // its own copy, wiped when it ends.
  const SetupReply& setup = shaken->setup;
  kLog.info("AirPlay: cipher={} (receiver et=[{}], mfi_experiment={})", cipher_mode_name(shaken->cipher.mode),
            fmt::join(device.et, ", "), c.mfi_experiment);
  kLog.debug("AirPlay SETUP returned server ports: audio={}, control={}, timing={}", setup.server_port,
             setup.control_port, setup.timing_port);

  // Sent before the audio sender starts, so the level is requested ahead of the first packet. A
  // failure is only logged and does not stop the session.
  if (c.initial_volume) {
    if (auto set = shaken->connection.set_volume(volume_db(*c.initial_volume)); !set) {
      kLog.warn("AirPlay SET_PARAMETER volume failed: {}", set.error());
    }
  }
  const SocketAddress control_address{device.address, setup.control_port};
  const SocketAddress audio_address{device.address, setup.server_port};

  // The RTP sender takes the copy, and the session keeps the original open until it is dropped.
  auto audio_copy = with_context(duplicate_socket(audio->get()), "try_clone audio socket");
  if (!audio_copy) return std::unexpected(std::move(audio_copy.error()));
  session.rtptime_ = std::make_shared<std::atomic<std::uint32_t>>(initial_rtptime);
  std::shared_ptr<ResendBuffer> resend_buffer = ResendBuffer::create(kResendCapacity);
  // Copied before the original moves into the sync sender. Sync packets and resends thus use the
  // one local port that SETUP named as the control port.
  auto control_copy = with_context(duplicate_socket(control->get()), "try_clone control socket");
  if (!control_copy) return std::unexpected(std::move(control_copy.error()));

  auto sync = with_context(start_ntp_sync_sender(std::move(*control), control_address, session.rtptime_, shaken->latency_frames,
                                         session.stop_, name),
                   "spawning AirPlay sync sender");
  if (!sync) return std::unexpected(std::move(sync.error()));
  session.threads_.push_back(std::move(*sync));

  std::optional<RtpCipher> rtp_cipher;
  if (shaken->cipher.mode != CipherMode::None) {
    rtp_cipher.emplace(RtpCipher{shaken->cipher.key.copy(),
                                 SecretBytes<16>(std::span<const std::uint8_t, 16>(shaken->cipher.iv))});
  }
  // The callback holds the resend buffer by shared pointer, so the buffer stays alive for as long
  // as the sender keeps the callback. `initial_seq` and `initial_rtptime` are those RECORD sent.
  RtpSenderConfig rtp{
      .pcm = std::move(c.pcm),
      .name = name,
      .destination = audio_address,
      .socket = std::move(*audio_copy),
      .cipher = std::move(rtp_cipher),
      .stop = session.stop_,
      .rtptime = session.rtptime_,
      .on_sent = [resend_buffer](std::uint16_t seq,
                                 std::span<const std::uint8_t> packet) { resend_buffer->push(seq, packet); },
      .dead = session.dead_,
      .initial_rtptime = initial_rtptime,
      .ssrc = ssrc,
      .initial_seq = initial_seq,
      .uncompressed_alac = c.uncompressed_alac,
      .withhold_packet = c.withhold_packet,
  };
  auto sender = spawn_rtp_sender(std::move(rtp));
  if (!sender) return std::unexpected(std::move(sender.error()));
  session.threads_.push_back(std::move(*sender));

  auto resend = with_context(spawn_resend_responder(std::move(*control_copy), control_address, resend_buffer,
                                            session.resend_stats_, session.stop_, name),
                     "spawning AirPlay resend responder");
  if (!resend) return std::unexpected(std::move(resend.error()));
  session.threads_.push_back(std::move(*resend));

  // Until here only this thread used the connection; from now on the keepalive thread does too, so
  // it moves in beside a mutex.
  session.connection_ = std::make_shared<SharedRtspConnection>(std::move(shaken->connection));
  auto keepalive = with_context(spawn_thread(fmt::format("corvane-airplay-keepalive:{}", name),
                                     [name, stop = session.stop_, connection = session.connection_,
                                      dead = session.dead_] { keepalive_loop(name, stop, connection, dead); }),
                        "spawning AirPlay keepalive");
  if (!keepalive) return std::unexpected(std::move(keepalive.error()));
  session.threads_.push_back(std::move(*keepalive));

  kLog.info("AirPlay: session up — {} ↔ {}:{} (RTSP), audio → {}:{}, control → :{}, timing → :{}",
            c.local_ip.to_string(), device.address.to_string(), device.raop_port, device.address.to_string(),
            setup.server_port, setup.control_port, setup.timing_port);
  session.audio_socket_ = std::move(*audio);
  // The control refers to the connection weakly, so a request after the session has
  // stopped fails instead of reaching a torn-down connection.
  session.volume_control_ = std::make_shared<AirplayVolume>(
      [weak = std::weak_ptr(session.connection_)](float db) -> Result<void> {
        const std::shared_ptr<SharedRtspConnection> connection = weak.lock();
        if (!connection) return fail("the AirPlay session has stopped");
        std::lock_guard lock(connection->mutex);
        return connection->connection.set_volume(db);
      },
      c.initial_volume ? std::min<std::uint32_t>(*c.initial_volume, 100) : 100);
  guard.release();
  return session;
}

// The old session is dropped first, since assigning over a list of joinable threads would end the
// program. Moving leaves `other.stop_` null, and `stop` and `drop` read that as nothing to do.
AirplaySession& AirplaySession::operator=(AirplaySession&& other) noexcept {
  if (this != &other) {
    drop();
    device_ = std::move(other.device_);
    threads_ = std::move(other.threads_);
    connection_ = std::move(other.connection_);
    stop_ = std::move(other.stop_);
    dead_ = std::move(other.dead_);
    resend_stats_ = std::move(other.resend_stats_);
    rtptime_ = std::move(other.rtptime_);
    audio_socket_ = std::move(other.audio_socket_);
    volume_control_ = std::move(other.volume_control_);
  }
  return *this;
}

// Joining first means the keepalive no longer competes for the mutex. The explicit TEARDOWN goes
// out even when someone else, such as a volume request, still holds the connection; the later drop
// then sends no second one.
void AirplaySession::stop() {
  if (!stop_) return;
  kLog.info("AirPlay: stopping session to {}", device_.name);
  stop_and_join(stop_, threads_);
  if (connection_) {
    // The lock must be gone before `drop`, which may destroy the connection together with this
    // mutex.
    std::lock_guard lock(connection_->mutex);
    connection_->connection.teardown();
  }
  drop();
}

void AirplaySession::drop() {
  // A null `stop_` marks a session that was moved from or is already dropped, so repeated calls do
  // nothing.
  if (!stop_) return;
  // Every worker polls the flag and ends within about half a second (the keepalive after
  // its request at most), so the join is bounded.
  stop_and_join(stop_, threads_);
  connection_.reset();  // the connection's own drop sends the TEARDOWN
  audio_socket_.reset();
  stop_.reset();
}

// After a drop the control still exists, but once nobody holds the connection its weak reference
// has expired and the request fails with the same text.
Result<void> AirplaySession::set_volume(std::uint32_t level) const {
  if (!volume_control_) return fail("the AirPlay session has stopped");
  return volume_control_->set_volume(level);
}

Result<void> AirplaySession::set_mute(bool muted) const {
  if (!volume_control_) return fail("the AirPlay session has stopped");
  return volume_control_->set_mute(muted);
}

}  // namespace corvane::airplay
