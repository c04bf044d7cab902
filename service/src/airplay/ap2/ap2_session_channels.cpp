/*
 * Runs the two background threads that accompany an AirPlay 2 session. One drains the event
 * connection and logs what arrives, the other sends /feedback at intervals over the shared control
 * connection. Each spawn function gives its thread shared ownership of what the loop needs, so
 * that state outlives the call. Both loops end once the stop flag is set, and the event loop also
 * ends when its connection closes or fails. Only the feedback loop reports back, through the dead
 * flag, and it keeps sending after setting it.
 */
#include "airplay/ap2/ap2_session_channels.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/socket.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"

namespace corvane::ap2 {
namespace {

const log::Target kLog{"corvane::airplay::ap2_session"};

// The connect runs on the caller's thread, so this also bounds how long spawn_event_channel can
// hold the caller up.
constexpr auto kEventConnectTimeout = std::chrono::seconds(3);
// How often the event thread looks at the stop flag while nothing arrives.
constexpr auto kEventReadTimeout = std::chrono::milliseconds(500);
constexpr std::size_t kEventBufferBytes = 2048;
constexpr std::size_t kPreviewBytes = 64;
constexpr int kChunksLoggedInFull = 3;
// 20 sleeps of 100 ms make 2 s between requests; the short slices let a stop be noticed within
// about one slice.
constexpr int kSleepsPerFeedback = 20;
constexpr auto kFeedbackSleep = std::chrono::milliseconds(100);
// Failures in a row after which the receiver counts as gone.
constexpr int kFeedbackFailuresDead = 3;

void event_channel_loop(const UniqueFd& socket, const SharedFlag& stop) {
  std::array<std::uint8_t, kEventBufferBytes> buffer{};
  int chunks = 0;
  while (!stop->load()) {
    const ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    // A read timeout arrives here as EAGAIN or EWOULDBLOCK; going round again is what brings the
    // loop back to the stop flag.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // Zero means the receiver closed the connection, a negative value a real error. Either ends
    // only this thread; the session is not marked dead.
    if (n <= 0) break;
    ++chunks;
    const std::span<const std::uint8_t> chunk(buffer.data(), static_cast<std::size_t>(n));
    if (chunks <= kChunksLoggedInFull) {
      const auto preview = preview_chunk(chunk);
      kLog.info("AirPlay 2 event channel: received {} bytes (hex {} | text \"{}\")", n, preview.hex, preview.text);
    } else {
      kLog.debug("AirPlay 2 event channel: {} bytes", n);
    }
  }
  kLog.debug("AirPlay 2 event channel closed ({} chunks received)", chunks);
}

}  // namespace

ChunkPreview preview_chunk(std::span<const std::uint8_t> chunk) {
  ChunkPreview preview;
  // first() requires a count within the span, hence the minimum: a 10-byte chunk shows 10 bytes, a
  // 100-byte chunk 64.
  const auto shown = chunk.first(std::min(chunk.size(), kPreviewBytes));
  preview.hex = hex_text(shown);
  for (const auto byte : shown) preview.text += byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
  return preview;
}

std::optional<std::thread> spawn_event_channel(const IpAddress& receiver, std::uint16_t event_port, SharedFlag stop,
                                               std::string_view receiver_name) {
  if (event_port == 0) {
    kLog.debug("AirPlay 2: no eventPort advertised; skipping event channel");
    return std::nullopt;
  }
  const SocketAddress peer{receiver, event_port};
  auto socket = tcp_connect(peer, kEventConnectTimeout);
  if (!socket) {
    kLog.warn("AirPlay 2: event channel connect to {} failed: {:#}", peer.to_string(), socket.error());
    return std::nullopt;
  }
  (void)set_io_timeouts(socket->get(), kEventReadTimeout);
  kLog.debug("AirPlay 2: event channel open to {}", peer.to_string());
  // The closure shares ownership of the socket, which keeps it open for the loop after this
  // function has returned.
  auto owned = std::make_shared<UniqueFd>(std::move(*socket));
  auto thread = spawn_thread(fmt::format("corvane-ap2-event:{}", receiver_name),
                             [owned, stop = std::move(stop)] { event_channel_loop(*owned, stop); });
  if (!thread) return std::nullopt;
  return std::move(*thread);
}

void feedback_keepalive_loop(const SharedConnection& connection, const SharedFlag& stop, const SharedFlag& dead,
                             const SleepFor& sleep_for) {
  int failures_in_row = 0;
  bool failed_before = false;
  while (!stop->load()) {
    bool stopping = false;
    for (int i = 0; i < kSleepsPerFeedback; ++i) {
      sleep_for(kFeedbackSleep);
      // The last round (i = 19) skips the check, so a stop set during that sleep still lets one
      // request go out before the outer loop sees it.
      if (i + 1 < kSleepsPerFeedback && stop->load()) {
        stopping = true;
        break;
      }
    }
    if (stopping) break;
    // Taken only after the sleeps and released at the end of each round, so other senders can use
    // the connection in between.
    const std::lock_guard lock(connection->mutex);
    auto sent = connection->connection->feedback();
    if (sent) {
      failures_in_row = 0;
      continue;
    }
    // A success does not reset this flag, so one warning is logged per loop and later failures go
    // to debug.
    if (!failed_before) {
      kLog.warn("AirPlay 2 /feedback failed (continuing): {:#}", sent.error());
      failed_before = true;
    } else {
      kLog.debug("AirPlay 2 /feedback failed: {:#}", sent.error());
    }
    // Failure, failure, success, failure leaves the count at 1. The dead flag is never cleared
    // here, even if a later request succeeds.
    if (++failures_in_row >= kFeedbackFailuresDead) dead->store(true);
  }
  kLog.debug("AirPlay 2 feedback keepalive exiting");
}

std::optional<std::thread> spawn_feedback_keepalive(SharedConnection connection, SharedFlag stop, SharedFlag dead,
                                                    std::string_view receiver_name) {
  auto thread = spawn_thread(fmt::format("corvane-ap2-feedback:{}", receiver_name),
                             [connection = std::move(connection), stop = std::move(stop), dead = std::move(dead)] {
                               feedback_keepalive_loop(connection, stop, dead,
                                                       [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
                             });
  if (!thread) return std::nullopt;
  return std::move(*thread);
}

}  // namespace corvane::ap2
