/*
 * Answers the receiver's timing queries, re-sends lost audio packets and sends a sync packet about
 * once a second, over UDP. Plain functions build and parse the packets, and three loops, each on a
 * thread that owns its socket, receive or send them. The sync sender reads the shared RTP time for
 * every packet, while the resend responder looks packets up by sequence number in a mutex-guarded
 * ResendBuffer. The loops end only through the shared stop flag, so it has to be set before their
 * threads are joined.
 */
#include "airplay/timing.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/net.hpp"

namespace corvane::airplay {
namespace {

const log::Target kLog{"corvane::airplay::timing"};

// Seconds from 1900-01-01 (NTP's epoch) to 1970-01-01.
constexpr std::uint64_t kNtpUnixOffset = 2208988800ull;
// A longer datagram is cut to this size by recvfrom. Nothing is lost by that, because the parsers
// read no further than byte 31.
constexpr std::size_t kReceiveBuffer = 64;
// The reply copies bytes 24 to 31 of the request, so a shorter one can't be answered.
constexpr std::size_t kTimingRequestMin = 32;
constexpr std::chrono::milliseconds kSyncStep{100};
// 10 steps of 100 ms give one packet a second, while a stop is still noticed within about one
// step.
constexpr int kSyncStepsPerPacket = 10;

// Both addresses name the same host (an IPv4-mapped IPv6 address is its IPv4 address; the
// IPv6 scope is not compared).
bool same_host(const IpAddress& a, const IpAddress& b) {
  const IpAddress x = canonical_ip(a);
  const IpAddress y = canonical_ip(b);
  // Mapped addresses are IPv4 by now, so a remaining difference in family means two different
  // hosts.
  if (x.is_v4() != y.is_v4()) return false;
  if (x.is_v4()) return x == y;
  return x.to_v6().to_bytes() == y.to_v6().to_bytes();
}

// Holds only the length and the sender. The bytes stay in the caller's buffer and are overwritten
// by the next receive.
struct Datagram {
  std::size_t size = 0;
  SocketAddress source;
};

// One datagram, or none after a time-out or an error (which is logged with `what`, except
// for time-outs and interruptions, which are normal).
std::optional<Datagram> receive(int fd, std::span<std::uint8_t> buffer, std::string_view what) {
  sockaddr_storage storage{};
  // recvfrom overwrites this with the length of the address it stored, so it must start at the
  // full size for every call.
  socklen_t length = sizeof storage;
  const ssize_t got =
      ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&storage), &length);
  if (got < 0) {
    // Copied at once, since later calls, logging included, may change errno.
    const int error = errno;
    // The receive time-out shows up here as EAGAIN or EWOULDBLOCK. The empty result sends the
    // responder loops back to their stop flag.
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) kLog.warn("{}: {}", what, errno_error("recvfrom", error));
    return std::nullopt;
  }
  auto source = from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
  if (!source) return std::nullopt;
  return Datagram{static_cast<std::size_t>(got), *source};
}

// Counts and notes at debug a datagram from a host other than the receiver.
void note_stranger(std::string_view responder, const SocketAddress& source, std::uint64_t& ignored) {
  // The counter belongs to the calling loop, so each responder counts its own strangers.
  ++ignored;
  kLog.debug("AirPlay {}: ignoring datagram from {} (not the receiver; {} ignored so far)", responder,
             source.to_string(), ignored);
}

void timing_responder_loop(UniqueFd socket, IpAddress receiver, StopFlag stop) {
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  bool engaged = false;
  std::uint64_t ignored = 0;
  while (!stop->load()) {
    auto datagram = receive(socket.get(), buffer, "AirPlay timing recv error");
    if (!datagram) continue;
    // Read before the checks and any logging, because this value goes into the reply as the
    // arrival time and a delay here would distort the receiver's measurement.
    const std::uint64_t received = ntp_now();
    if (!same_host(datagram->source.ip, receiver)) {
      note_stranger("timing", datagram->source, ignored);
      continue;
    }
    if (datagram->size < kTimingRequestMin) {
      kLog.debug("AirPlay timing: short packet ({} bytes), ignoring", datagram->size);
      continue;
    }
    const std::span<const std::uint8_t> request(buffer.data(), datagram->size);
    // The reply goes to the address and port the request came from. A failed send is only logged,
    // and the next request is handled as usual.
    if (auto sent = ntp_timing_reply(request, datagram->source, received, socket.get()); !sent) {
      kLog.warn("AirPlay timing: failed to reply to {}: {}", datagram->source.to_string(), sent.error());
    }
    if (!engaged) {
      engaged = true;
      kLog.info("AirPlay NTP timing: receiver engaged (first timing request from {})", datagram->source.to_string());
    }
  }
  kLog.debug("AirPlay timing responder: exiting");
}

