// The stream server under load: 1, 16 and 64 loopback clients for 30 s each (--seconds N,
// --clients 1,16,64), side by side with a floor sender: one thread with epoll over
// non-blocking sockets that sends the same 1764-byte chunks every 10 ms to the same number
// of clients without HTTP, queueing for a client whose socket is full.
//
// Printed per run: the sending process's CPU (percent of one core) and the server's as a
// ratio of the floor's, its RSS, the bytes each client got per second, the chunks the
// clients missed and the longest gap between two chunks any client saw; for the server also
// the time to the first byte of the answer, and with the most clients the /healthz latency
// meanwhile. The clients run in a child process (this program with --client, one epoll
// thread for all of them), so the CPU figure is the sender's alone.
//
// Then the driver road against the sine source (--road-seconds N, 20 by default): the
// program itself (release build, headless) with `--source sine`, and beside it another
// with `--source driver` reading the real driver host that renders a tone, both serving 1
// and then 16 of the same clients at the same time; printed: the program's CPU (percent of
// one core) for each source, their ratio, the driver host's CPU beside it, the bytes each
// client got per second and the longest gap between two chunks.
// `--only stream` or `--only road` runs one of the two parts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio/broadcaster.hpp"
#include "http/http_server.hpp"
#include "support/driver_host_tools.hpp"
#include "support/process.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunkBytes = 1764;
constexpr auto kPeriod = 10ms;

// A chunk whose first eight bytes carry its sequence number, so a client can count gaps.
corvane::PcmChunk tagged_chunk(std::uint64_t sequence) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(kChunkBytes, 0);
  std::memcpy(bytes->data(), &sequence, sizeof sequence);
  return bytes;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// ---- the client process ----

struct ClientResult {
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;
  std::uint64_t missed = 0;
  double seconds = 0;
  double first_byte_ms = -1;
  double longest_gap_ms = 0;
};

// One stream being read: with `http` it asks for /stream.raw and skips the head and the
// 44-byte WAV header first.
struct ClientStream {
  int fd = -1;
  bool in_body = false;
  std::size_t skip = 0;
  std::string pending;
  std::optional<std::uint64_t> last;
  Clock::time_point connect_started;
  Clock::time_point audio_started;
  Clock::time_point last_chunk;
  ClientResult result;

  // False once the stream has ended.
  bool take(const char* data, std::size_t n) {
    const auto now = Clock::now();
    if (result.first_byte_ms < 0) result.first_byte_ms = ms_since(connect_started);
    pending.append(data, n);
    if (!in_body) {
      const auto end = pending.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      pending.erase(0, end + 4);
      in_body = true;
    }
    const std::size_t dropped = std::min(skip, pending.size());
    pending.erase(0, dropped);
    skip -= dropped;
    std::size_t at = 0;
    while (pending.size() - at >= kChunkBytes) {
      std::uint64_t sequence = 0;
      std::memcpy(&sequence, pending.data() + at, sizeof sequence);
      if (!last) audio_started = now;
      if (last) result.longest_gap_ms = std::max(result.longest_gap_ms, std::chrono::duration<double, std::milli>(now - last_chunk).count());
      if (last && sequence > *last + 1) result.missed += sequence - *last - 1;
      last = sequence;
      last_chunk = now;
      ++result.chunks;
      result.bytes += kChunkBytes;
      at += kChunkBytes;
    }
    pending.erase(0, at);
    return true;
  }
};

