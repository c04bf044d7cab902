/*
 * Runs the driver host as a child process and talks to it over two channels: text lines through
 * its standard streams and binary messages through its Unix socket. Starting the host fixes the
 * socket path from the runtime folder and returns once the host reports that it is ready, so a
 * client should connect after that. Each request carries an id that the reply repeats, which lets
 * a test have several requests open and match the answers itself. The WAV writers produce
 * repeatable input and return the samples for comparison with what the host delivers.
 */
#include "support/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

SocketClient::~SocketClient() { close(); }

void SocketClient::close() {
  // Resetting the descriptor makes a second close harmless, such as an explicit one followed by
  // the destructor.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool SocketClient::connect(const std::string& path) {
  // This socket type keeps message boundaries, so one send is one whole request and one receive is
  // one whole reply, with no reassembly.
  fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool SocketClient::send_ioctl(std::uint32_t id, std::uint32_t code, const void* input, std::uint32_t input_length,
                              std::uint32_t output_length) {
  std::vector<unsigned char> message(sizeof(DriverRequestHeader) + input_length);
  DriverRequestHeader header{CORVANE_MSG_MAGIC, CORVANE_MSG_VERSION, CORVANE_MSG_IOCTL, id, code, input_length, output_length};
  std::memcpy(message.data(), &header, sizeof header);
  if (input_length) std::memcpy(message.data() + sizeof header, input, input_length);
  // With MSG_NOSIGNAL a host that has gone away gives a false result here instead of killing the
  // test with SIGPIPE.
  return ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

bool SocketClient::send_cancel(std::uint32_t id) {
  DriverRequestHeader header{CORVANE_MSG_MAGIC, CORVANE_MSG_VERSION, CORVANE_MSG_CANCEL, id, 0, 0, 0};
  return ::send(fd_, &header, sizeof header, MSG_NOSIGNAL) == sizeof header;
}

std::optional<Reply> SocketClient::receive(std::chrono::milliseconds timeout, std::uint32_t* id) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // The buffer holds the largest reply, because the rest of a message that does not fit would be
  // discarded by the receive.
  std::vector<unsigned char> message(sizeof(DriverReplyHeader) + CORVANE_MSG_MAX_PAYLOAD);
  ssize_t n = ::recv(fd_, message.data(), message.size(), 0);
  if (n < static_cast<ssize_t>(sizeof(DriverReplyHeader))) return std::nullopt;
  DriverReplyHeader header;
  std::memcpy(&header, message.data(), sizeof header);
  if (header.magic != CORVANE_MSG_MAGIC || header.type != CORVANE_MSG_REPLY) return std::nullopt;
  if (id) *id = header.id;
  Reply reply{header.status, header.win32_error, {}};
  reply.data.assign(message.begin() + sizeof header, message.begin() + n);
  // The payload length comes from the bytes received and must agree with the length the header
  // claims.
  if (reply.data.size() != header.information) return std::nullopt;
  return reply;
}

std::optional<Reply> SocketClient::call(std::uint32_t code, const void* input, std::uint32_t input_length,
                                        std::uint32_t output_length, std::chrono::milliseconds timeout) {
  std::uint32_t id = next_id_++;
  if (!send_ioctl(id, code, input, input_length, output_length)) return std::nullopt;
  std::uint32_t got = 0;
  auto reply = receive(timeout, &got);
  // A reply with another id has already been taken off the socket and is lost, so use this call
  // when no other request is outstanding.
  if (reply && got != id) return std::nullopt;
  return reply;
}

HostProcess::~HostProcess() {
  // The pid is positive while the child has not been reaped; wait() resets it, so a pid the system
  // may have reused is not killed.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool HostProcess::start(const std::vector<std::string>& arguments, const std::string& runtime_dir) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child. The duplicates made below as
  // descriptors 0, 1 and 2 do not inherit that flag and stay open.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  socket_path = runtime_dir + "/corvane/driver.sock";
  std::vector<std::string> args{CORVANE_DRIVER_HOST};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers refer to the strings in args, which must not change or move until the spawn has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    // The inherited variable is dropped, 16 being the length of its name with the equals sign, so
    // that the private value added below is the one entry.
    if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) env_strings.emplace_back(*e);
  }
  env_strings.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  return wait_line("ready", std::chrono::seconds(20)).has_value();
}

void HostProcess::send(const std::string& line) {
  std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(in_, text.data(), text.size());
}

