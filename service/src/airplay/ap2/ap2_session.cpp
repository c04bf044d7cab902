/*
 * Brings up an AirPlay 2 session as a fixed chain of steps, runs its worker threads and takes it
 * down again. The start moves from local sockets through connection, pairing, timing and stream
 * SETUP to the workers, each step storing what later ones need. Workers share a stop flag and,
 * where they send requests, the connection with its mutex. A stream is either buffered over TCP,
 * which needs PTP timing, or realtime over UDP. Stopping sets the flag, joins the workers and only
 * then takes the mutex for the closing requests.
 */
#include "airplay/ap2/ap2_session.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <variant>

#include <fmt/format.h>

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

using StepResult = std::expected<void, Ap2StartError>;

// Wraps errors that need no special reaction from the caller. The two other kinds, a needed PIN
// and a rejected pairing, are built directly in `pair`.
std::unexpected<Ap2StartError> other(Error error) {
  return std::unexpected(Ap2StartError{Ap2StartError::Kind::Other, std::move(error)});
}

// A UDP socket bound to (local, port 0), blocking.
Result<UniqueFd> bind_udp(const IpAddress& local, std::string_view what) {
  // Port 0 lets the system choose a free port; `local_port` reads the choice back, since the
  // receiver has to be told.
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

// Creates an encoder and drops it at once: the question is whether creation works at all, before
// AAC is offered to the receiver.
Result<void> default_aac_probe() {
  auto encoder = AacEncoder::create();
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  return {};
}

// An empty optional is skipped and a joined one is emptied, so this can be called for workers that
// were never started and again for ones already joined.
void join(std::optional<std::thread>& thread) {
  if (thread && thread->joinable()) thread->join();
  thread.reset();
}

// `on_rejection` has two uses. In the last entry of a list it is plain context for the final
// error; in the earlier ones it is a format string whose {:#} receives the rejection, so each of
// those needs exactly one placeholder for it.
constexpr StreamAttempt kRealtimeOnly[] = {{StreamKind::RealtimeAlac, "AP2 SETUP(stream)"}};
constexpr StreamAttempt kBufferedAacFirst[] = {
    {StreamKind::BufferedAac, "AirPlay 2: buffered AAC SETUP rejected ({:#}); trying buffered ALAC"},
    {StreamKind::BufferedAlac, "AirPlay 2: buffered ALAC SETUP rejected ({:#}); falling back to realtime"},
    {StreamKind::RealtimeAlac, "AP2 SETUP(stream, realtime fallback)"},
};
constexpr StreamAttempt kBufferedAlacFirst[] = {
    {StreamKind::BufferedAlac, "AirPlay 2: buffered SETUP rejected ({:#}); falling back to realtime"},
    {StreamKind::RealtimeAlac, "AP2 SETUP(stream, realtime fallback)"},
};

}  // namespace

// The port the device record holds, or the default when there is none.
std::uint16_t ap2_rtsp_port(const airplay::AirplayDevice& device) {
  return device.airplay_port.value_or(kDefaultAp2Port);
}

bool uses_ptp_timing(const airplay::AirplayDevice& device) { return device.has_features(airplay::kFeaturePtpTiming); }

// Buffered needs four things: PTP timing, known features with the buffered bit, no preference for
// realtime, and enough latency. The note explains a choice the settings caused: the preference is
// noted whenever set, the low latency only where the device could have done buffered. A device
// that simply can't gets realtime without a note.
StreamChoice choose_stream(const airplay::AirplayDevice& device, bool ptp, std::uint32_t latency_ms,
                           bool prefer_realtime) {
  // PTP is a hard condition, because the buffered sender is later given the PTP master's clock,
  // and without PTP there is no master.
  const bool possible = ptp && device.features.has_value() && device.has_features(airplay::kFeatureBufferedAudio);
  // The bound is inclusive: a latency of exactly `kBufferedMinLatencyMs` still allows buffered.
  StreamChoice choice{possible && !prefer_realtime && latency_ms >= kBufferedMinLatencyMs, std::nullopt};
  if (prefer_realtime) {
    choice.note = "AirPlay 2: prefer_realtime_airplay set — using the realtime stream";
  } else if (possible && latency_ms < kBufferedMinLatencyMs) {
    choice.note = fmt::format(
        "AirPlay 2: airplay_latency_ms={} is below {} ms — using the realtime stream (buffered holds seconds "
        "regardless)",
        latency_ms, kBufferedMinLatencyMs);
  }
  return choice;
}