// Reads `count` streams for `seconds` from one thread.
std::vector<ClientResult> run_clients_epoll(std::uint16_t port, int count, bool http, int seconds) {
  std::vector<ClientStream> streams(static_cast<std::size_t>(count));
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  const auto started = Clock::now();
  for (std::size_t i = 0; i < streams.size(); ++i) {
    ClientStream& stream = streams[i];
    stream.connect_started = Clock::now();
    stream.fd = connect_loopback(port);
    stream.in_body = !http;
    stream.skip = http ? 44 : 0;
    if (stream.fd < 0) continue;
    if (http) {
      const std::string request = fmt::format("GET /stream.raw HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
      (void)::send(stream.fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, stream.fd, &event);
  }
  const auto deadline = started + std::chrono::seconds(seconds);
  std::vector<char> buffer(1 << 16);
  std::array<epoll_event, 64> events;
  while (Clock::now() < deadline) {
    const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < ready; ++i) {
      ClientStream& stream = streams[events[static_cast<std::size_t>(i)].data.u64];
      const ssize_t n = ::recv(stream.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        stream.take(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, stream.fd, nullptr);
      }
    }
  }
  std::vector<ClientResult> results;
  for (ClientStream& stream : streams) {
    if (stream.last) stream.result.seconds = std::chrono::duration<double>(Clock::now() - stream.audio_started).count();
    if (stream.fd >= 0) ::close(stream.fd);
    results.push_back(stream.result);
  }
  ::close(epoll);
  return results;
}

// GET /healthz on a new connection every 100 ms; the latency of each whole answer.
std::vector<double> probe_healthz(std::uint16_t port, int seconds) {
  std::vector<double> latencies;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::this_thread::sleep_for(1s);  // once the streams run
  while (Clock::now() < deadline) {
    const auto started = Clock::now();
    const int fd = connect_loopback(port);
    if (fd >= 0) {
      const std::string request =
          fmt::format("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buffer[1024];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      latencies.push_back(ms_since(started));
      ::close(fd);
    }
    std::this_thread::sleep_until(started + 100ms);
  }
  return latencies;
}

int client_main(std::uint16_t port, int count, bool http, bool probe, int seconds) {
  std::vector<double> probes;
  std::thread prober;
  if (probe) prober = std::thread([&] { probes = probe_healthz(port, seconds - 1); });
  const std::vector<ClientResult> results = run_clients_epoll(port, count, http, seconds);
  if (prober.joinable()) prober.join();
  for (const auto& r : results) {
    std::printf("client %llu %llu %llu %.3f %.3f %.3f\n", static_cast<unsigned long long>(r.bytes),
                static_cast<unsigned long long>(r.chunks), static_cast<unsigned long long>(r.missed), r.seconds,
                r.first_byte_ms, r.longest_gap_ms);
  }
  for (double latency : probes) std::printf("probe %.3f\n", latency);
  return 0;
}

// ---- the sending process ----

struct Usage {
  double cpu_seconds;
  Clock::time_point at;
};

Usage usage_now() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), Clock::now()};
}