void resend_responder_loop(UniqueFd socket, SocketAddress control, std::shared_ptr<ResendBuffer> buffer,
                           std::shared_ptr<ResendStats> stats, StopFlag stop) {
  std::array<std::uint8_t, kReceiveBuffer> datagram_bytes{};
  ResendBudget budget;
  bool first = true;
  std::uint64_t ignored = 0;
  while (!stop->load()) {
    auto datagram = receive(socket.get(), datagram_bytes, "AirPlay resend recv error");
    if (!datagram) continue;
    // Parsing comes before the host check, so `ignored` counts only well-formed resend requests
    // from other hosts; other datagrams are dropped silently.
    const auto request = parse_resend_request(std::span<const std::uint8_t>(datagram_bytes.data(), datagram->size));
    if (!request) continue;
    if (!same_host(datagram->source.ip, control.ip)) {
      note_stranger("resend", datagram->source, ignored);
      continue;
    }
    stats->requests.fetch_add(1);
    if (first) {
      first = false;
      kLog.info("AirPlay resend: receiver {} is consuming the RTP stream (first resend request)",
                datagram->source.to_string());
    }
    // The count field can ask for up to 65535 packets; the cap bounds the work a single request
    // causes.
    const std::uint16_t count = std::min(request->count, kMaxResendCount);
    std::uint64_t resent = 0;
    std::uint64_t over_budget = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
      // With first = 65534 and count = 4 this gives 65534, 65535, 0 and 1.
      const auto seq = static_cast<std::uint16_t>(request->first + i);  // wraps at 16 bits
      const auto packet = buffer->get(seq);
      // The packet has already been pushed out of the buffer or was never in it; the rest of the
      // range is still tried.
      if (!packet) continue;
      const std::vector<std::uint8_t> reply = resend_reply(seq, *packet);
      // The charge covers the 4 header bytes too and is made before the send, so a failed send
      // still uses budget. After a refusal the loop goes on, as a smaller packet further along may
      // still fit.
      if (!budget.take(reply.size(), std::chrono::steady_clock::now())) {
        ++over_budget;
        continue;
      }
      // Replies go to the control address given at the start, whichever port the request came
      // from.
      if (send_datagram(socket.get(), reply, control)) ++resent;
    }
    if (over_budget > 0) {
      kLog.debug("AirPlay resend: {} packet(s) not re-sent, over the budget of {} bytes a second", over_budget,
                 kResendBudgetBytesPerSecond);
    }
    stats->resent.fetch_add(resent);
    kLog.debug("AirPlay resend: req first={} count={} → re-sent {}", request->first, count, resent);
  }
  kLog.info("AirPlay resend responder: exiting after {} resend request(s), {} packet(s) re-sent",
            stats->requests.load(), stats->resent.load());
}

// Gives a responder's socket its receive time-out, then starts `body` with it on a thread
// of its own. The socket is closed when the body returns (or when either step fails).
Result<std::thread> spawn_responder(UniqueFd socket, std::string thread_name, std::function<void(UniqueFd)> body) {
  // Without a time-out, recvfrom would block for as long as the receiver stays silent, the loop
  // would not see the stop flag and a join would hang.
  if (auto set = set_receive_timeout(socket.get(), kResponderTimeout); !set) return std::unexpected(set.error());
  // The shared_ptr keeps the lambda copyable whatever UniqueFd allows. The body moves the socket
  // out, so it can run only once.
  auto owned = std::make_shared<UniqueFd>(std::move(socket));
  return spawn_thread(std::move(thread_name),
                      [owned, body = std::move(body)]() mutable { body(std::move(*owned)); });
}