// The spans point at constant arrays with static lifetime, so they stay valid after the return.
// Every list ends with realtime, the last resort.
std::span<const StreamAttempt> stream_attempts(bool buffered, bool aac_available) {
  if (!buffered) return kRealtimeOnly;
  return aac_available ? std::span<const StreamAttempt>(kBufferedAacFirst)
                       : std::span<const StreamAttempt>(kBufferedAlacFirst);
}

// The start, as its steps in the order they run, with what one step hands on to the next.
// From `connect` on the session under construction owns the connection and every worker
// started, so that any way out of the start releases them (and sends TEARDOWN once the
// channel is sealed): the session's own destructor stops and joins what runs.
class Ap2Starter {
 public:
  // Reads the name from `config_` and not from the parameter, which has been moved from by then.
  // This relies on `config_` being declared before `name_`.
  Ap2Starter(Ap2SessionConfig config, Ap2SessionOptions options)
      : config_(std::move(config)), options_(std::move(options)), name_(config_.device.name) {}

  // Runs once per object, as the steps move parts of the configuration and the sockets away. The
  // first failing step ends the loop, and its error is returned while the starter still owns the
  // half-built session.
  std::expected<std::unique_ptr<Ap2Session>, Ap2StartError> run() {
    kLog.info("AirPlay 2: starting session to {} ({}:{})", name_, receiver().to_string(),
              ap2_rtsp_port(config_.device));
    for (const Step step : kSteps) {
      if (auto done = (this->*step)(); !done) return std::unexpected(std::move(done.error()));
    }
    // Handed over last: `receiver()` reads the device's address from `config_` in nearly every
    // step, so moving the device earlier would pull it from under them.
    session_->audio_socket_ = std::move(audio_socket_);
    session_->device_ = std::move(config_.device);
    return std::move(session_);
  }

 private:
  using Step = StepResult (Ap2Starter::*)();

  // The local UDP sockets (audio, control, timing) and the ports of the last two.
  StepResult bind_sockets();
  // The RTSP connection; the session is made here and owns it.
  StepResult connect();
  // GET /info, for the log only.
  StepResult ask_info();
  // Transient pair-setup, or pair-verify of the stored pairing: the shared key.
  StepResult pair();
  // The timing SETUP (NTP, or PTP with our grandmaster), and the event channel it names.
  StepResult set_up_timing();
  // The stream kind, then its SETUP through the fallbacks of `stream_attempts`.
  StepResult set_up_stream();
  // The TCP data connection of a buffered stream.
  StepResult connect_data();
  // SETPEERS (PTP only), RECORD and the initial volume.
  StepResult record();
  // The first RTP sequence number, time and SSRC, then the workers of the stream's mode.
  StepResult start_workers();
  // The session-up line, the feedback keep-alive and the volume control.
  StepResult finish();

  // The steps, in the order they run.
  static constexpr Step kSteps[] = {
      &Ap2Starter::bind_sockets,
      &Ap2Starter::connect,
      &Ap2Starter::ask_info,
      &Ap2Starter::pair,
      &Ap2Starter::set_up_timing,
      &Ap2Starter::set_up_stream,
      &Ap2Starter::connect_data,
      &Ap2Starter::record,
      &Ap2Starter::start_workers,
      &Ap2Starter::finish,
  };

  const IpAddress& receiver() const { return config_.device.address; }
  // Usable after `connect`, which creates the session and its connection. It takes no lock, so it
  // is for the steps before `start_workers`; from there on other threads may send on the
  // connection.
  Ap2RtspConnection& rtsp() { return *session_->connection_->connection; }
  // Meaningful after `set_up_stream` has stored the accepted kind; until then it reports the
  // realtime default.
  bool buffered() const { return kind_ != StreamKind::RealtimeAlac; }