double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Runs the client process and returns what it printed.
std::string run_clients(std::uint16_t port, int count, bool http, bool probe, int seconds) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args{"http_stream_bench", "--client", std::to_string(port), std::to_string(count),
                                http ? "http" : "raw", probe ? "probe" : "-", std::to_string(seconds)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while (spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (spawned == 0) ::waitpid(pid, nullptr, 0);
  return text;
}

struct Figures {
  double cpu_percent = 0;
  double rss = 0;
  double bytes_per_client_second = 0;
  std::uint64_t missed = 0;
  double longest_gap_ms = 0;
  int clients_seen = 0;
  std::vector<double> first_byte_ms;
  std::vector<double> probes_ms;
};

Figures measure(std::uint16_t port, int count, bool http, bool probe, int seconds) {
  const Usage before = usage_now();
  const std::string output = run_clients(port, count, http, probe, seconds);
  const Usage after = usage_now();
  Figures figures;
  figures.cpu_percent =
      100.0 * (after.cpu_seconds - before.cpu_seconds) / std::chrono::duration<double>(after.at - before.at).count();
  figures.rss = rss_mib();
  std::istringstream lines(output);
  std::string kind;
  double rate_sum = 0;
  while (lines >> kind) {
    if (kind == "client") {
      ClientResult r;
      lines >> r.bytes >> r.chunks >> r.missed >> r.seconds >> r.first_byte_ms >> r.longest_gap_ms;
      if (r.seconds > 0) {
        ++figures.clients_seen;
        figures.longest_gap_ms = std::max(figures.longest_gap_ms, r.longest_gap_ms);
        rate_sum += static_cast<double>(r.bytes) / r.seconds;
        figures.missed += r.missed;
        figures.first_byte_ms.push_back(r.first_byte_ms);
      }
    } else if (kind == "probe") {
      double latency = 0;
      lines >> latency;
      figures.probes_ms.push_back(latency);
    }
  }
  if (figures.clients_seen > 0) figures.bytes_per_client_second = rate_sum / figures.clients_seen;
  return figures;
}

// The floor: one thread with epoll over non-blocking sockets accepts the clients and every
// 10 ms queues the next chunk for each and sends what fits; a client whose socket is full
// gets the rest when it has room (up to 128 chunks, as the server's queue holds).
class FloorSender {
 public:
  FloorSender() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 128);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event);
    thread_ = std::thread([this] { run(); });
  }
  ~FloorSender() {
    stop_.store(true);
    thread_.join();
    for (auto& [fd, out] : clients_) ::close(fd);
    ::close(epoll_);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  static constexpr std::size_t kMostQueued = 128 * kChunkBytes;

  struct Out {
    std::string bytes;
    bool watching = false;
  };

  void flush(int fd, Out& out) {
    while (!out.bytes.empty()) {
      const ssize_t n = ::send(fd, out.bytes.data(), out.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      out.bytes.erase(0, static_cast<std::size_t>(n));
    }
    if (out.watching == !out.bytes.empty()) return;
    out.watching = !out.bytes.empty();
    epoll_event event{};
    event.events = out.watching ? static_cast<std::uint32_t>(EPOLLOUT) : 0u;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
  }

  void run() {
    auto due = Clock::now();
    std::uint64_t sequence = 0;
    std::array<epoll_event, 64> events;
    while (!stop_.load()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
      const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                     static_cast<int>(std::max<std::int64_t>(0, wait)));
      for (int i = 0; i < ready; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == listener_) {
          for (int client; (client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            const int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event event{};
            event.data.fd = client;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, client, &event);
            clients_[client];
          }
        } else {
          flush(fd, clients_[fd]);
        }
      }
      if (Clock::now() < due) continue;
      const corvane::PcmChunk chunk = tagged_chunk(sequence++);
      for (auto& [fd, out] : clients_) {
        if (out.bytes.size() + kChunkBytes > kMostQueued) continue;  // misses this chunk
        out.bytes.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
        flush(fd, out);
      }
      due += kPeriod;
    }
  }
  int listener_ = -1;
  int epoll_ = -1;
  std::uint16_t port_ = 0;
  std::map<int, Out> clients_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The audio loop's part: one tagged chunk every 10 ms into the broadcaster while running.
