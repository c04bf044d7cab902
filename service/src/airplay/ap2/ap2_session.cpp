#include "airplay/ap2/ap2_session.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <variant>

#include "airplay/ap2/aac_encoder.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "base/socket.hpp"

namespace corvane::ap2 {
namespace {

const log::Target kLog{"corvane::airplay::ap2_session"};

constexpr auto kRtspTimeout = std::chrono::seconds(5);
constexpr auto kDataConnectTimeout = std::chrono::seconds(3);
constexpr std::size_t kResendCapacity = 512;

std::unexpected<Ap2StartError> other(Error error) {
  return std::unexpected(Ap2StartError{Ap2StartError::Kind::Other, std::move(error)});
}

// A UDP socket bound to (local, port 0), blocking.
Result<UniqueFd> bind_udp(const IpAddress& local, std::string_view what) {
  auto socket = corvane::bind_udp(SocketAddress{local, 0});
  if (!socket)
    return std::unexpected(
        std::move(socket.error()).context(fmt::format("bind UDP on {}", local.to_string())).context(std::string(what)));
  if (auto blocking = set_nonblocking(socket->get(), false); !blocking)
    return std::unexpected(std::move(blocking.error()).context(std::string(what)));
  return std::move(*socket);
}

Result<std::uint16_t> local_port(const UniqueFd& socket, std::string_view what) {
  return with_context(local_port_of(socket.get()), what);
}

Result<void> default_aac_probe() {
  auto encoder = AacEncoder::create();
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  return {};
}

void join(std::optional<std::thread>& thread) {
  if (thread && thread->joinable()) thread->join();
  thread.reset();
}

enum class StreamKind { RealtimeAlac, BufferedAac, BufferedAlac };

}  // namespace

std::expected<std::unique_ptr<Ap2Session>, Ap2StartError> Ap2Session::start(Ap2SessionConfig config,
                                                                              Ap2SessionOptions options) {
  const std::string& name = config.device.name;
  const IpAddress receiver = config.device.address;
  const std::uint16_t rtsp_port = config.device.airplay_port.value_or(kDefaultAp2Port);
  kLog.info("AirPlay 2: starting session to {} ({}:{})", name, receiver.to_string(), rtsp_port);

  auto audio_socket = bind_udp(config.local_ip, "bind AP2 audio UDP");
  if (!audio_socket) return other(std::move(audio_socket.error()));
  auto control_socket = bind_udp(config.local_ip, "bind AP2 control UDP");
  if (!control_socket) return other(std::move(control_socket.error()));
  auto timing_socket = bind_udp(config.local_ip, "bind AP2 timing UDP");
  if (!timing_socket) return other(std::move(timing_socket.error()));
  const auto control_port = local_port(*control_socket, "AP2 control socket addr");
  if (!control_port) return other(control_port.error());
  const auto timing_port = local_port(*timing_socket, "AP2 timing socket addr");
  if (!timing_port) return other(timing_port.error());

  auto connected = Ap2RtspConnection::connect(receiver, rtsp_port, config.local_ip, kRtspTimeout);
  if (!connected) return other(std::move(connected.error()).context("AirPlay 2 RTSP connect"));
  // The session owns the connection from here, so that every way out of the start releases
  // it (and sends TEARDOWN once it is encrypted) and stops any thread already started.
  std::unique_ptr<Ap2Session> session(new Ap2Session());
  session->connection_ = std::make_shared<SharedAp2Connection>();
  session->connection_->connection = std::move(*connected);
  Ap2RtspConnection& rtsp = *session->connection_->connection;

  if (auto info = rtsp.get_info(); !info) kLog.warn("AirPlay 2 GET /info failed (continuing): {:#}", info.error());

  Key32 shared_key;
  if (!config.pairing) {
    auto paired = rtsp.pair_setup_transient();
    if (!paired) return other(std::move(paired.error()).context("AirPlay 2 HomeKit transient pairing"));
    if (std::holds_alternative<TransientNeedsPin>(*paired)) {
      kLog.info("AirPlay 2: {} refused transient pairing (470) — needs one-time PIN verification", name);
      return std::unexpected(Ap2StartError{Ap2StartError::Kind::NeedsPin, std::nullopt});
    }
    shared_key = std::move(std::get<TransientPaired>(*paired).shared_key);
  } else {
    kLog.info("AirPlay 2: verifying stored pairing with {}", name);
    PairingCredentials credentials = clone_credentials(*config.pairing);
    auto verified = rtsp.pair_verify(credentials);
    wipe_credentials(credentials);
    if (!verified) {
      if (verified.error().rejected) {
        kLog.warn("AirPlay 2: {} rejected the stored pairing ({:#}) — it will be cleared for re-pairing", name,
                  verified.error().error);
        return std::unexpected(Ap2StartError{Ap2StartError::Kind::PairingRejected, std::move(verified.error().error)});
      }
      return other(std::move(verified.error().error).context("AirPlay 2 HomeKit pair-verify (transport)"));
    }
    shared_key = std::move(*verified);
  }
  kLog.info("AirPlay 2: paired with {}", name);

  const bool features_known = config.device.features.has_value();
  const bool ptp = config.device.has_features(airplay::kFeaturePtpTiming);
  kLog.info("AirPlay 2: timing for {} = {} (model {})", name, ptp ? "PTP (we serve as grandmaster)" : "NTP",
            config.device.model.value_or("?"));
  TimingSetupReply timing;
  if (ptp) {
    auto master = PtpMaster::start(receiver, config.local_ip, name);
    if (!master) return other(std::move(master.error()).context("starting AP2 PTP master"));
    session->ptp_.emplace(std::move(*master));
    auto reply = rtsp.setup_timing_ptp(session->ptp_->clock()->clock_id, session->ptp_->uuid());
    if (!reply) {
      session->ptp_.reset();
      return other(std::move(reply.error()).context("AP2 SETUP(timing/PTP)"));
    }
    timing = *reply;
  } else {
    auto reply = rtsp.setup_timing_ntp(*timing_port);
    if (!reply) return other(std::move(reply.error()).context("AP2 SETUP(timing/NTP)"));
    timing = *reply;
  }

  session->event_channel_ = spawn_event_channel(receiver, timing.event_port, session->stop_flag_, name);

  const bool buffered_possible = ptp && features_known && config.device.has_features(airplay::kFeatureBufferedAudio);
  bool buffered = buffered_possible && !config.prefer_realtime && config.latency_ms >= kBufferedMinLatencyMs;
  if (config.prefer_realtime) {
    kLog.info("AirPlay 2: prefer_realtime_airplay set — using the realtime stream");
  } else if (buffered_possible && config.latency_ms < kBufferedMinLatencyMs) {
    kLog.info("AirPlay 2: airplay_latency_ms={} is below {} ms — using the realtime stream (buffered holds seconds "
              "regardless)",
              config.latency_ms, kBufferedMinLatencyMs);
  }

  StreamKind kind = StreamKind::RealtimeAlac;
  StreamSetupReply stream;
  const StreamParams realtime_params = realtime_stream_params(config.latency_ms);
  if (buffered) {
    const auto probe = options.aac_probe ? options.aac_probe() : default_aac_probe();
    // The buffered ALAC SETUP, tried after a rejected AAC SETUP or in its place.
    const auto try_buffered_alac = [&](bool after_aac) -> std::optional<StreamSetupReply> {
      auto alac = rtsp.setup_buffered_stream(shared_key, *control_port, false);
      if (!alac) {
        if (after_aac) {
          kLog.warn("AirPlay 2: buffered ALAC SETUP rejected ({:#}); falling back to realtime", alac.error());
        } else {
          kLog.warn("AirPlay 2: buffered SETUP rejected ({:#}); falling back to realtime", alac.error());
        }
        return std::nullopt;
      }
      kind = StreamKind::BufferedAlac;
      kLog.info("AirPlay 2: buffered stream accepted (type 103/ALAC, TCP data port {})", alac->data_port);
      return *alac;
    };
    std::optional<StreamSetupReply> accepted;
    if (probe) {
      auto aac = rtsp.setup_buffered_stream(shared_key, *control_port, true);
      if (aac) {
        accepted = *aac;
        kind = StreamKind::BufferedAac;
        kLog.info("AirPlay 2: buffered stream accepted (type 103/{}, TCP data port {})", "AAC-LC", aac->data_port);
      } else {
        kLog.warn("AirPlay 2: buffered AAC SETUP rejected ({:#}); trying buffered ALAC", aac.error());
        accepted = try_buffered_alac(true);
      }
    } else {
      kLog.warn("AirPlay 2: Windows AAC encoder unavailable ({:#}); buffered will use ALAC", probe.error());
      accepted = try_buffered_alac(false);
    }
    if (accepted) {
      stream = *accepted;
    } else {
      buffered = false;
      auto reply = rtsp.setup_stream(shared_key, *control_port, realtime_params);
      if (!reply) return other(std::move(reply.error()).context("AP2 SETUP(stream, realtime fallback)"));
      stream = *reply;
    }
  } else {
    auto reply = rtsp.setup_stream(shared_key, *control_port, realtime_params);
    if (!reply) return other(std::move(reply.error()).context("AP2 SETUP(stream)"));
    stream = *reply;
  }
  kLog.debug("AirPlay 2: receiver data port {}, control port {}", stream.data_port, stream.control_port);

  UniqueFd data_connection;
  if (buffered) {
    const SocketAddress data_addr{receiver, stream.data_port};
    auto tcp = tcp_connect(data_addr, kDataConnectTimeout);
    if (!tcp)
      return other(std::move(tcp.error()).context(fmt::format("connecting AP2 buffered data TCP to {}",
                                                              data_addr.to_string())));
    data_connection = std::move(*tcp);
    set_no_delay(data_connection.get());
    (void)set_send_timeout(data_connection.get(), kDataSendTimeout);
    if (auto copy = duplicate_socket(data_connection.get())) session->data_socket_ = std::move(*copy);
  }

  if (ptp) {
    const std::array<IpAddress, 2> peers{receiver, config.local_ip};
    if (auto result = rtsp.set_peers(peers); !result)
      kLog.warn("AirPlay 2 SETPEERS failed (PTP may not lock): {}", result.error());
  }

  if (auto result = rtsp.record(); !result) return other(std::move(result.error()).context("AP2 RECORD"));

  if (config.initial_volume) {
    if (auto result = rtsp.set_volume_db(airplay::volume_db(*config.initial_volume)); !result)
      kLog.warn("AirPlay 2 initial volume failed: {}", result.error());
  }

  const auto first_seq = static_cast<std::uint16_t>(random_value<std::uint32_t>());
  const std::uint32_t first_rtp_time = random_value<std::uint32_t>();
  // Drawn in every mode; a buffered stream's packets carry their format code in its place.
  const std::uint32_t random_ssrc = random_value<std::uint32_t>();
  auto rtp_time = std::make_shared<std::atomic<std::uint32_t>>(first_rtp_time);

  const bool aac = kind == StreamKind::BufferedAac;
  if (buffered) {
    auto seq = std::make_shared<std::atomic<std::uint16_t>>(first_seq);
    session->buffered_position_ = BufferedPosition{seq, rtp_time};
    // The anchor holds the connection's mutex for that one request and no other lock.
    AnchorRequest anchor = [connection = session->connection_](const RateAnchor& a) -> Result<void> {
      std::lock_guard lock(connection->mutex);
      return connection->connection->set_rate_anchor_time(a.rate, a.rtp_time, a.network_time_ns, a.timeline_id);
    };
    BufferedSenderArgs args{std::move(config.audio_rx), name, std::move(data_connection), session->stop_flag_,
                            rtp_time, seq, std::move(anchor), session->ptp_->clock(), session->dead_flag_,
                            shared_key.copy(), first_rtp_time, buffered_stream_ssrc(aac), first_seq, aac};
    auto sender = spawn_buffered_sender(std::move(args));
    if (!sender) return other(std::move(sender.error()));
    session->sender_.emplace(std::move(*sender));
    kLog.info("AirPlay 2: buffered {} stream armed — will anchor at first audio", aac ? "AAC-LC" : "ALAC");
    // A buffered session has no timing responder, sync sender or resend responder; the
    // timing and control sockets close here, the audio socket stays bound and carries nothing.
  } else {
    const SocketAddress control_addr{receiver, stream.control_port};
    auto resend_buffer = std::make_shared<airplay::ResendBuffer>(kResendCapacity);
    auto control_copy = duplicate_socket(control_socket->get());
    if (!control_copy) return other(std::move(control_copy.error()).context("clone AP2 control socket"));
    if (!ptp) {
      auto responder = airplay::spawn_timing_responder(std::move(*timing_socket), receiver, session->stop_flag_, name);
      if (!responder) return other(std::move(responder.error()).context("spawning AP2 timing responder"));
      session->timing_responder_.emplace(std::move(*responder));
      auto sync = airplay::start_ntp_sync_sender(std::move(*control_socket), control_addr, rtp_time,
                                                 realtime_params.latency, session->stop_flag_, name);
      if (!sync) return other(std::move(sync.error()).context("spawning AP2 sync sender"));
      session->sync_sender_.emplace(std::move(*sync));
    } else {
      auto sync = airplay::start_ptp_sync_sender(std::move(*control_socket), control_addr, rtp_time,
                                                 realtime_params.latency, session->ptp_->clock(), session->stop_flag_,
                                                 name);
      if (!sync) return other(std::move(sync.error()).context("spawning AP2 PTP sync sender"));
      session->sync_sender_.emplace(std::move(*sync));
      timing_socket->reset();
    }
    auto audio_copy = duplicate_socket(audio_socket->get());
    if (!audio_copy) return other(std::move(audio_copy.error()).context("clone AP2 audio socket"));
    RealtimeSenderArgs args{std::move(config.audio_rx), name, SocketAddress{receiver, stream.data_port},
                            std::move(*audio_copy), session->stop_flag_, session->dead_flag_, rtp_time,
                            resend_buffer, shared_key.copy(), first_rtp_time, random_ssrc, first_seq};
    auto sender = spawn_realtime_sender(std::move(args));
    if (!sender) return other(std::move(sender.error()));
    session->sender_.emplace(std::move(*sender));
    auto resend = airplay::spawn_resend_responder(std::move(*control_copy), control_addr, resend_buffer,
                                                  session->resend_stats_, session->stop_flag_, name);
    if (!resend) return other(std::move(resend.error()).context("spawning AP2 resend responder"));
    session->resend_responder_.emplace(std::move(*resend));
  }

  kLog.info("AirPlay 2: session up — {} → {}:{} ({} audio), control :{}", name, receiver.to_string(), stream.data_port,
            buffered ? "buffered/TCP" : "realtime/UDP", *control_port);

  session->feedback_ = spawn_feedback_keepalive(session->connection_, session->stop_flag_, session->dead_flag_, name);
  session->audio_socket_ = std::move(*audio_socket);
  session->volume_control_ = std::make_shared<airplay::AirplayVolume>(
      [weak = std::weak_ptr(session->connection_), stop = session->stop_flag_](float db) -> Result<void> {
        const SharedConnection connection = weak.lock();
        if (!connection) return fail("AirPlay 2 session already stopped");
        std::lock_guard lock(connection->mutex);
        // stop sets the flag before it takes the mutex for its TEARDOWN.
        if (stop->load() || !connection->connection) return fail("AirPlay 2 session already stopped");
        return connection->connection->set_volume_db(db);
      },
      config.initial_volume.value_or(100));
  session->device_ = std::move(config.device);
  return session;
}

void Ap2Session::end_workers() {
  stop_flag_->store(true);
  // A buffered sender blocked in a send returns at once.
  if (data_socket_) (void)::shutdown(data_socket_.get(), SHUT_RDWR);
  join(sender_);
  join(timing_responder_);
  join(sync_sender_);
  join(resend_responder_);
  join(event_channel_);
  join(feedback_);
  if (ptp_) ptp_->stop();
}

void Ap2Session::stop() {
  if (stopped_) return;
  stopped_ = true;
  kLog.info("AirPlay 2: stopping session to {}", device_.name);
  end_workers();
  if (connection_ && connection_->connection) {
    std::lock_guard lock(connection_->mutex);
    if (buffered_position_) {
      const std::uint32_t seq = buffered_position_->seq->load();
      const std::uint32_t time = buffered_position_->rtp_time->load();
      if (auto result = connection_->connection->flush_buffered(seq, time); !result)
        kLog.debug("AirPlay 2 FLUSHBUFFERED failed (continuing to TEARDOWN): {:#}", result.error());
    }
    connection_->connection->teardown();
  }
  connection_.reset();
  ptp_.reset();
  data_socket_.reset();
  audio_socket_.reset();
}

// Dropped without stop (or a failed start): the workers are told to stop and joined (each
// polls the flag at least every 500 ms), so none outlives the session; the connection's
// last holder then sends the one TEARDOWN when the channel was encrypted.
Ap2Session::~Ap2Session() {
  if (stopped_) return;
  end_workers();
}

Result<void> Ap2Session::set_volume(std::uint32_t percent) {
  if (!volume_control_) return fail("AirPlay 2 session already stopped");
  return volume_control_->set_volume(percent);
}

Result<void> Ap2Session::set_mute(bool muted) {
  if (!volume_control_) return fail("AirPlay 2 session already stopped");
  return volume_control_->set_mute(muted);
}

}  // namespace corvane::ap2