  Ap2SessionConfig config_;
  Ap2SessionOptions options_;
  const std::string name_;
  UniqueFd audio_socket_;
  UniqueFd control_socket_;
  UniqueFd timing_socket_;
  std::uint16_t control_port_ = 0;
  std::uint16_t timing_port_ = 0;
  std::unique_ptr<Ap2Session> session_;
  // Set by `pair`, then used for the stream SETUP and copied into the sender's arguments.
  Key32 shared_key_;
  bool ptp_ = false;
  StreamKind kind_ = StreamKind::RealtimeAlac;
  StreamSetupReply stream_;
  UniqueFd data_connection_;
};

// Binds before any network exchange, because the timing and stream SETUP bodies carry these port
// numbers.
StepResult Ap2Starter::bind_sockets() {
  auto audio = bind_udp(config_.local_ip, "bind AP2 audio UDP");
  if (!audio) return other(std::move(audio.error()));
  auto control = bind_udp(config_.local_ip, "bind AP2 control UDP");
  if (!control) return other(std::move(control.error()));
  auto timing = bind_udp(config_.local_ip, "bind AP2 timing UDP");
  if (!timing) return other(std::move(timing.error()));
  const auto control_port = local_port(*control, "AP2 control socket addr");
  if (!control_port) return other(control_port.error());
  const auto timing_port = local_port(*timing, "AP2 timing socket addr");
  if (!timing_port) return other(timing_port.error());
  // Members are filled once everything has succeeded; on an earlier return the local descriptors
  // close themselves and the members stay empty.
  audio_socket_ = std::move(*audio);
  control_socket_ = std::move(*control);
  timing_socket_ = std::move(*timing);
  control_port_ = *control_port;
  timing_port_ = *timing_port;
  return {};
}

// The connection sits behind a shared pointer because the anchor callback and the feedback worker
// hold it along with the session. Before this step there is no session to clean up; after it,
// leaving the start runs the session's destructor.
StepResult Ap2Starter::connect() {
  auto connected =
      Ap2RtspConnection::connect(receiver(), ap2_rtsp_port(config_.device), config_.local_ip, kRtspTimeout);
  if (!connected) return other(std::move(connected.error()).context("AirPlay 2 RTSP connect"));
  session_.reset(new Ap2Session());
  session_->connection_ = std::make_shared<SharedAp2Connection>();
  session_->connection_->connection = std::move(*connected);
  return {};
}

StepResult Ap2Starter::ask_info() {
  // The start does not depend on the answer, so a failure is a warning and the next step runs.
  if (auto info = rtsp().get_info(); !info) kLog.warn("AirPlay 2 GET /info failed (continuing): {:#}", info.error());
  return {};
}

// Without a stored pairing it tries the transient one, which needs no PIN. With one it verifies
// that and does not fall back to transient pairing when this fails. Either way the resulting key
// ends in `shared_key_`.
StepResult Ap2Starter::pair() {
  if (!config_.pairing) {
    auto paired = rtsp().pair_setup_transient();
    if (!paired) return other(std::move(paired.error()).context("AirPlay 2 HomeKit transient pairing"));
    // The demand for a PIN arrives as a successful result with its own alternative, not as an
    // error, so it is tested after the error check. It is returned without an error text, as the
    // kind says it all.
    if (std::holds_alternative<TransientNeedsPin>(*paired)) {
      kLog.info("AirPlay 2: {} refused transient pairing (470) — needs one-time PIN verification", name_);
      return std::unexpected(Ap2StartError{Ap2StartError::Kind::NeedsPin, std::nullopt});
    }
    shared_key_ = std::move(std::get<TransientPaired>(*paired).shared_key);
  } else {
    kLog.info("AirPlay 2: verifying stored pairing with {}", name_);
    // Works on a copy and wipes it straight after the exchange, before looking at the outcome, so
    // the success path and both error paths leave no key material in it.
    PairingCredentials credentials = clone_credentials(*config_.pairing);
    auto verified = rtsp().pair_verify(credentials);
    wipe_credentials(credentials);
    if (!verified) {
      // `rejected` separates a pairing the receiver won't accept, which the caller may clear, from
      // a transport fault, after which the same pairing can be tried again.
      if (verified.error().rejected) {
        kLog.warn("AirPlay 2: {} rejected the stored pairing ({:#}) — it will be cleared for re-pairing", name_,
                  verified.error().error);
        return std::unexpected(Ap2StartError{Ap2StartError::Kind::PairingRejected, std::move(verified.error().error)});
      }
      return other(std::move(verified.error().error).context("AirPlay 2 HomeKit pair-verify (transport)"));
    }
    shared_key_ = std::move(*verified);
  }
  kLog.info("AirPlay 2: paired with {}", name_);
  return {};
}