class Feeder {
 public:
  explicit Feeder(std::shared_ptr<corvane::Broadcaster> broadcaster)
      : thread_([this, broadcaster = std::move(broadcaster)] {
          auto deadline = Clock::now();
          std::uint64_t sequence = 0;
          while (!stop_.load()) {
            if (running_.load()) broadcaster->broadcast(tagged_chunk(sequence++));
            deadline += kPeriod;
            std::this_thread::sleep_until(deadline);
          }
        }) {}
  ~Feeder() {
    stop_.store(true);
    thread_.join();
  }
  void set_running(bool running) { running_.store(running); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::thread thread_;
};

void print_row(int clients, const char* sender, const Figures& f, const std::string& ratio) {
  std::printf("%7d  %-6s  %6.2f  %5s  %8.1f  %15.0f  %6llu  %7.1f  %d/%d\n", clients, sender, f.cpu_percent,
              ratio.c_str(), f.rss, f.bytes_per_client_second, static_cast<unsigned long long>(f.missed),
              f.longest_gap_ms, f.clients_seen, clients);
}

int bench_main(int seconds, const std::vector<int>& counts) {
  const int most = *std::max_element(counts.begin(), counts.end());
  auto broadcaster = std::make_shared<corvane::Broadcaster>();
  corvane::http_server::HttpServerConfig config;
  config.bind_addr = {corvane::Ipv4Address::loopback(), 0};
  config.broadcaster = broadcaster;
  config.max_stream_clients = static_cast<std::size_t>(most);
  config.limits.max_connections = static_cast<std::size_t>(most) * 2 + 16;
  // Every client comes from 127.0.0.1.
  config.limits.max_connections_per_peer = config.limits.max_connections;
  auto port = corvane::http_server::start(config);
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().message().c_str());
    return 1;
  }
  Feeder feeder(broadcaster);

  std::printf("%d s per run; CPU in percent of one core; 176400 bytes/s is the stream's rate\n", seconds);
  std::printf("clients  sender    CPU %%  ratio   RSS MiB  bytes/client/s  missed  gap ms  clients\n");
  std::vector<std::string> notes;
  for (int count : counts) {
    Figures floor_figures;
    {
      FloorSender floor;
      floor_figures = measure(floor.port(), count, false, false, seconds);
      print_row(count, "floor", floor_figures, "1.00");
    }
    feeder.set_running(true);
    const Figures server = measure(*port, count, true, count == most, seconds);
    // A stream notices that its client left at its next write: let the last run's end.
    std::this_thread::sleep_for(500ms);
    feeder.set_running(false);
    const double ratio = floor_figures.cpu_percent > 0 ? server.cpu_percent / floor_figures.cpu_percent : 0;
    print_row(count, "server", server, fmt::format("{:.2f}", ratio));
    notes.push_back(fmt::format("CPU with {} clients: server {:.2f} % / floor {:.2f} % = {:.2f} x", count,
                                server.cpu_percent, floor_figures.cpu_percent, ratio));
    notes.push_back(fmt::format("time to first byte with {} clients: p50 {:.2f} ms, max {:.2f} ms", count,
                                percentile(server.first_byte_ms, 0.5), percentile(server.first_byte_ms, 1.0)));
    if (!server.probes_ms.empty()) {
      notes.push_back(fmt::format("/healthz with {} streams running ({} probes): p50 {:.2f} ms, p99 {:.2f} ms, "
                                  "max {:.2f} ms",
                                  count, server.probes_ms.size(), percentile(server.probes_ms, 0.5),
                                  percentile(server.probes_ms, 0.99), percentile(server.probes_ms, 1.0)));
    }
    std::fflush(stdout);
  }
  for (const auto& note : notes) std::printf("%s\n", note.c_str());
  return 0;
}

// ---- the driver road against the sine source ----

// CPU seconds a process has used so far (user and system), from /proc.
double process_cpu_seconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold spaces: state is field 3, utime 14, stime 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct RoadFigures {
  double program_cpu = 0;
  double host_cpu = 0;
  double bytes_per_client_second = 0;
  double longest_gap_ms = 0;
  int clients_seen = 0;
};