std::optional<std::string> HostProcess::wait_line(const std::string& prefix, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t end;
    // Lines without the prefix are consumed and dropped. With "a", "ready" and "b" buffered,
    // waiting for "ready" discards "a", returns "ready" and keeps "b" for the next call, so waits
    // must follow the order of the output.
    while ((end = buffer_.find('\n')) != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (line.starts_with(prefix)) return line;
    }
    // The time left is worked out again on each round, so a stream of other lines cannot extend
    // the timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string HostProcess::errors() {
  std::string text;
  char chunk[4096];
  // Without blocking, the loop below takes what has been written so far and stops, even while the
  // host is still running.
  int flags = ::fcntl(err_, F_GETFL);
  ::fcntl(err_, F_SETFL, flags | O_NONBLOCK);
  ssize_t n;
  while ((n = ::read(err_, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  return text;
}

int HostProcess::quit() {
  send("quit");
  return wait(std::chrono::seconds(10));
}

void HostProcess::signal(int signal_number) {
  if (pid_ > 0) ::kill(pid_, signal_number);
}

int HostProcess::wait(std::chrono::milliseconds timeout) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The state is checked before the deadline, so even a zero timeout notices a child that has
  // already ended.
  do {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A child killed by signal 9 gives 128 + 9 = 137, as a shell would report it.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::usleep(10'000);
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/corvane-driver-test-XXXXXX";
  path = ::mkdtemp(pattern);
}

TempDir::~TempDir() {
  // With an error code the removal reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

namespace {

void write_wav_file(const std::string& path, unsigned channels, unsigned rate, unsigned bits,
                    const std::vector<unsigned char>& data) {
  auto le32 = [](std::vector<unsigned char>& v, std::uint32_t x32) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<unsigned char>(x32 >> (8 * i)));
  };
  auto le16 = [](std::vector<unsigned char>& v, std::uint16_t x16) {
    v.push_back(static_cast<unsigned char>(x16));
    v.push_back(static_cast<unsigned char>(x16 >> 8));
  };
  std::vector<unsigned char> file{'R', 'I', 'F', 'F'};
  // The size leaves out the first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for the
  // data chunk header make 36. With 400 data bytes the field is 436 and the file has 444 bytes.
  le32(file, static_cast<std::uint32_t>(36 + data.size()));
  for (char c : std::string("WAVEfmt ")) file.push_back(static_cast<unsigned char>(c));
  le32(file, 16);
  le16(file, 1);
  le16(file, static_cast<std::uint16_t>(channels));
  le32(file, rate);
  // Bytes per second: 44100 Hz, 2 channels and 16 bits give 176400, and the frame size below is
  // then 4.
  le32(file, rate * channels * bits / 8);
  le16(file, static_cast<std::uint16_t>(channels * bits / 8));
  le16(file, static_cast<std::uint16_t>(bits));
  for (char c : std::string("data")) file.push_back(static_cast<unsigned char>(c));
  le32(file, static_cast<std::uint32_t>(data.size()));
  file.insert(file.end(), data.begin(), data.end());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

}  // namespace

std::vector<unsigned char> write_wav(const std::string& path, unsigned channels, unsigned rate, std::size_t frames,
                                     unsigned bits) {
  std::vector<unsigned char> data(frames * channels * bits / 8);
  // The fixed seed gives the same bytes on every run, and unsigned arithmetic wraps by definition.
  std::uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245 + 12345;
    // The byte comes from bits 16 to 23, since the low bits of such a generator repeat after very
    // few steps.
    b = static_cast<unsigned char>(x >> 16);
  }
  write_wav_file(path, channels, rate, bits, data);
  return data;
}

std::vector<std::int16_t> write_tone_wav(const std::string& path, double frequency, std::size_t frames, double amplitude) {
  std::vector<std::int16_t> tone(frames);
  std::vector<unsigned char> data;
  data.reserve(frames * 4);
  for (std::size_t i = 0; i < frames; ++i) {
    // The amplitude is in sample units and must stay within 32767 for the 16-bit result.
    tone[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * M_PI * frequency * static_cast<double>(i) / 44100)));
    // The unsigned copy keeps the bit pattern for splitting into little-endian bytes: -2 becomes
    // FE FF.
    auto u = static_cast<std::uint16_t>(tone[i]);
    for (int channel = 0; channel < 2; ++channel) {
      data.push_back(static_cast<unsigned char>(u));
      data.push_back(static_cast<unsigned char>(u >> 8));
    }
  }
  write_wav_file(path, 2, 44100, 16, data);
  return tone;
}