// The device's feature bit decides between PTP and NTP. The choice stays in `ptp_` and later
// governs whether buffered is possible, whether SETPEERS is sent and which sync sender runs.
StepResult Ap2Starter::set_up_timing() {
  ptp_ = uses_ptp_timing(config_.device);
  kLog.info("AirPlay 2: timing for {} = {} (model {})", name_, ptp_ ? "PTP (we serve as grandmaster)" : "NTP",
            config_.device.model.value_or("?"));
  TimingSetupReply timing;
  if (ptp_) {
    // Started before the SETUP because the request carries the master's clock id and UUID.
    auto master = PtpMaster::start(receiver(), config_.local_ip, name_);
    if (!master) return other(std::move(master.error()).context("starting AP2 PTP master"));
    session_->ptp_.emplace(std::move(*master));
    auto reply = rtsp().setup_timing_ptp(session_->ptp_->clock()->clock_id, session_->ptp_->uuid());
    if (!reply) {
      // The master is dropped at once when the receiver refuses the SETUP; the rest of the session
      // goes when the start returns.
      session_->ptp_.reset();
      return other(std::move(reply.error()).context("AP2 SETUP(timing/PTP)"));
    }
    timing = *reply;
  } else {
    auto reply = rtsp().setup_timing_ntp(timing_port_);
    if (!reply) return other(std::move(reply.error()).context("AP2 SETUP(timing/NTP)"));
    timing = *reply;
  }
  // Has to follow the SETUP, whose reply names the event port. The worker gets the session's stop
  // flag, so a later failing step can end it.
  session_->event_channel_ = spawn_event_channel(receiver(), timing.event_port, session_->stop_flag_, name_);
  return {};
}

// Tries the attempts in turn until one is accepted, and keeps its kind and ports. With buffered
// chosen but no AAC encoder, the list is ALAC, then realtime: a refused ALAC is logged as a
// warning, and a refused realtime ends the start.
StepResult Ap2Starter::set_up_stream() {
  const StreamChoice choice = choose_stream(config_.device, ptp_, config_.latency_ms, config_.prefer_realtime);
  if (choice.note) kLog.info("{}", *choice.note);
  bool aac_available = false;
  if (choice.buffered) {
    // The encoder is probed only for a buffered stream. A probe given in the options replaces the
    // real one, and a failed probe just removes AAC from the list.
    const auto probe = options_.aac_probe ? options_.aac_probe() : default_aac_probe();
    if (!probe) kLog.warn("AirPlay 2: Windows AAC encoder unavailable ({:#}); buffered will use ALAC", probe.error());
    aac_available = probe.has_value();
  }
  const std::span<const StreamAttempt> attempts = stream_attempts(choice.buffered, aac_available);
  // Must loop by reference: the test for the last attempt compares addresses, and a copy would
  // never match.
  for (const StreamAttempt& attempt : attempts) {
    auto reply =
        attempt.kind == StreamKind::RealtimeAlac
            ? rtsp().setup_stream(shared_key_, control_port_, realtime_stream_params(config_.latency_ms))
            : rtsp().setup_buffered_stream(shared_key_, control_port_, attempt.kind == StreamKind::BufferedAac);
    if (reply) {
      kind_ = attempt.kind;
      stream_ = *reply;
      break;
    }
    if (&attempt == &attempts.back()) return other(std::move(reply.error()).context(std::string(attempt.on_rejection)));
    // The format string comes from a table and is not known at the call, so it needs
    // `fmt::runtime`; its placeholder is filled with the rejection.
    kLog.warn("{}", fmt::format(fmt::runtime(attempt.on_rejection), reply.error()));
  }
  if (buffered()) {
    kLog.info("AirPlay 2: buffered stream accepted (type 103/{}, TCP data port {})",
              kind_ == StreamKind::BufferedAac ? "AAC-LC" : "ALAC", stream_.data_port);
  }
  kLog.debug("AirPlay 2: receiver data port {}, control port {}", stream_.data_port, stream_.control_port);
  return {};
}

