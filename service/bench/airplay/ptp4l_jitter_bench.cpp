// The quality of our PTP timestamps as a real slave sees them: linuxptp's ptp4l follows our
// grandmaster across a veth pair (namespaces of its own; root only) for 30 s with
// software timestamps, and this prints the spread of its "master offset" readings.
//
// ptp4l runs free, so its offset is its clock minus ours plus a slow drift between the
// machine's real-time and monotonic clocks: the figure is the spread around a straight line
// through the readings, which is what noise in our Sync/Follow_Up and Delay_Resp stamps
// (and in the kernel's software stamps) adds.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "support/ptp4l_peer.hpp"

int main() {
  constexpr int kSeconds = 30;
  corvane::test::Ptp4lPeer peer(CORVANE_PTP_PROBE);
  if (!peer.skip_reason().empty()) {
    std::printf("skipped: %s\n", peer.skip_reason().c_str());
    return 0;
  }
  peer.start(kSeconds + 2);
  // Reads ptp4l's output as it comes (a text it never prints), for the whole run.
  for (int i = 0; i < kSeconds; ++i) peer.ptp4l().wait_for_stdout("\x01", std::chrono::seconds(1));
  std::vector<std::int64_t> raw = corvane::test::ptp4l_offsets(peer.ptp4l().out());
  if (raw.size() < 10) {
    std::printf("only %zu offsets with a path delay from ptp4l\n", raw.size());
    return 1;
  }
  // Relative to the first reading, so the doubles keep nanoseconds.
  std::vector<double> y;
  for (auto v : raw) y.push_back(static_cast<double>(v - raw.front()));
  const double n = static_cast<double>(y.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double x = static_cast<double>(i);
    sx += x, sy += y[i], sxx += x * x, sxy += x * y[i];
  }
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  const double intercept = (sy - slope * sx) / n;
  std::vector<double> residual;
  double sum_sq = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double r = y[i] - (intercept + slope * static_cast<double>(i));
    residual.push_back(std::abs(r));
    sum_sq += r * r;
  }
  double step_sq = 0;
  for (std::size_t i = 1; i < y.size(); ++i) step_sq += (y[i] - y[i - 1]) * (y[i] - y[i - 1]);
  std::sort(residual.begin(), residual.end());
  std::printf("ptp4l master offset readings: %zu over %d s\n", y.size(), kSeconds);
  std::printf("jitter (rms about the trend):   %.1f us\n", std::sqrt(sum_sq / n) / 1000.0);
  std::printf("jitter (p99 |deviation|):       %.1f us\n", residual[residual.size() * 99 / 100] / 1000.0);
  std::printf("reading to reading (rms step):  %.1f us\n", std::sqrt(step_sq / (n - 1)) / 1000.0);
  return 0;
}
