// Tools for tests and benchmarks that run the real driver host: WAV files for it to
// render, and a client of its admin socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

// A 16-bit 44100 Hz PCM WAV file of interleaved samples.
inline void write_wav(const std::filesystem::path& path, unsigned channels, std::span<const std::int16_t> samples) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(static_cast<std::uint16_t>(channels));
  u32(44100);
  u32(44100 * 2 * channels);
  u16(static_cast<std::uint16_t>(2 * channels));
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), data_bytes);
}

// A WAV of a dithered 997 Hz tone (997 Hz shares no factor with 44100, so every period
// differs); the channels differ in phase and dither. Returns its samples.
inline std::vector<std::int16_t> write_tone_wav(const std::filesystem::path& path, unsigned channels, double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * 44100);
  std::vector<std::int16_t> samples(frames * channels);
  std::mt19937 random(997);
  std::uniform_real_distribution<double> dither(-0.5, 0.5);
  for (std::size_t f = 0; f < frames; ++f) {
    for (unsigned c = 0; c < channels; ++c) {
      const double phase = 2.0 * std::numbers::pi * 997.0 * static_cast<double>(f) / 44100.0 + c * 1.3;
      const double value = 12000.0 * std::sin(phase) + dither(random) + dither(random);  // TPDF
      samples[f * channels + c] = static_cast<std::int16_t>(std::lround(value));
    }
  }
  write_wav(path, channels, samples);
  return samples;
}

// The host's admin socket: one command a line out, its event lines back.
class HostAdmin {
 public:
  // Waits up to 2 s for the host to listen.
  explicit HostAdmin(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    for (int i = 0; i < 200; ++i) {
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd_);
    fd_ = -1;
  }
  ~HostAdmin() {
    if (fd_ >= 0) ::close(fd_);
  }
  HostAdmin(const HostAdmin&) = delete;
  HostAdmin& operator=(const HostAdmin&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(const std::string& line) const {
    const std::string text = line + "\n";
    (void)!::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
  }
  // The next line starting with `prefix`, or none on time-out or when the host is gone.
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (line.starts_with(prefix)) return line;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      timeval tv{0, 50'000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buffer[1024];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) pending_.append(buffer, static_cast<std::size_t>(n));
      if (n == 0) return std::nullopt;
    }
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace corvane::test