// Nothing to do for realtime, which sends over UDP. For buffered it connects to the data port from
// the stream reply, so it can't run before `set_up_stream`.
StepResult Ap2Starter::connect_data() {
  if (!buffered()) return {};
  const SocketAddress data_addr{receiver(), stream_.data_port};
  auto tcp = tcp_connect(data_addr, kDataConnectTimeout);
  if (!tcp) {
    return other(
        std::move(tcp.error()).context(fmt::format("connecting AP2 buffered data TCP to {}", data_addr.to_string())));
  }
  data_connection_ = std::move(*tcp);
  // Turns off the delay TCP may add to gather small writes; the send timeout set next bounds how
  // long one send can block.
  set_no_delay(data_connection_.get());
  (void)set_send_timeout(data_connection_.get(), kDataSendTimeout);
  // Kept so that stop can shut the connection down under a sender blocked in a send.
  if (auto copy = duplicate_socket(data_connection_.get())) session_->data_socket_ = std::move(*copy);
  return {};
}

// With PTP the peers are sent before RECORD. SETPEERS and the volume may fail with a warning,
// while a failed RECORD ends the start.
StepResult Ap2Starter::record() {
  if (ptp_) {
    const std::array<IpAddress, 2> peers{receiver(), config_.local_ip};
    if (auto result = rtsp().set_peers(peers); !result)
      kLog.warn("AirPlay 2 SETPEERS failed (PTP may not lock): {}", result.error());
  }
  if (auto result = rtsp().record(); !result) return other(std::move(result.error()).context("AP2 RECORD"));
  // Without an initial volume nothing is sent and the receiver keeps its own level.
  if (config_.initial_volume) {
    if (auto result = rtsp().set_volume_db(airplay::volume_db(*config_.initial_volume)); !result)
      kLog.warn("AirPlay 2 initial volume failed: {}", result.error());
  }
  return {};
}

