#include "airplay/ap2/ap2_ptp.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "airplay/ap2/tlv8.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "base/socket.hpp"
#include "base/thread.hpp"

namespace corvane::ap2 {
namespace {

const log::Target kLog{"corvane::airplay::ap2_ptp"};

using namespace std::chrono_literals;

// The event socket's receive time-out: the longest round of the thread when the receivers
// are silent, and so the longest the stop flag waits to be seen. A round waits less when a
// message is due sooner: a whole 25 ms wait (which the system rounds up to its timer ticks)
// after each send would stretch the 125 ms Sync period by several milliseconds.
constexpr auto kRoundWait = 25ms;
constexpr auto kAnnouncePeriod = 1s;
constexpr auto kSyncPeriod = 125ms;
constexpr auto kStatusPeriod = 5s;
// General datagrams read per round at most, so that a flood on port 320, from anyone, cannot
// keep the round from its sends and its stop flag (what does not fit the socket's buffer
// meanwhile is dropped by the system). A receiver sends a few a second.
constexpr int kGeneralReadsPerRound = 64;
// Every message we read is far shorter; a longer datagram is read as its first 256 bytes.
constexpr std::size_t kReceiveBytes = 256;

void send_ignoring_errors(int fd, const Bytes& message, const SocketAddress& to) {
  // A lost message is followed by the next one within a round or a period; nothing waits on it.
  (void)send_datagram(fd, message, to);
}

// The PTP lines name only the system's reason.
Result<UniqueFd> bind_to(const IpAddress& local, std::uint16_t port) {
  auto fd = bind_udp(SocketAddress{local, port});
  if (!fd) return std::unexpected(Error(fd.error().root_cause()));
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

// One receiver the grandmaster serves: its timeline, what it has sent us, and its own
// message counters and timers. Only the thread touches it, except `members`, which the
// grandmaster's mutex guards.
struct PtpPeer {
  PtpPeer(const IpAddress& address, std::shared_ptr<airplay::PtpClock> timeline)
      : ip(address), clock(timeline), inbox(std::move(timeline), address) {}
  IpAddress ip;
  std::shared_ptr<airplay::PtpClock> clock;
  PtpInbox inbox;
  int members = 1;
  std::uint32_t announces = 0;
  std::uint32_t signalings = 0;
  std::uint32_t syncs = 0;
  std::optional<Clock::Instant> last_announce;
  std::optional<Clock::Instant> last_signaling;
  std::optional<Clock::Instant> last_sync;
  std::optional<Clock::Instant> status_since;

  // When the next of its messages is due (now, for one never sent).
  Clock::Instant next_due(Clock::Instant now) const {
    if (!last_announce || !last_signaling || !last_sync) return now;
    return std::min({*last_announce + kAnnouncePeriod, *last_signaling + kAnnouncePeriod, *last_sync + kSyncPeriod});
  }
};

// Waits until the socket has a datagram, for at most `wait` (to the nanosecond: a wait
// rounded up to whole milliseconds would make each period late by up to one); false when
// none came.
bool readable_within(int fd, Clock::Duration wait) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(wait, Clock::Duration::zero())).count();
  const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  pollfd entry{fd, POLLIN, 0};
  return ::ppoll(&entry, 1, &timeout, nullptr) > 0;
}

// The grandmasters that run, one per local address; a master leaves under the same lock,
// so the last one's sockets are closed before anyone can bind the ports again.
std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<IpAddress, std::weak_ptr<PtpGrandmaster>>& registry() {
  static std::map<IpAddress, std::weak_ptr<PtpGrandmaster>> grandmasters;
  return grandmasters;
}

}  // namespace

// The sockets, our clock and the thread, shared by the masters of every receiver served
// from one local address; it ends when the last of them lets go.
class PtpGrandmaster {
 public:
  // Binds the sockets and draws our clock identity; `start_thread` then runs it.
  static Result<std::shared_ptr<PtpGrandmaster>> create(const IpAddress& local_ip, Clock* pace);
  Result<void> start_thread(std::string_view name);
  ~PtpGrandmaster() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  PtpGrandmaster(const PtpGrandmaster&) = delete;
  PtpGrandmaster& operator=(const PtpGrandmaster&) = delete;

  // A receiver's timeline: the one its other sessions already use, or a new one.
  std::shared_ptr<airplay::PtpClock> join(const IpAddress& receiver) {
    std::lock_guard lock(mutex_);
    for (const auto& peer : peers_) {
      if (peer->ip == receiver) {
        ++peer->members;
        return peer->clock;
      }
    }
    // Every receiver's timeline is ours: one epoch and one identity for the whole network.
    auto clock = std::make_shared<airplay::PtpClock>();
    clock->epoch = base_->epoch;
    clock->clock_id = base_->clock_id;
    peers_.push_back(std::make_shared<PtpPeer>(receiver, clock));
    return clock;
  }
  void leave(const IpAddress& receiver) {
    std::lock_guard lock(mutex_);
    std::erase_if(peers_, [&](const std::shared_ptr<PtpPeer>& peer) { return peer->ip == receiver && --peer->members == 0; });
  }
  std::uint64_t clock_id() const { return base_->clock_id; }
  const std::string& uuid() const { return uuid_; }

