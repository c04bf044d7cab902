// linuxptp's ptp4l as a PTP slave of our grandmaster, in network namespaces of the test's
// own: `cvt-ptp-m` (10.99.0.1 on cvt-ptp-a) runs the grandmaster probe, `cvt-ptp-s`
// (10.99.0.2 on cvt-ptp-b) runs ptp4l; a veth pair joins them and nothing else. ptp4l runs
// free (it never adjusts the machine's clock: `free_running 1`, servo `nullf`) with
// software timestamps, and asks for delay with unicast Delay_Req (`hybrid_e2e`), since our
// grandmaster speaks unicast to its one receiver.
//
// Needs root, `ip` and ptp4l; `skip_reason` says why not when it cannot run. One pair at a
// time on the machine (a lock file), removed again when the object goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace corvane::test {

class Ptp4lPeer {
 public:
  // `probe`: the path of ptp_master_probe.
  explicit Ptp4lPeer(std::string probe);
  ~Ptp4lPeer();
  Ptp4lPeer(const Ptp4lPeer&) = delete;
  Ptp4lPeer& operator=(const Ptp4lPeer&) = delete;

  // Empty when the pair is up.
  const std::string& skip_reason() const { return skip_; }

  // Starts ptp4l, then our grandmaster for `seconds`.
  void start(int seconds);
  // ptp4l's output (it logs to standard output with -m).
  Child& ptp4l() { return *ptp4l_; }
  Child& master() { return *master_; }
  // The grandmaster's clock identity, once its probe has printed it.
  std::optional<std::uint64_t> clock_id(std::chrono::milliseconds timeout);

 private:
  std::string probe_;
  std::string skip_;
  std::string ip_;
  std::string config_;
  int lock_fd_ = -1;
  bool created_ = false;
  std::unique_ptr<Child> ptp4l_;
  std::unique_ptr<Child> master_;
};

// ptp4l's way of writing a clock identity: "4ac289.1bc9.0e97fb".
std::string ptp4l_clock_identity(std::uint64_t clock_id);

// The offsets of ptp4l's "master offset N s0 freq F path delay D" lines that carry a path
// delay (that is, after a Delay_Resp of ours came back).
std::vector<std::int64_t> ptp4l_offsets(const std::string& output);

}  // namespace corvane::test
