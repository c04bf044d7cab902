// Render sources: WAV files and raw s16le from a FIFO, a file or standard input. Each is
// read only when the engine needs a packet, so a producer is paced by the virtual clock.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <fstream>

#include "host.h"

namespace corvane::host {
namespace {

class FdSource final : public RenderSource {
 public:
  FdSource(int fd, bool owned, unsigned channels, std::uint64_t limit)
      : fd_(fd), owned_(owned), channels_(channels), remaining_(limit) {
    struct stat st {};
    fifo_ = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  }
  ~FdSource() override {
    if (owned_) ::close(fd_);
  }
  unsigned channels() const override { return channels_; }
  std::size_t read(std::int16_t* samples, std::size_t frames, int wait_ms, bool& eof) override {
    const std::size_t frame_bytes = 2 * channels_;
    auto* out = reinterpret_cast<unsigned char*>(samples);
    std::size_t got = pending_;  // a partial frame left from the last read comes first
    std::memcpy(out, partial_, pending_);
    pending_ = 0;
    std::size_t want = got + std::min<std::uint64_t>(frames * frame_bytes - got, remaining_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (got < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;  // late: the rest is silence
      ssize_t n = ::read(fd_, out + got, want - got);
      if (n == 0) {
        // A FIFO whose producer has not come yet reads as empty, not as its end.
        if (fifo_ && !seen_data_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(2, left.count())));
          continue;
        }
        eof = true;
        break;
      }
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        eof = true;
        break;
      }
      got += static_cast<std::size_t>(n);
      remaining_ -= static_cast<std::size_t>(n);
      seen_data_ = true;
    }
    if (remaining_ == 0) eof = true;
    std::size_t whole = got / frame_bytes * frame_bytes;
    pending_ = got - whole;
    if (pending_) std::memcpy(partial_, out + whole, pending_);
    return whole / frame_bytes;
  }

 private:
  int fd_;
  bool owned_;
  unsigned channels_;
  std::uint64_t remaining_;
  bool fifo_ = false;
  bool seen_data_ = false;
  std::size_t pending_ = 0;
  unsigned char partial_[4] = {};
};

std::uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

Result<std::unique_ptr<RenderSource>> open_wav(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error(fmt::format("opening {}", path)));
  auto close_and = [&](auto error) {
    ::close(fd);
    return error;
  };
  unsigned char riff[12];
  if (::read(fd, riff, 12) != 12 || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return close_and(fail("{}: not a WAV file", path));
  }
  unsigned channels = 0;
  bool format_ok = false;
  // Walk the chunks up to "data", however many come before it (each step moves at least
  // eight bytes on, so the walk ends at the end of the file); the format must come first.
  for (;;) {
    unsigned char header[8];
    if (::read(fd, header, 8) != 8) return close_and(fail("{}: no data chunk", path));
    std::uint32_t size = le32(header + 4);
    if (std::memcmp(header, "fmt ", 4) == 0) {
      if (size < 16 || size > 64) return close_and(fail("{}: bad format chunk", path));
      unsigned char fmt_chunk[64];
      if (::read(fd, fmt_chunk, size) != static_cast<ssize_t>(size)) return close_and(fail("{}: short format chunk", path));
      std::uint16_t tag = le16(fmt_chunk);
      channels = le16(fmt_chunk + 2);
      std::uint32_t rate = le32(fmt_chunk + 4);
      std::uint16_t bits = le16(fmt_chunk + 14);
      if ((tag != 1 && tag != 0xFFFE) || rate != 44100 || bits != 16 || (channels != 1 && channels != 2)) {
        return close_and(fail("{}: unsupported WAV format ({} Hz, {} bits, {} channels); the driver takes 16-bit "
                              "44100 Hz mono or stereo PCM",
                              path, rate, bits, channels));
      }
      format_ok = true;
      if (size % 2 && ::lseek(fd, 1, SEEK_CUR) < 0) return close_and(std::unexpected(errno_error(fmt::format("{}: skipping a pad byte", path))));
    } else if (std::memcmp(header, "data", 4) == 0) {
      if (!format_ok) return close_and(fail("{}: data before format", path));
      return std::unique_ptr<RenderSource>(new FdSource(fd, true, channels, size));
    } else if (::lseek(fd, static_cast<off_t>(size) + (size % 2), SEEK_CUR) < 0) {
      return close_and(std::unexpected(errno_error(fmt::format("{}: skipping a chunk", path))));
    }
  }
}

Result<std::unique_ptr<RenderSource>> open_raw(const std::string& path, unsigned channels) {
  if (path == "-") return std::unique_ptr<RenderSource>(new FdSource(0, false, channels, UINT64_MAX));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno_error(fmt::format("opening {}", path)));
  return std::unique_ptr<RenderSource>(new FdSource(fd, true, channels, UINT64_MAX));
}

}  // namespace corvane::host