// What a sync sender builds afresh for each packet: its bytes.
using SyncBuilder = std::function<std::vector<std::uint8_t>(bool first)>;

// Sleeps first, so its first packet follows the anchor by about a second. Sending time adds to the
// period, but this does not build up into an error, since `build` reads the RTP time and the clock
// afresh for each packet.
void sync_loop(UniqueFd socket, SocketAddress control, SyncBuilder build, StopFlag stop, std::string_view kind) {
  std::uint64_t count = 1;  // the anchor packet, sent before this thread started
  while (true) {
    for (int step = 0; step < kSyncStepsPerPacket; ++step) {
      std::this_thread::sleep_for(kSyncStep);
      if (stop->load()) {
        kLog.debug("AirPlay {} sync sender exiting after {} packets", kind, count);
        return;
      }
    }
    if (auto sent = send_datagram(socket.get(), build(false), control); !sent) {
      kLog.warn("AirPlay {} sync send to {} failed: {}", kind, control.to_string(), sent.error());
    }
    // Counts attempts: a packet whose send failed is included.
    ++count;
  }
}

// Sends the anchor on the calling thread, so that it precedes every packet of the loop and has
// been attempted by the time this returns. If that send fails, the thread starts all the same and
// its packets do not carry the anchor mark. `kind` is kept as a view by the thread, so it must
// refer to text that outlives it; the callers pass string literals.
Result<std::thread> start_sync_sender(UniqueFd socket, SocketAddress control, SyncBuilder build, StopFlag stop,
                                      std::string name, std::string_view kind) {
  const std::vector<std::uint8_t> anchor = build(true);
  if (auto sent = send_datagram(socket.get(), anchor, control); sent) {
    kLog.info("AirPlay {} sync: anchor sync sent to {} ({} bytes); continuing at 1 Hz", kind, control.to_string(),
              anchor.size());
  } else {
    kLog.warn("AirPlay {} sync: initial anchor send to {} failed: {}", kind, control.to_string(), sent.error());
  }
  auto owned = std::make_shared<UniqueFd>(std::move(socket));
  return spawn_thread(fmt::format("corvane-airplay-sync:{}", name),
                      [owned, control, build = std::move(build), stop = std::move(stop), kind]() mutable {
                        sync_loop(std::move(*owned), control, std::move(build), std::move(stop), kind);
                      });
}

}  // namespace

std::shared_ptr<ResendBuffer> ResendBuffer::create(std::size_t capacity) {
  return std::make_shared<ResendBuffer>(capacity);
}

// Stores a copy, dropping the oldest packet when full. The check for an empty buffer matters when
// the capacity is 0: pop_front on an empty container is undefined, and with the check such a
// buffer holds just the latest packet.
void ResendBuffer::push(std::uint16_t seq, std::span<const std::uint8_t> packet) {
  std::lock_guard lock(mutex_);
  if (!entries_.empty() && entries_.size() >= capacity_) entries_.pop_front();
  entries_.emplace_back(seq, std::vector<std::uint8_t>(packet.begin(), packet.end()));
}

// Searches from the newest entry, so if a sequence number is present twice the later packet wins.
// The result is a copy, which lets the caller send it after the lock is released without holding
// up `push`.
std::optional<std::vector<std::uint8_t>> ResendBuffer::get(std::uint16_t seq) const {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->first == seq) return it->second;
  }
  return std::nullopt;
}

// A token bucket that refills at `rate_` bytes a second and is capped at one second's worth. With
// a rate of 1000 and 200 available, half a second later there are 700: a request for 800 is
// refused and takes nothing, one for 600 leaves 100. It has no lock; the resend loop keeps its own
// instance.
bool ResendBudget::take(std::size_t bytes, Instant now) {
  // A `now` that is not later adds nothing, so the elapsed time can't be negative and shrink the
  // budget.
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    available_ = std::min(rate_, available_ + elapsed * rate_);
    last_ = now;
  }
  const auto wanted = static_cast<double>(bytes);
  if (wanted > available_) return false;
  available_ -= wanted;
  return true;
}

