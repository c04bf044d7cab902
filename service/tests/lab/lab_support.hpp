// What the lab tests share: the lab's variables, the check that a test really runs inside
// cv-prog, a second loopback client of the program's stream, the renderer's output file,
// a test tone fed as the audio loop feeds a sender, and the byte-for-byte comparisons of
// what a renderer or receiver played with what was streamed or sent.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/types.h>
#include <unistd.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "airplay/discovery.hpp"
#include "audio/broadcaster.hpp"
#include "base/base64.hpp"
#include "base/socket.hpp"
#include "support/tone.hpp"
#include "upnp/ssdp.hpp"

namespace corvane::test {

inline std::string lab_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// In cv-prog, whose address is one of our own: discovery multicasts on every interface,
// which must never happen outside the lab.
// The AirPlay 2 receiver's RTSP port (the lab's default when the lab does not say).
inline std::uint16_t lab_ap2_port() {
  const std::string port = lab_env("LAB_AP2_PORT");
  return static_cast<std::uint16_t>(std::stoul(port.empty() ? "7000" : port));
}

// A file in the lab's state folder: its peers' logs, pid records and output.
inline std::string lab_path(std::string_view relative) {
  const std::string dir = lab_env("LAB_DIR");
  return (dir.empty() ? std::string("/tmp/corvane-lab") : dir) + "/" + std::string(relative);
}

inline bool in_lab() {
  if (lab_env("LAB_UPNP_IP").empty()) return false;
  for (const auto& ip : ssdp::local_ipv4_addrs()) {
    if (ip.to_string() == lab_env("LAB_PROG_IP")) return true;
  }
  return false;
}

#define REQUIRE_LAB() \
  if (!::corvane::test::in_lab()) GTEST_SKIP() << "not in the lab"

// Waits up to 10 s for the AirPlay receiver of this name to be resolved on its RAOP side.
inline std::optional<airplay::AirplayDevice> find_airplay_receiver(const std::string& name) {
  using namespace std::chrono_literals;
  auto discovery = airplay::AirplayDiscovery::create();
  auto browsing = airplay::AirplayDiscovery::start(discovery, std::nullopt);
  if (!browsing) return std::nullopt;
  for (int i = 0; i < 500; ++i) {
    for (auto& device : discovery->list()) {
      if (device.name == name && device.raop_port != 0) return device;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// One second of the renderer's output format (s16le, stereo, 44100 Hz).
inline constexpr std::size_t kPcmSecond = 44100 * 4;

// A second client of the stream, on loopback, that keeps everything it receives.
class StreamRecorder {
 public:
  explicit StreamRecorder(std::uint16_t port) {
    thread_ = std::thread([this, port] {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const Sockaddr to = to_sockaddr(SocketAddress{boost::asio::ip::make_address("127.0.0.1"), port});
      if (::connect(fd.get(), to.get(), to.length) != 0) return;
      const std::string request = "GET /stream.raw HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
      char buffer[16384];
      while (!stop_) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        bytes_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~StreamRecorder() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The PCM after the response head and the 44-byte WAV header.
  std::string pcm() {
    std::lock_guard lock(mutex_);
    const auto head = bytes_.find("\r\n\r\n");
    if (head == std::string::npos || bytes_.size() < head + 4 + 44) return "";
    return bytes_.substr(head + 4 + 44);
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string bytes_;
};

inline std::uintmax_t file_size(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

inline std::string read_from(const std::string& path, std::uintmax_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The frequency of the tone a peer wrote to `pcm` since `from`, over its last second: the
// median of its four quarters (left channel), so that one short gap (a packet a loaded sender
// had to fill with silence) does not move it; 0 while less than a second is written.
inline double played_frequency(const std::string& pcm, std::uintmax_t from) {
  const std::string written = read_from(pcm, from);
  if (written.size() < kPcmSecond) return 0.0;
  constexpr std::size_t kQuarter = kPcmSecond / 4;
  std::vector<double> quarters;
  for (std::size_t k = 0; k < 4; ++k) {
    std::vector<std::int16_t> samples(kQuarter / 2);
    std::memcpy(samples.data(), written.data() + written.size() - kPcmSecond + k * kQuarter, kQuarter);
    quarters.push_back(testing::measure_frequency(testing::left_channel(samples), 44100.0));
  }
  std::sort(quarters.begin(), quarters.end());
  return (quarters[1] + quarters[2]) / 2;
}

// The lab's AirPlay 2 receiver writes its random SRP salt as a number, so one time in 256
// the leading zero byte is dropped and transient pairing refuses the 15-byte salt; a second
// pairing draws a new salt. Whether a failure is that refusal.
inline bool refused_short_salt(std::string_view failure) { return failure.find("Salt is 15 bytes") != std::string_view::npos; }

// Whether 5 s of what the renderer wrote (past its first 0.5 s, where a preroll may
// repeat) lie, byte for byte and frame-aligned, in what a loopback client received.
inline bool plays_as_received(std::string_view written, std::string_view received) {
  if (written.size() < kPcmSecond / 2 + 5 * kPcmSecond) return false;
  const std::string_view played = written.substr(kPcmSecond / 2, 5 * kPcmSecond);
  for (std::size_t at = received.find(played.substr(0, 256)); at != std::string_view::npos;
       at = received.find(played.substr(0, 256), at + 4)) {
    if (at % 4 == 0 && received.substr(at, played.size()) == played) return true;
  }
  return false;
}

// 10 ms chunks (441 stereo frames) as the audio loop sends them, and one ALAC packet of
// 352 stereo frames as the AirPlay receivers play them.
inline constexpr std::size_t kChunkBytes = 441 * 4;
inline constexpr std::size_t kAlacPacketBytes = 352 * 4;

// 440 Hz at about -15 dBFS, the same on both channels; with `dither`, plus noise from a
// fixed generator, different on each channel, so that no packet of it repeats.
inline std::string tone_pcm(std::size_t frames, bool dither) {
  std::string pcm(frames * 4, '\0');
  std::uint32_t state = 0x12345678;
  const auto noise = [&] {
    state = state * 1664525u + 1013904223u;
    return dither ? static_cast<int>(state >> 22) - 512 : 0;
  };
  for (std::size_t i = 0; i < frames; ++i) {
    const int tone = static_cast<int>(std::lround(6000.0 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 44100)));
    for (int channel = 0; channel < 2; ++channel) {
      const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(tone + noise()));
      pcm[4 * i + 2 * channel] = static_cast<char>(sample & 0xff);
      pcm[4 * i + 2 * channel + 1] = static_cast<char>(sample >> 8);
    }
  }
  return pcm;
}

// Feeds `pcm` in 10 ms chunks as the audio loop does: two at once, then one every 10 ms.
// The senders keep a backlog of a few packets at most (a realtime sender drops older audio
// to stay live), so the lead stays below that; it is enough that the sender never waits for
// audio and fills no silence in between.
inline void feed(Broadcaster& broadcaster, const std::string& pcm) {
  using namespace std::chrono_literals;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t k = 0; k * kChunkBytes < pcm.size(); ++k) {
    if (k >= 2) std::this_thread::sleep_until(start + (k - 2) * 10ms);
    const auto begin = pcm.begin() + static_cast<std::ptrdiff_t>(k * kChunkBytes);
    broadcaster.broadcast(std::make_shared<const std::vector<std::uint8_t>>(begin, begin + kChunkBytes));
  }
}

// Waits until the file has not grown for a second; its bytes from `offset`.
inline std::string settled_output(const std::string& path, std::uintmax_t offset) {
  using namespace std::chrono_literals;
  std::uintmax_t size = file_size(path);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(1s);
    const std::uintmax_t now = file_size(path);
    if (now == size) break;
    size = now;
  }
  return read_from(path, offset);
}

struct PacketMatch {
  std::size_t first = 0;    // the first packet the receiver played
  std::size_t matched = 0;  // packets from there on found in order, byte for byte
};

// Locates the first whole sent packet in the output and counts how many packets follow it
// there unchanged.
inline std::optional<PacketMatch> match_packets(const std::string& sent, const std::string& played) {
  const std::size_t packets = sent.size() / kAlacPacketBytes;
  for (std::size_t k = 0; k < packets; ++k) {
    const std::size_t at = played.find(std::string_view(sent).substr(k * kAlacPacketBytes, kAlacPacketBytes));
    if (at == std::string::npos) continue;
    PacketMatch match{k, 0};
    while (k + match.matched < packets &&
           std::string_view(played).substr(at + match.matched * kAlacPacketBytes, kAlacPacketBytes) ==
               std::string_view(sent).substr((k + match.matched) * kAlacPacketBytes, kAlacPacketBytes)) {
      ++match.matched;
    }
    return match;
  }
  return std::nullopt;
}

// A receiver's metadata pipe, read while a test runs: the receiver writes its items there
// only while a reader has it open.
class MetadataPipe {
 public:
  // What the pipe holds already was written for an earlier test's reader (the receiver
  // keeps its end open between readers) and is dropped.
  explicit MetadataPipe(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    read_available();
    text_.clear();
  }
  // The decoded data of every item of this type and code (four ASCII letters each) seen so far.
  std::vector<std::string> items(std::string_view type, std::string_view code) {
    read_available();
    std::vector<std::string> out;
    const std::regex item(fmt::format(
        R"(<type>{}</type><code>{}</code><length>\d+</length>\s*(?:<data encoding="base64">\s*([A-Za-z0-9+/=\s]*?)\s*</data>)?)",
        hex_of(type), hex_of(code)));
    for (std::sregex_iterator it(text_.begin(), text_.end(), item), end; it != end; ++it) {
      std::string data = (*it)[1];
      std::erase_if(data, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
      if (auto bytes = base64_decode(data)) out.emplace_back(bytes->begin(), bytes->end());
    }
    return out;
  }
  // The decoded data of every "ssnc" "pvol" item (a volume change) seen so far.
  std::vector<std::string> volumes() { return items("ssnc", "pvol"); }
  bool open() const { return static_cast<bool>(fd_); }

 private:
  void read_available() {
    char buffer[4096];
    for (ssize_t n; fd_ && (n = ::read(fd_.get(), buffer, sizeof buffer)) > 0;) text_.append(buffer, static_cast<std::size_t>(n));
  }
  static std::string hex_of(std::string_view text) {
    std::string hex;
    for (char c : text) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
    return hex;
  }
  UniqueFd fd_;
  std::string text_;
};

// The process the lab recorded as `name`, while its start time still matches (so a reused
// PID is never hit).
inline std::optional<pid_t> lab_pid(const std::string& name) {
  std::ifstream record(lab_path("pids/" + name + ".pid"));
  long long pid = 0;
  std::string start;
  if (!(record >> pid >> start)) return std::nullopt;
  std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
  const auto comm_end = stat.rfind(')');
  if (comm_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(comm_end + 2));
  std::string field;
  // After "pid (comm) " the start time is the 20th field.
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  if (field != start) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace corvane::test