// Splits by mode. Buffered starts one sender over TCP, and returns early; realtime starts a sync
// sender, the audio sender and a resend responder, plus a timing responder under NTP. If a later
// spawn fails, those already stored in the session are stopped and joined by its destructor.
StepResult Ap2Starter::start_workers() {
  Ap2Session& session = *session_;
  // The cast keeps the low 16 bits, so 0x12345678 gives sequence number 0x5678.
  const auto first_seq = static_cast<std::uint16_t>(random_value<std::uint32_t>());
  const std::uint32_t first_rtp_time = random_value<std::uint32_t>();
  // Drawn in every mode; a buffered stream's packets carry their format code in its place.
  const std::uint32_t random_ssrc = random_value<std::uint32_t>();
  // An atomic behind a shared pointer, because threads with separate lifetimes hold it: the
  // sender, the sync sender in realtime mode, and the session itself in buffered mode.
  auto rtp_time = std::make_shared<std::atomic<std::uint32_t>>(first_rtp_time);

  if (buffered()) {
    const bool aac = kind_ == StreamKind::BufferedAac;
    auto seq = std::make_shared<std::atomic<std::uint16_t>>(first_seq);
    // The session keeps the same counters the sender gets, so that stop can tell the receiver up
    // to which point to flush.
    session.buffered_position_ = Ap2Session::BufferedPosition{seq, rtp_time};
    // The anchor holds the connection's mutex for that one request and no other lock.
    AnchorRequest anchor = [connection = session.connection_](const RateAnchor& a) -> Result<void> {
      // The sender thread calls this while feedback or a volume change may be using the
      // connection; the mutex keeps one request and its response together.
      std::lock_guard lock(connection->mutex);
      return connection->connection->set_rate_anchor_time(a.rate, a.rtp_time, a.network_time_ns, a.timeline_id);
    };
    // The fields are filled by position, so the order must match the struct. The audio receiver
    // and the data connection move out of the starter, while the key is copied.
    BufferedSenderArgs args{std::move(config_.audio_rx),
                            name_,
                            std::move(data_connection_),
                            session.stop_flag_,
                            rtp_time,
                            seq,
                            std::move(anchor),
                            session.ptp_->clock(),
                            session.dead_flag_,
                            shared_key_.copy(),
                            first_rtp_time,
                            buffered_stream_ssrc(aac),
                            first_seq,
                            aac};
    auto sender = spawn_buffered_sender(std::move(args));
    if (!sender) return other(std::move(sender.error()));
    session.sender_.emplace(std::move(*sender));
    kLog.info("AirPlay 2: buffered {} stream armed — will anchor at first audio", aac ? "AAC-LC" : "ALAC");
    // A buffered session has no timing responder, sync sender or resend responder; the
    // timing and control sockets close with the start, the audio socket stays bound and
    // carries nothing.
    return {};
  }

  const SocketAddress control_addr{receiver(), stream_.control_port};
  const std::uint32_t latency = realtime_stream_params(config_.latency_ms).latency;
  // Shared by the audio sender and the resend responder, which gets the same buffer to answer
  // requests for lost packets.
  auto resend_buffer = std::make_shared<airplay::ResendBuffer>(kResendCapacity);
  // Duplicated before the original moves into the sync sender: sync packets and resends use the
  // same local control port, the one the receiver was given in the stream SETUP.
  auto control_copy = duplicate_socket(control_socket_.get());
  if (!control_copy) return other(std::move(control_copy.error()).context("clone AP2 control socket"));
  // NTP needs a responder on our timing socket for the receiver's queries. Under PTP the master
  // does the timing, and the sync sender gets its clock instead.
  if (!ptp_) {
    auto responder = airplay::spawn_timing_responder(std::move(timing_socket_), receiver(), session.stop_flag_, name_);
    if (!responder) return other(std::move(responder.error()).context("spawning AP2 timing responder"));
    session.timing_responder_.emplace(std::move(*responder));
    auto sync = airplay::start_ntp_sync_sender(std::move(control_socket_), control_addr, rtp_time, latency,
                                               session.stop_flag_, name_);
    if (!sync) return other(std::move(sync.error()).context("spawning AP2 sync sender"));
    session.sync_sender_.emplace(std::move(*sync));
  } else {
    auto sync = airplay::start_ptp_sync_sender(std::move(control_socket_), control_addr, rtp_time, latency,
                                               session.ptp_->clock(), session.stop_flag_, name_);
    if (!sync) return other(std::move(sync.error()).context("spawning AP2 PTP sync sender"));
    session.sync_sender_.emplace(std::move(*sync));
    timing_socket_.reset();  // PTP does not use it
  }
  // The sender gets a duplicate, since the original goes to the session at the end of `run`, which
  // holds it until stop.
  auto audio_copy = duplicate_socket(audio_socket_.get());
  if (!audio_copy) return other(std::move(audio_copy.error()).context("clone AP2 audio socket"));
  RealtimeSenderArgs args{std::move(config_.audio_rx),
                          name_,
                          SocketAddress{receiver(), stream_.data_port},
                          std::move(*audio_copy),
                          session.stop_flag_,
                          session.dead_flag_,
                          rtp_time,
                          resend_buffer,
                          shared_key_.copy(),
                          first_rtp_time,
                          random_ssrc,
                          first_seq};
  auto sender = spawn_realtime_sender(std::move(args));
  if (!sender) return other(std::move(sender.error()));
  session.sender_.emplace(std::move(*sender));
  auto resend = airplay::spawn_resend_responder(std::move(*control_copy), control_addr, resend_buffer,
                                                session.resend_stats_, session.stop_flag_, name_);
  if (!resend) return other(std::move(resend.error()).context("spawning AP2 resend responder"));
  session.resend_responder_.emplace(std::move(*resend));
  return {};
}

