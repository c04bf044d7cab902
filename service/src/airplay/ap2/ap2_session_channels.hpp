// The two per-session companions of an AirPlay 2 session: the event channel (a second TCP
// connection to the receiver's eventPort, only read and logged) and the feedback keepalive
// (POST /feedback every 2 s on the control connection, marking the session dead after three
// failures in a row). The session owns the threads: it sets the stop flag and joins them.
// They are parts of the session (ap2_session) and log under its target.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "airplay/ap2/ap2_rtsp.hpp"
#include "base/net.hpp"

namespace corvane::ap2 {

// The session's control connection, shared by the threads that send on it, each holding
// the mutex for a whole request and response.
struct SharedAp2Connection {
  std::mutex mutex;
  std::unique_ptr<Ap2RtspConnection> connection;
};
using SharedConnection = std::shared_ptr<SharedAp2Connection>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// Connects (3 s) and starts "corvane-ap2-event:{name}". Never fails: an event port of 0, a
// connect failure or no thread gives no handle (logged).
std::optional<std::thread> spawn_event_channel(const IpAddress& receiver, std::uint16_t event_port, SharedFlag stop,
                                               std::string_view receiver_name);

// Starts "corvane-ap2-feedback:{name}"; no thread gives no handle.
std::optional<std::thread> spawn_feedback_keepalive(SharedConnection connection, SharedFlag stop, SharedFlag dead,
                                                    std::string_view receiver_name);

// The keepalive's loop with its sleep given (tests run it without waiting): twenty sleeps
// of 100 ms, the stop flag checked after each of the first nineteen, then one /feedback.
using SleepFor = std::function<void(std::chrono::milliseconds)>;
void feedback_keepalive_loop(const SharedConnection& connection, const SharedFlag& stop, const SharedFlag& dead,
                             const SleepFor& sleep_for);

// What an event chunk's log line shows: its first 64 bytes as lower-case hex and as text
// with every byte outside 0x20..0x7E as a full stop.
struct ChunkPreview {
  std::string hex;
  std::string text;
};
ChunkPreview preview_chunk(std::span<const std::uint8_t> chunk);

}  // namespace corvane::ap2
