#include "airplay/ap2/ap2_ptp.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "airplay/ap2/tlv8.hpp"
#include "base/log.hpp"
#include "base/socket.hpp"
#include "base/thread.hpp"

namespace corvane::airplay {
namespace {

const log::Target kLog{"corvane::airplay::ap2_ptp"};

using namespace std::chrono_literals;

// The event socket's receive time-out: one round of the thread when the receiver is silent,
// and so the longest the stop flag waits to be seen.
constexpr auto kRoundWait = 25ms;
constexpr auto kAnnouncePeriod = 1s;
constexpr auto kSyncPeriod = 125ms;
constexpr auto kStatusPeriod = 5s;
// Every message we read is far shorter; a longer datagram is read as its first 256 bytes.
constexpr std::size_t kReceiveBytes = 256;

Error system_error(int error_number) { return Error(std::strerror(error_number)); }

void send_ignoring_errors(int fd, const ptp::Bytes& message, const Sockaddr& to) {
  // A lost message is followed by the next one within a round or a period; nothing waits on it.
  (void)::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, to.get(), to.length);
}

Result<UniqueFd> bind_to(const IpAddress& local, std::uint16_t port) {
  auto fd = udp_socket_for(local);
  if (!fd) return fd;
  const Sockaddr address = to_sockaddr(SocketAddress{local, port});
  if (::bind(fd->get(), address.get(), address.length) != 0) return std::unexpected(system_error(errno));
  return fd;
}

// A receiver sends to the standard ports, so an ephemeral one will hardly ever be reached;
// it still lets the session go on (on our own timeline) rather than fail.
Result<UniqueFd> bind_ptp_socket(const IpAddress& local, std::uint16_t port) {
  auto fd = bind_to(local, port);
  if (fd) return fd;
  kLog.warn("PTP: bind {} failed ({}); using ephemeral port — receiver will likely not lock", port, fd.error());
  return bind_to(local, 0);
}

Result<void> set_timeout(int fd, int option, std::chrono::microseconds timeout) {
  const timeval tv{static_cast<time_t>(timeout.count() / 1'000'000), static_cast<suseconds_t>(timeout.count() % 1'000'000)};
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(system_error(errno));
  return {};
}

struct ThreadState {
  UniqueFd event;
  UniqueFd general;
  IpAddress receiver;
  std::shared_ptr<PtpClock> clock;
  std::shared_ptr<std::atomic<bool>> stop;
  Clock* pace = nullptr;
};

// Reads one datagram from `fd` and hands it to the inbox; false when nothing was there.
bool receive_one(int fd, std::uint16_t our_port, PtpInbox& inbox, const ThreadState& state) {
  std::array<std::uint8_t, kReceiveBytes> buffer;
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
  const int error = errno;
  const std::uint64_t arrival_ns = state.clock->now_ns();
  if (n < 0) {
    // A time-out (the event socket) or nothing waiting (the general one) is the normal case.
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
      kLog.debug("AP2 PTP event recv error: {}", std::strerror(error));
    }
    return false;
  }
  const auto sender = from_sockaddr(reinterpret_cast<const sockaddr*>(&from), from_length);
  if (!sender) return true;
  auto reply = inbox.handle(std::span(buffer.data(), static_cast<std::size_t>(n)), *sender, our_port, arrival_ns);
  if (reply) send_ignoring_errors(state.general.get(), *reply, to_sockaddr(SocketAddress{sender->ip, ptp::kGeneralPort}));
  return true;
}

