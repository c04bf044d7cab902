/*
 * Builds two network namespaces joined by a veth pair, runs ptp4l in one and the probe in the
 * other, and turns their output into numbers. The constructor either completes the whole setup or
 * leaves a reason in skip_, and start() relies on the complete setup. The namespace names are the
 * same for every process on the machine, so a file lock is held from before the first deletion
 * until the destructor has removed them.
 */
#include "support/ptp4l_peer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

namespace corvane::test {
namespace {

// `ip netns exec` finds ptp4l through this PATH, which names the same folders find_program
// searches.
const std::map<std::string, std::string> kEnv{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};

// An empty result means not installed; the constructor turns that into a skip reason.
std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// A time-out leaves the code empty, which compares unequal to 0 and so counts as failure.
bool run_ip(const std::string& ip, const std::vector<std::string>& args) {
  const auto done = run(ip, args, kEnv, std::chrono::seconds(10));
  return done.code == 0;
}

// What ptp4l needs to follow a unicast grandmaster without touching the machine's clock.
constexpr const char* kConfig = R"([global]
slaveOnly 1
free_running 1
clock_servo nullf
hybrid_e2e 1
network_transport UDPv4
delay_mechanism E2E
time_stamping software
summary_interval -3
logging_level 6
)";

}  // namespace

// Splits the 64 bits into 24, 16 and 24: 0x4ac2891bc90e97fb gives 4ac289, 1bc9 and 0e97fb. The
// zero padding keeps each group at its full width.
std::string ptp4l_clock_identity(std::uint64_t id) {
  return fmt::format("{:06x}.{:04x}.{:06x}", id >> 40, (id >> 24) & 0xFFFF, id & 0xFFFFFF);
}

std::vector<std::int64_t> ptp4l_offsets(const std::string& output) {
  std::vector<std::int64_t> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("master offset");
    if (at == std::string::npos) continue;
    long long offset = 0, delay = 0;
    double freq = 0;
    int state = 0;
    // A space in the format matches any run of blanks, so padded columns still parse. All four
    // fields must convert: "master offset -12 s0 freq +0 path delay 850" yields -12, and the same
    // line with delay 0 is dropped.
    if (std::sscanf(line.c_str() + at, "master offset %lld s%d freq %lf path delay %lld", &offset, &state, &freq,
                    &delay) == 4 &&
        delay != 0) {
      out.push_back(offset);
    }
  }
  return out;
}

Ptp4lPeer::Ptp4lPeer(std::string probe) : probe_(std::move(probe)) {
  if (::geteuid() != 0) {
    skip_ = "network namespaces need root";
    return;
  }
  ip_ = find_program("ip");
  if (ip_.empty() || find_program("ptp4l").empty()) {
    skip_ = "ip or ptp4l (linuxptp) is not installed";
    return;
  }
  lock_fd_ = ::open("/tmp/corvane-ptp4l-peer.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Blocks until another holder lets go. Only then may the old namespaces be deleted, since before
  // that they could be a running test's.
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX) != 0) {
    skip_ = "cannot take /tmp/corvane-ptp4l-peer.lock";
    return;
  }
  // Whatever an interrupted run left behind goes first.
  run_ip(ip_, {"netns", "del", "cvt-ptp-m"});
  run_ip(ip_, {"netns", "del", "cvt-ptp-s"});
  // Set before the steps run, so a setup that fails halfway is still removed by the destructor.
  // The earlier returns leave it false and touch no namespaces.
  created_ = true;
  const std::vector<std::vector<std::string>> steps = {
      {"netns", "add", "cvt-ptp-m"},
      {"netns", "add", "cvt-ptp-s"},
      {"link", "add", "cvt-ptp-a", "netns", "cvt-ptp-m", "type", "veth", "peer", "name", "cvt-ptp-b", "netns",
       "cvt-ptp-s"},
      {"-n", "cvt-ptp-m", "addr", "add", "10.99.0.1/24", "dev", "cvt-ptp-a"},
      {"-n", "cvt-ptp-s", "addr", "add", "10.99.0.2/24", "dev", "cvt-ptp-b"},
      {"-n", "cvt-ptp-m", "link", "set", "cvt-ptp-a", "up"},
      {"-n", "cvt-ptp-s", "link", "set", "cvt-ptp-b", "up"},
  };
  for (const auto& step : steps) {
    if (!run_ip(ip_, step)) {
      skip_ = fmt::format("ip {} failed", fmt::join(step, " "));
      return;
    }
  }
  // Named only after every step worked; the destructor takes an empty path to mean no file was
  // written.
  config_ = fmt::format("/tmp/corvane-ptp4l-{}.conf", ::getpid());
  std::ofstream(config_) << kConfig;
}

// Call only when skip_reason() is empty, as ip_ and config_ are filled in by the constructor's
// full run.
void Ptp4lPeer::start(int seconds) {
  ptp4l_ = std::make_unique<Child>(
      ip_, std::vector<std::string>{"netns", "exec", "cvt-ptp-s", "ptp4l", "-i", "cvt-ptp-b", "-S", "-m", "-f", config_},
      kEnv);
  master_ = std::make_unique<Child>(
      ip_, std::vector<std::string>{"netns", "exec", "cvt-ptp-m", probe_, "10.99.0.2", "10.99.0.1", std::to_string(seconds)},
      kEnv);
}

std::optional<std::uint64_t> Ptp4lPeer::clock_id(std::chrono::milliseconds timeout) {
  // Waiting for a newline makes sure the first line is complete, so the number is not cut short.
  if (!master_ || !master_->wait_for_stdout("\n", timeout)) return std::nullopt;
  const auto at = master_->out().find("clock_id=0x");
  if (at == std::string::npos) return std::nullopt;
  // 11 is the length of "clock_id=0x", so parsing starts at the first hex digit.
  return std::strtoull(master_->out().c_str() + at + 11, nullptr, 16);
}

Ptp4lPeer::~Ptp4lPeer() {
  // Both processes end before their namespaces are deleted, and the lock goes last, so the next
  // holder finds the names free.
  master_.reset();
  ptp4l_.reset();
  if (created_) {
    // Deleting the namespaces deletes the veth pair with them.
    run_ip(ip_, {"netns", "del", "cvt-ptp-m"});
    run_ip(ip_, {"netns", "del", "cvt-ptp-s"});
  }
  if (!config_.empty()) std::filesystem::remove(config_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace corvane::test