 private:
  PtpGrandmaster(UniqueFd event, UniqueFd general, std::shared_ptr<airplay::PtpClock> base, std::string uuid,
                 Clock* pace)
      : event_(std::move(event)),
        general_(std::move(general)),
        base_(std::move(base)),
        uuid_(std::move(uuid)),
        pace_(pace) {}

  void run();
  void send_due(PtpPeer& peer, Clock::Instant round);
  bool receive_one(int fd, std::uint16_t our_port, const std::vector<std::shared_ptr<PtpPeer>>& peers);

  UniqueFd event_;
  UniqueFd general_;
  std::shared_ptr<airplay::PtpClock> base_;  // our epoch and identity, for the stamps we send
  std::string uuid_;
  Clock* pace_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<PtpPeer>> peers_;
  std::uint64_t delay_resps_ = 0;  // every receiver's, those that left included
  std::uint64_t foreign_ = 0;
  std::thread thread_;
};

void PtpGrandmaster::send_due(PtpPeer& peer, Clock::Instant round) {
  if (!peer.status_since) peer.status_since = round;
  const std::uint64_t clock_id = base_->clock_id;
  const SocketAddress to_event{peer.ip, kPtpEventPort};
  const SocketAddress to_general{peer.ip, kPtpGeneralPort};
  if (!peer.last_announce || round - *peer.last_announce >= kAnnouncePeriod) {
    send_ignoring_errors(general_.get(), build_ptp_announce(clock_id, static_cast<std::uint16_t>(peer.announces)),
                         to_general);
    ++peer.announces;
    peer.last_announce = round;
  }
  if (!peer.last_signaling || round - *peer.last_signaling >= kAnnouncePeriod) {
    send_ignoring_errors(general_.get(), build_ptp_signaling(clock_id, static_cast<std::uint16_t>(peer.signalings)),
                         to_general);
    ++peer.signalings;
    peer.last_signaling = round;
  }
  if (!peer.last_sync || round - *peer.last_sync >= kSyncPeriod) {
    // Two-step: the Sync's own stamp is taken just before it goes, the precise one just
    // after the send returns.
    const auto sequence_id = static_cast<std::uint16_t>(peer.syncs);
    const std::uint64_t t1 = base_->now_ns();
    send_ignoring_errors(event_.get(), build_ptp_sync(clock_id, sequence_id, t1), to_event);
    const std::uint64_t t2 = base_->now_ns();
    send_ignoring_errors(general_.get(), build_ptp_follow_up(clock_id, sequence_id, t2), to_general);
    ++peer.syncs;
    peer.last_sync = round;
  }
}

// Reads one datagram from `fd` and hands it to its receiver's inbox; false when nothing was there.
bool PtpGrandmaster::receive_one(int fd, std::uint16_t our_port, const std::vector<std::shared_ptr<PtpPeer>>& peers) {
  std::array<std::uint8_t, kReceiveBytes> buffer;
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_length);
  const int error = errno;
  const std::uint64_t arrival_ns = base_->now_ns();
  if (n < 0) {
    // A time-out (the event socket) or nothing waiting (the general one) is the normal case.
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
      kLog.debug("AP2 PTP event recv error: {}", std::strerror(error));
    }
    return false;
  }
  const auto sender = from_sockaddr(reinterpret_cast<const sockaddr*>(&from), from_length);
  if (!sender) return true;
  const auto peer = std::ranges::find_if(peers, [&](const auto& p) { return p->ip == sender->ip; });
  if (peer == peers.end()) {
    // Only a receiver may move our view of its clock or draw Delay_Resps from us; anyone
    // else on the network could otherwise shift a session's timeline or use us as a
    // reflector.
    if (++foreign_ == 1) {
      std::string receivers;
      for (const auto& p : peers) receivers += (receivers.empty() ? "" : ", ") + p->ip.to_string();
      kLog.debug("AirPlay 2 PTP: ignoring datagrams from {} (not the receiver {})", sender->to_string(), receivers);
    }
    return true;
  }
  auto reply = (*peer)->inbox.handle(std::span(buffer.data(), static_cast<std::size_t>(n)), *sender, our_port, arrival_ns);
  if (reply) {
    ++delay_resps_;
    send_ignoring_errors(general_.get(), *reply, SocketAddress{sender->ip, kPtpGeneralPort});
  }
  return true;
}