void run_ptp_master(const ThreadState& state) {
  PtpInbox inbox(state.clock, state.receiver);
  if (state.stop->load()) {
    kLog.debug("AirPlay 2 PTP master exiting ({} delay-resps served)", inbox.delay_resps());
    return;
  }
  Clock& pace = *state.pace;
  const std::uint64_t clock_id = state.clock->clock_id;
  const Sockaddr to_event = to_sockaddr(SocketAddress{state.receiver, ptp::kEventPort});
  const Sockaddr to_general = to_sockaddr(SocketAddress{state.receiver, ptp::kGeneralPort});
  std::uint32_t announces = 0;
  std::uint32_t signalings = 0;
  std::uint32_t syncs = 0;
  std::optional<Clock::Instant> last_announce;
  std::optional<Clock::Instant> last_signaling;
  std::optional<Clock::Instant> last_sync;
  Clock::Instant status_since = pace.now();
  for (;;) {
    const Clock::Instant round = pace.now();
    if (!last_announce || round - *last_announce >= kAnnouncePeriod) {
      send_ignoring_errors(state.general.get(), ptp::build_announce(clock_id, static_cast<std::uint16_t>(announces)),
                           to_general);
      ++announces;
      last_announce = round;
    }
    if (!last_signaling || round - *last_signaling >= kAnnouncePeriod) {
      send_ignoring_errors(state.general.get(),
                           ptp::build_signaling(clock_id, static_cast<std::uint16_t>(signalings)), to_general);
      ++signalings;
      last_signaling = round;
    }
    if (!last_sync || round - *last_sync >= kSyncPeriod) {
      // Two-step: the Sync's own stamp is taken just before it goes, the precise one just
      // after the send returns.
      const auto sequence_id = static_cast<std::uint16_t>(syncs);
      const std::uint64_t t1 = state.clock->now_ns();
      send_ignoring_errors(state.event.get(), ptp::build_sync(clock_id, sequence_id, t1), to_event);
      const std::uint64_t t2 = state.clock->now_ns();
      send_ignoring_errors(state.general.get(), ptp::build_follow_up(clock_id, sequence_id, t2), to_general);
      ++syncs;
      last_sync = round;
    }
    receive_one(state.event.get(), ptp::kEventPort, inbox, state);
    while (receive_one(state.general.get(), ptp::kGeneralPort, inbox, state)) {
    }
    if (pace.now() - status_since >= kStatusPeriod) {
      log_ptp_status(state.receiver, inbox.received(), inbox.delay_resps());
      status_since = pace.now();
    }
    if (state.stop->load()) break;
  }
  kLog.debug("AirPlay 2 PTP master exiting ({} delay-resps served)", inbox.delay_resps());
}

}  // namespace

Result<PtpMaster> PtpMaster::start(const IpAddress& receiver_ip, const IpAddress& local_ip, std::string_view name,
                                   PtpMasterOptions options) {
  auto event = bind_ptp_socket(local_ip, ptp::kEventPort);
  if (!event) return std::unexpected(std::move(event.error()).context("bind PTP event :319"));
  auto general = bind_ptp_socket(local_ip, ptp::kGeneralPort);
  if (!general) return std::unexpected(std::move(general.error()).context("bind PTP general :320"));
  if (auto set = set_timeout(event->get(), SO_RCVTIMEO, kRoundWait); !set) return std::unexpected(set.error());
  // A send that cannot go at once is dropped rather than stall the round.
  if (auto set = set_timeout(event->get(), SO_SNDTIMEO, kRoundWait); !set) return std::unexpected(set.error());
  const int flags = ::fcntl(general->get(), F_GETFL);
  if (flags < 0 || ::fcntl(general->get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(system_error(errno));
  }

  std::array<std::uint8_t, 8 + 16> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return fail("no random bytes for the PTP clock identity");
  }
  std::uint64_t clock_id = 0;
  for (std::size_t i = 0; i < 8; ++i) clock_id = (clock_id << 8) | random[i];
  auto clock = std::make_shared<PtpClock>();
  clock->clock_id = clock_id & ~(std::uint64_t{1} << 63);
  clock->epoch = std::chrono::steady_clock::now();
  PtpMaster master(clock, ap2::format_uuid(std::span<const std::uint8_t, 16>(random.data() + 8, 16)));

  auto state = std::make_shared<ThreadState>();
  state->event = std::move(*event);
  state->general = std::move(*general);
  state->receiver = receiver_ip;
  state->clock = clock;
  state->stop = master.stop_flag_;
  state->pace = options.clock ? options.clock : &Clock::system();
  auto thread = spawn_thread(fmt::format("corvane-ap2-ptp:{}", name), [state] {
    try {
      run_ptp_master(*state);
    } catch (const std::exception& e) {
      kLog.debug("AirPlay 2 PTP master ended by an exception: {}", e.what());
    } catch (...) {
      kLog.debug("AirPlay 2 PTP master ended by an exception");
    }
  });
  if (!thread) return std::unexpected(thread.error());
  master.thread_ = std::move(*thread);
  kLog.info("AirPlay 2 PTP: serving as grandmaster for {} (clock_id={:#018x})", receiver_ip.to_string(),
            clock->clock_id);
  return master;
}

void PtpMaster::stop() {
  if (stop_flag_) stop_flag_->store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvane::airplay
