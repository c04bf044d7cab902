// A scripted stand-in for the driver host's control socket (framing of
// corvane/driver_transport.h), for tests of the driver client without the driver: version
// answers, audio and event replies fed by the test, waiting requests, pushed volumes, and
// the faults a real host could show (short or malformed replies, a socket that closes at
// once).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane/driver_transport.h"

namespace corvane::test {

class FakeDriverHost {
 public:
  struct Options {
    std::uint32_t protocol = 1;
    std::uint32_t build = 8;
    std::uint32_t version_bytes = 8;  // how much of the VersionInfo the answer carries
    std::int32_t version_status = 0;  // NTSTATUS of the version answer
    std::int32_t push_status = 0;     // NTSTATUS of volume pushes
    bool close_on_accept = false;     // as the host does when opening the device fails
    // When set, every request is answered with exactly these message bytes (to show a
    // host that breaks the framing).
    std::function<std::vector<std::uint8_t>(const DriverRequestHeader&)> raw_reply;
  };

  // Listens on `socket_path` (its folder is created, mode 0700).
  explicit FakeDriverHost(std::filesystem::path socket_path);
  FakeDriverHost(std::filesystem::path socket_path, Options options);
  ~FakeDriverHost();
  FakeDriverHost(const FakeDriverHost&) = delete;
  FakeDriverHost& operator=(const FakeDriverHost&) = delete;

  // The next reply to an audio read, given to a waiting read at once: its raw output
  // bytes (none: the empty reply of a stopped stream).
  void queue_audio(std::vector<std::uint8_t> reply);
  // The next reply to an event read: its raw output bytes.
  void queue_event(std::vector<std::uint8_t> record);
  // Requests that wait for a reply now.
  std::size_t waiting_audio_reads() const;
  std::size_t waiting_event_reads() const;
  // Waits until `predicate()` holds; false after `timeout`.
  bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const;
  std::size_t open_connections() const;
  std::vector<PushVolumeRequest> pushes() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Connection;
  struct Pending {
    std::shared_ptr<Connection> connection;
    std::uint32_t id;
    std::uint32_t output_length;
  };
  void accept_loop();
  void serve(std::shared_ptr<Connection> connection);
  void reply(Connection& connection, std::uint32_t id, std::int32_t status, const void* data, std::size_t length,
             std::uint32_t output_length);
  void match_locked();

  std::filesystem::path path_;
  Options options_;
  int listen_fd_ = -1;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> servers_;
  std::deque<std::vector<std::uint8_t>> audio_;
  std::deque<std::vector<std::uint8_t>> events_;
  std::deque<Pending> audio_reads_;
  std::deque<Pending> event_reads_;
  std::vector<PushVolumeRequest> pushes_;
};

// An audio reply: the 40-byte header with these fields, then `pcm` (data_bytes defaults to
// the PCM's size).
struct AudioReply {
  std::uint32_t sample_rate = 44100;
  std::uint16_t bits_per_sample = 16;
  std::uint16_t channels = 2;
  std::uint32_t flags = 0;
  std::int64_t qpc = 0;
  std::uint64_t frames_since_start = 0;
  std::vector<std::int16_t> pcm;
  std::optional<std::uint32_t> data_bytes;
  std::vector<std::uint8_t> bytes() const;
};

// A 24-byte control event record.
std::vector<std::uint8_t> control_event(std::uint32_t type, std::uint32_t value = 0, std::uint16_t bits = 0,
                                        std::uint16_t channels = 0);

}  // namespace corvane::test