void PtpGrandmaster::run() {
  std::vector<std::shared_ptr<PtpPeer>> peers;
  while (!stop_.load()) {
    const Clock::Instant round = pace_->now();
    {
      std::lock_guard lock(mutex_);
      peers = peers_;
    }
    for (const auto& peer : peers) send_due(*peer, round);
    Clock::Duration wait = kRoundWait;
    const Clock::Instant sent = pace_->now();
    for (const auto& peer : peers) wait = std::min(wait, peer->next_due(sent) - sent);
    if (readable_within(event_.get(), wait)) receive_one(event_.get(), kPtpEventPort, peers);
    for (int read = 0; read < kGeneralReadsPerRound && receive_one(general_.get(), kPtpGeneralPort, peers); ++read) {
    }
    const Clock::Instant now = pace_->now();
    for (const auto& peer : peers) {
      if (now - *peer->status_since >= kStatusPeriod) {
        log_ptp_status(peer->ip, peer->inbox.received(), peer->inbox.delay_resps());
        peer->status_since = now;
      }
    }
  }
  kLog.debug("AirPlay 2 PTP master exiting ({} delay-resps served)", delay_resps_);
}

Result<std::shared_ptr<PtpGrandmaster>> PtpGrandmaster::create(const IpAddress& local_ip, Clock* pace) {
  auto event = bind_ptp_socket(local_ip, kPtpEventPort);
  if (!event) return std::unexpected(std::move(event.error()).context("bind PTP event :319"));
  auto general = bind_ptp_socket(local_ip, kPtpGeneralPort);
  if (!general) return std::unexpected(std::move(general.error()).context("bind PTP general :320"));
  if (auto set = set_receive_timeout(event->get(), kRoundWait); !set) return std::unexpected(set.error());
  // A send that cannot go at once is dropped rather than stall the round.
  if (auto set = set_send_timeout(event->get(), kRoundWait); !set) return std::unexpected(set.error());
  if (auto set = set_nonblocking(general->get(), true); !set) return std::unexpected(set.error());

  std::array<std::uint8_t, 8 + 16> random{};
  fill_random(random);
  std::uint64_t clock_id = 0;
  for (std::size_t i = 0; i < 8; ++i) clock_id = (clock_id << 8) | random[i];
  auto base = std::make_shared<airplay::PtpClock>();
  base->clock_id = clock_id & ~(std::uint64_t{1} << 63);
  base->epoch = std::chrono::steady_clock::now();
  return std::shared_ptr<PtpGrandmaster>(new PtpGrandmaster(
      std::move(*event), std::move(*general), std::move(base),
      format_uuid(std::span<const std::uint8_t, 16>(random.data() + 8, 16)), pace ? pace : &Clock::system()));
}

Result<void> PtpGrandmaster::start_thread(std::string_view name) {
  auto thread = spawn_thread(fmt::format("corvane-ap2-ptp:{}", name), [this] {
    try {
      run();
    } catch (const std::exception& e) {
      kLog.debug("AirPlay 2 PTP master ended by an exception: {}", e.what());
    } catch (...) {
      kLog.debug("AirPlay 2 PTP master ended by an exception");
    }
  });
  if (!thread) return std::unexpected(thread.error());
  thread_ = std::move(*thread);
  return {};
}

Result<PtpMaster> PtpMaster::start(const IpAddress& receiver_ip, const IpAddress& local_ip, std::string_view name,
                                   PtpMasterOptions options) {
  std::lock_guard lock(registry_mutex());
  std::weak_ptr<PtpGrandmaster>& slot = registry()[local_ip];
  std::shared_ptr<PtpGrandmaster> grandmaster = slot.lock();
  std::shared_ptr<airplay::PtpClock> clock;
  if (grandmaster) {
    clock = grandmaster->join(receiver_ip);
  } else {
    // The first receiver is in before the thread's first round.
    auto created = PtpGrandmaster::create(local_ip, options.clock);
    if (!created) return std::unexpected(std::move(created.error()));
    clock = (*created)->join(receiver_ip);
    if (auto started = (*created)->start_thread(name); !started) return std::unexpected(std::move(started.error()));
    grandmaster = std::move(*created);
    slot = grandmaster;
  }
  kLog.info("AirPlay 2 PTP: serving as grandmaster for {} (clock_id={:#018x})", receiver_ip.to_string(),
            grandmaster->clock_id());
  std::string uuid = grandmaster->uuid();
  return PtpMaster(std::move(grandmaster), receiver_ip, std::move(clock), std::move(uuid));
}

void PtpMaster::stop() {
  if (!grandmaster_) return;
  std::lock_guard lock(registry_mutex());
  grandmaster_->leave(receiver_);
  // The last one's destructor ends the thread, which closes the sockets, before the lock goes.
  grandmaster_.reset();
}

}  // namespace corvane::ap2