// Runs last because feedback and volume changes use the connection from other threads, and the
// steps before use it without the mutex.
StepResult Ap2Starter::finish() {
  Ap2Session& session = *session_;
  kLog.info("AirPlay 2: session up — {} → {}:{} ({} audio), control :{}", name_, receiver().to_string(),
            stream_.data_port, buffered() ? "buffered/TCP" : "realtime/UDP", control_port_);
  session.feedback_ = spawn_feedback_keepalive(session.connection_, session.stop_flag_, session.dead_flag_, name_);
  // Holds the connection weakly, so a volume control kept elsewhere doesn't keep a stopped
  // session's connection open. Without an initial volume it starts from 100 percent, though no
  // volume has been sent.
  session.volume_control_ = std::make_shared<airplay::AirplayVolume>(
      [weak = std::weak_ptr(session.connection_), stop = session.stop_flag_](float db) -> Result<void> {
        const SharedConnection connection = weak.lock();
        if (!connection) return fail("AirPlay 2 session already stopped");
        std::lock_guard lock(connection->mutex);
        // stop sets the flag before it takes the mutex for its TEARDOWN.
        if (stop->load() || !connection->connection) return fail("AirPlay 2 session already stopped");
        return connection->connection->set_volume_db(db);
      },
      config_.initial_volume.value_or(100));
  return {};
}

// Each call makes its own starter, which lives for this one expression and takes whatever was not
// handed to the session with it.
std::expected<std::unique_ptr<Ap2Session>, Ap2StartError> Ap2Session::start(Ap2SessionConfig config,
                                                                            Ap2SessionOptions options) {
  return Ap2Starter(std::move(config), std::move(options)).run();
}

// The flag is set before the first join so that all workers wind down at the same time. It must
// not be called with the connection's mutex held: the anchor callback takes that mutex, and
// joining its thread would then wait forever. PTP stops last, because the senders joined above use
// its clock.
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

// A second call returns at once. The workers are joined before the mutex is taken, so nothing
// sends audio or requests of its own while FLUSHBUFFERED and TEARDOWN go out.
void Ap2Session::stop() {
  if (stopped_) return;
  stopped_ = true;
  kLog.info("AirPlay 2: stopping session to {}", device_.name);
  end_workers();
  if (connection_ && connection_->connection) {
    std::lock_guard lock(connection_->mutex);
    if (buffered_position_) {
      // Read after the sender has been joined, so both values are final and belong together.
      const std::uint32_t seq = buffered_position_->seq->load();
      const std::uint32_t time = buffered_position_->rtp_time->load();
      if (auto result = connection_->connection->flush_buffered(seq, time); !result)
        kLog.debug("AirPlay 2 FLUSHBUFFERED failed (continuing to TEARDOWN): {:#}", result.error());
    }
    // Sent even if the flush failed, so that the receiver is still told the session is over.
    connection_->connection->teardown();
  }
  // Drops the session's hold on the connection; from here the volume callback finds no connection,
  // or the stop flag set, and reports the session as stopped.
  connection_.reset();
  ptp_.reset();
  data_socket_.reset();
  audio_socket_.reset();
}

// Dropped without stop (or a failed start): the workers are told to stop and joined (each
// polls the flag at least every 500 ms), so none outlives the session; the connection's
// last holder then sends the one TEARDOWN when the channel was encrypted.
Ap2Session::~Ap2Session() {
  // After stop the workers are joined and the connection has been released, so there is nothing
  // left to end.
  if (stopped_) return;
  end_workers();
}

// The control exists once the start has finished. It remains after stop, where its callback is
// what reports the stopped session.
Result<void> Ap2Session::set_volume(std::uint32_t percent) {
  if (!volume_control_) return fail("AirPlay 2 session already stopped");
  return volume_control_->set_volume(percent);
}

Result<void> Ap2Session::set_mute(bool muted) {
  if (!volume_control_) return fail("AirPlay 2 session already stopped");
  return volume_control_->set_mute(muted);
}

}  // namespace corvane::ap2