// The program with `source` (and, for the driver, a host rendering `wav`), in a home of
// its own.
class RoadProgram {
 public:
  RoadProgram(const std::string& source, const std::filesystem::path& wav) {
    if (source == "driver") {
      host_ = std::make_unique<corvane::test::Child>(CORVANE_DRIVER_HOST, std::vector<std::string>{"--render", wav.string()},
                                                     home_.env());
      if (!host_->wait_for_stdout("ready\n", 20s)) {
        std::fprintf(stderr, "driver host did not start: %s\n", host_->err().c_str());
        return;
      }
    }
    program_ = std::make_unique<corvane::test::Child>(
        CORVANE_BINARY,
        std::vector<std::string>{"--headless", "--source", source, "--no-discovery", "--no-airplay", "--bind",
                                 "127.0.0.1", "--port", "0"},
        home_.env());
    std::smatch match;
    if (!program_->wait_for_stderr("/stream.raw (web UI off", 20s) ||
        !std::regex_search(program_->err(), match, std::regex(R"(stream URL: http://[^:]+:(\d+)/stream\.raw)"))) {
      std::fprintf(stderr, "program did not start: %s\n", program_->err().c_str());
      return;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
  }
  ~RoadProgram() {
    if (program_) program_->signal(SIGINT);
    if (program_) program_->wait(20s);
    if (host_) host_->signal(SIGTERM);
    if (host_) host_->wait(20s);
  }
  std::uint16_t port() const { return port_; }

  // Serves `count` clients for `seconds`.
  RoadFigures measure_clients(int count, int seconds) {
    const auto started = Clock::now();
    const double program_before = process_cpu_seconds(program_->pid());
    const double host_before = host_ ? process_cpu_seconds(host_->pid()) : 0;
    const Figures clients = measure(port_, count, true, false, seconds);
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    RoadFigures figures;
    figures.program_cpu = 100.0 * (process_cpu_seconds(program_->pid()) - program_before) / wall;
    figures.host_cpu = host_ ? 100.0 * (process_cpu_seconds(host_->pid()) - host_before) / wall : 0;
    figures.bytes_per_client_second = clients.bytes_per_client_second;
    figures.longest_gap_ms = clients.longest_gap_ms;
    figures.clients_seen = clients.clients_seen;
    return figures;
  }

 private:
  corvane::test::TempHome home_;
  std::unique_ptr<corvane::test::Child> host_;
  std::unique_ptr<corvane::test::Child> program_;
  std::uint16_t port_ = 0;
};

// Both programs run and serve their clients at the same time, so that whatever else the
// machine does weighs on both alike.
int road_main(int seconds) {
  corvane::test::TempHome files;
  const auto wav = files.root() / "tone.wav";
  corvane::test::write_tone_wav(wav, 2, 2 * seconds + 30.0);  // longer than the runs last
  RoadProgram sine("sine", wav);
  RoadProgram driver("driver", wav);
  if (sine.port() == 0 || driver.port() == 0) return 1;
  std::this_thread::sleep_for(1s);  // past the start-up
  std::printf("\ndriver road against the sine source: %d s per run, both at once; the program's CPU in percent of "
              "one core\n",
              seconds);
  std::printf("clients  source   CPU %%  ratio  host CPU %%  bytes/client/s  gap ms  clients\n");
  std::vector<std::string> notes;
  for (int count : {1, 16}) {
    RoadFigures on_sine;
    std::thread beside([&] { on_sine = sine.measure_clients(count, seconds); });
    const RoadFigures on_driver = driver.measure_clients(count, seconds);
    beside.join();
    const double ratio = on_sine.program_cpu > 0 ? on_driver.program_cpu / on_sine.program_cpu : 0;
    std::printf("%7d  %-6s  %6.2f  %5s  %10s  %14.0f  %6.1f  %d/%d\n", count, "sine", on_sine.program_cpu, "1.00", "-",
                on_sine.bytes_per_client_second, on_sine.longest_gap_ms, on_sine.clients_seen, count);
    std::printf("%7d  %-6s  %6.2f  %5.2f  %10.2f  %14.0f  %6.1f  %d/%d\n", count, "driver", on_driver.program_cpu,
                ratio, on_driver.host_cpu, on_driver.bytes_per_client_second, on_driver.longest_gap_ms,
                on_driver.clients_seen, count);
    notes.push_back(fmt::format("driver road with {} clients: program {:.2f} % / sine {:.2f} % = {:.2f} x "
                                "(driver host {:.2f} % besides)",
                                count, on_driver.program_cpu, on_sine.program_cpu, ratio, on_driver.host_cpu));
    std::fflush(stdout);
    // A stream notices that its client left at its next write; the server takes at most 16
    // connections from one address: let the last run's end before the next connects.
    std::this_thread::sleep_for(1s);
  }
  for (const auto& note : notes) std::printf("%s\n", note.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 6 && args[0] == "--client") {
    return client_main(static_cast<std::uint16_t>(std::stoi(args[1])), std::stoi(args[2]), args[3] == "http",
                       args[4] == "probe", std::stoi(args[5]));
  }
  int seconds = 30;
  int road_seconds = 20;
  std::string only;
  std::vector<int> counts{1, 16, 64};
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--seconds") seconds = std::max(2, std::stoi(args[i + 1]));
    if (args[i] == "--road-seconds") road_seconds = std::max(2, std::stoi(args[i + 1]));
    if (args[i] == "--only") only = args[i + 1];
    if (args[i] == "--clients") {
      counts.clear();
      std::stringstream list(args[i + 1]);
      for (std::string item; std::getline(list, item, ',');) counts.push_back(std::max(1, std::stoi(item)));
    }
  }
  if (only != "road") {
    if (const int failed = bench_main(seconds, counts); failed != 0) return failed;
  }
  return only == "stream" ? 0 : road_main(road_seconds);
}
