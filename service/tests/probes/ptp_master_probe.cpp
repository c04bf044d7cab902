// Serves our PTP grandmaster to one receiver for a while: `ptp_master_probe RECEIVER LOCAL
// SECONDS`. Run inside a network namespace of a test's own, so that ports 319 and 320 are
// free there whatever else runs on the machine. Logs (debug) to standard error; at the end
// prints "clock_id=0x..." on standard output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "airplay/ap2/ap2_ptp.hpp"
#include "base/log.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  corvane::log::Config config;
  config.filter.global = corvane::log::Level::Debug;
  corvane::log::init(config);
  boost::system::error_code bad_receiver, bad_local;
  const auto receiver = boost::asio::ip::make_address(argv[1], bad_receiver);
  const auto local = boost::asio::ip::make_address(argv[2], bad_local);
  if (bad_receiver || bad_local) return 2;
  auto master = corvane::ap2::PtpMaster::start(receiver, local, "probe");
  if (!master) {
    fmt::print(stderr, "{:#}\n", master.error());
    return 1;
  }
  fmt::print("clock_id={:#018x}\n", master->clock()->clock_id);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[3])));
  master->stop();
  return 0;
}
