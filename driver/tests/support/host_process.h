// The driver host run as a child process, and a small client of its control socket that
// speaks the framing of corvane/driver_transport.h as the program's shim will.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/driver_transport.h"

struct Reply {
  std::int32_t status = 0;
  std::uint32_t win32_error = 0;
  std::vector<unsigned char> data;
};

class SocketClient {
 public:
  ~SocketClient();
  bool connect(const std::string& path);
  bool send_ioctl(std::uint32_t id, std::uint32_t code, const void* input, std::uint32_t input_length,
                  std::uint32_t output_length);
  bool send_cancel(std::uint32_t id);
  // The next reply (any id), or none on time-out or a closed connection.
  std::optional<Reply> receive(std::chrono::milliseconds timeout, std::uint32_t* id = nullptr);
  // One request and its reply.
  std::optional<Reply> call(std::uint32_t code, const void* input, std::uint32_t input_length, std::uint32_t output_length,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void close();

 private:
  int fd_ = -1;
  std::uint32_t next_id_ = 1;
};

class HostProcess {
 public:
  ~HostProcess();
  // Starts the host with a private runtime folder; waits for "ready".
  bool start(const std::vector<std::string>& arguments, const std::string& runtime_dir);
  void send(const std::string& line);
  // The next output line that starts with `prefix`, or none on time-out.
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds timeout);
  // Sends "quit" and returns the exit code (-1 when it has not ended within 10 s).
  int quit();
  void signal(int signal_number);
  // The exit code (128 + the signal when killed), or -1 when still running after `timeout`.
  int wait(std::chrono::milliseconds timeout);
  std::string socket_path;
  std::string errors();

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string buffer_;
};

// A temporary folder removed at the end of the test.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
};

// A 16-bit WAV file of `frames` frames of a deterministic pattern.
std::vector<unsigned char> write_wav(const std::string& path, unsigned channels, unsigned rate, std::size_t frames,
                                     unsigned bits = 16);
// A 16-bit 44100 Hz stereo WAV file of a sine tone, the same on both channels, starting at
// phase 0; returns its samples (one channel).
std::vector<std::int16_t> write_tone_wav(const std::string& path, double frequency, std::size_t frames, double amplitude);