std::size_t ResendBuffer::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// NTP's 64-bit format: whole seconds since 1900 in the upper 32 bits, the fraction of a second in
// the lower 32. The shift drops seconds beyond 32 bits, so the value wraps in 2036, as NTP eras
// do.
std::uint64_t ntp_timestamp(std::chrono::system_clock::time_point time) {
  const auto since_unix = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  // Times before 1970 are clamped to the Unix epoch; cast to unsigned, a negative count would
  // become a huge one.
  if (since_unix < 0) return kNtpUnixOffset << 32;
  const auto ns = static_cast<std::uint64_t>(since_unix);
  const std::uint64_t seconds = ns / 1'000'000'000ull + kNtpUnixOffset;
  // The wall clock is read in 100 ns steps, as the sender always has.
  const std::uint64_t ticks = (ns % 1'000'000'000ull) / 100;
  // Half a second is 5,000,000 ticks and gives 0x80000000. Ticks stay below 10,000,000, so the
  // shifted value fits in 64 bits and the fraction is always below 2^32.
  const std::uint64_t fraction = (ticks << 32) / 10'000'000ull;
  return (seconds << 32) | (fraction & 0xFFFF'FFFFull);
}

std::uint64_t ntp_now() { return ntp_timestamp(std::chrono::system_clock::now()); }

// Ties RTP time to the wall clock: the position `latency` behind the sender belongs to the moment
// `ntp`, followed by the sender's own position. `latency` is in RTP units, not milliseconds. With
// rtptime 1000 and latency 88200, the subtraction wraps to 4294880096, which is correct in RTP's
// modular arithmetic.
std::array<std::uint8_t, 20> ntp_sync_packet(bool first, std::uint32_t rtptime, std::uint32_t latency,
                                             std::uint64_t ntp) {
  std::array<std::uint8_t, 20> packet{};
  // Only the anchor packet has the 0x10 bit set.
  packet[0] = first ? 0x90 : 0x80;
  packet[1] = 0xD4;
  store_be(&packet[2], 0x0007, 2);
  store_be(&packet[4], rtptime - latency, 4);  // unsigned: modulo 2^32
  store_be(&packet[8], ntp, 8);
  store_be(&packet[16], rtptime, 4);
  return packet;
}

// Same idea as the NTP packet, but the time is a plain 64-bit count of nanoseconds, and the
// clock's id follows so that the time can be tied to its clock.
std::array<std::uint8_t, 28> ptp_sync_packet(bool first, std::uint32_t rtptime, std::uint32_t latency,
                                             std::uint64_t ptp_ns, std::uint64_t clock_id) {
  std::array<std::uint8_t, 28> packet{};
  packet[0] = first ? 0x90 : 0x80;
  packet[1] = 0xD7;
  store_be(&packet[2], 0x0006, 2);
  store_be(&packet[4], rtptime - latency, 4);
  store_be(&packet[8], ptp_ns, 8);
  store_be(&packet[16], rtptime, 4);
  store_be(&packet[20], clock_id, 8);
  return packet;
}

// Returns the three times from which the requester works out the delay. If it sent at 10, we
// received at 15 and answered at 17, and the reply arrives at 24, the round trip is (24 - 10) -
// (17 - 15) = 12. Bytes 4 to 7 stay zero.
std::optional<std::array<std::uint8_t, 32>> timing_reply(std::span<const std::uint8_t> request,
                                                         std::uint64_t received, std::uint64_t sent) {
  if (request.size() < kTimingRequestMin) return std::nullopt;
  std::array<std::uint8_t, 32> reply{};
  reply[0] = 0x80;
  reply[1] = 0xD3;
  // Bytes 2 and 3 are echoed unchanged, so the reply carries the same number as its request.
  reply[2] = request[2];
  reply[3] = request[3];
  std::copy_n(request.begin() + 24, 8, reply.begin() + 8);  // the requester's transmit time
  store_be(&reply[16], received, 8);
  store_be(&reply[24], sent, 8);
  return reply;
}

std::optional<ResendRequest> parse_resend_request(std::span<const std::uint8_t> datagram) {
  // The size test must come first: it guards the read of byte 1 and the two fields, which end at
  // byte 7.
  if (datagram.size() < 8 || datagram[1] != 0xD5) return std::nullopt;
  return ResendRequest{static_cast<std::uint16_t>(load_be(datagram.subspan(4, 2))),
                       static_cast<std::uint16_t>(load_be(datagram.subspan(6, 2)))};
}

// Puts a 4-byte header before the stored packet, which follows unchanged with its own header: 1000
// bytes become 1004.
std::vector<std::uint8_t> resend_reply(std::uint16_t seq, std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> reply(4 + packet.size());
  reply[0] = 0x80;
  reply[1] = 0xD6;
  store_be(&reply[2], seq, 2);
  std::copy(packet.begin(), packet.end(), reply.begin() + 4);
  return reply;
}

Result<void> ntp_timing_reply(std::span<const std::uint8_t> request, const SocketAddress& source,
                              std::uint64_t received, int socket) {
  // The send time is read as late as possible, so that the gap between `received` and it covers
  // our processing time.
  const auto reply = timing_reply(request, received, ntp_now());
  if (!reply) return fail("timing request of {} bytes", request.size());
  return send_datagram(socket, *reply, source);
}

Result<std::thread> spawn_timing_responder(UniqueFd socket, IpAddress receiver, StopFlag stop, std::string name) {
  return spawn_responder(std::move(socket), fmt::format("corvane-airplay-timing:{}", name),
                         [receiver, stop = std::move(stop)](UniqueFd owned) mutable {
                           // The captures are moved into the loop, so its socket and its hold on
                           // the stop flag are released when it returns.
                           timing_responder_loop(std::move(owned), receiver, std::move(stop));
                         });
}

// `buffer` and `stats` are shared: another thread can push packets and read the counters while the
// loop runs.
Result<std::thread> spawn_resend_responder(UniqueFd socket, SocketAddress control,
                                           std::shared_ptr<ResendBuffer> buffer, std::shared_ptr<ResendStats> stats,
                                           StopFlag stop, std::string name) {
  return spawn_responder(std::move(socket), fmt::format("corvane-airplay-resend:{}", name),
                         [control, buffer = std::move(buffer), stats = std::move(stats),
                          stop = std::move(stop)](UniqueFd owned) mutable {
                           resend_responder_loop(std::move(owned), control, std::move(buffer), std::move(stats),
                                                 std::move(stop));
                         });
}

Result<std::thread> start_ntp_sync_sender(UniqueFd socket, SocketAddress control, SharedRtpTime rtptime,
                                          std::uint32_t latency, StopFlag stop, std::string name) {
  SyncBuilder build = [rtptime = std::move(rtptime), latency](bool first) {
    // The RTP time and the wall clock are read within the same call, because the packet claims
    // that they belong to the same moment.
    const auto packet = ntp_sync_packet(first, rtptime->load(), latency, ntp_now());
    return std::vector<std::uint8_t>(packet.begin(), packet.end());
  };
  return start_sync_sender(std::move(socket), control, std::move(build), std::move(stop), std::move(name), "NTP");
}

Result<std::thread> start_ptp_sync_sender(UniqueFd socket, SocketAddress control, SharedRtpTime rtptime,
                                          std::uint32_t latency, std::shared_ptr<const PtpClock> clock,
                                          StopFlag stop, std::string name) {
  SyncBuilder build = [rtptime = std::move(rtptime), latency, clock = std::move(clock)](bool first) {
    const std::uint32_t now_rtp = rtptime->load();
    const PtpClock::Timeline timeline = clock->timeline_now();
    // Time and clock id come from the one Timeline value read above; two separate reads could pair
    // the time of one clock with the id of another.
    const auto packet = ptp_sync_packet(first, now_rtp, latency, timeline.time_ns, timeline.clock_id);
    return std::vector<std::uint8_t>(packet.begin(), packet.end());
  };
  return start_sync_sender(std::move(socket), control, std::move(build), std::move(stop), std::move(name), "PTP");
}

}  // namespace corvane::airplay
