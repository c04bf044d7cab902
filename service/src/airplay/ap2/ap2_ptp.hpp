// The PTP grandmaster of an AirPlay 2 session.
//
// `PtpMaster::start` binds UDP 319 (event) and 320 (general) on the local address and runs
// the thread `corvane-ap2-ptp:{name}`, which offers our clock to one receiver as its
// grandmaster: Announce and Signaling every second, two-step Sync/Follow_Up every 125 ms,
// and a Delay_Resp for each of the receiver's Delay_Req. When the receiver acts as a master
// itself, its Sync/Follow_Up pairs measure its clock against ours and lock the `PtpClock`,
// so that times can be given on the receiver's timeline.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "airplay/ap2/ap2_ptp_inbox.hpp"
#include "airplay/ptp_clock.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/net.hpp"

namespace corvane::airplay {

// A test seam: the clock that paces the rounds and the status lines (the PTP times
// themselves always come from the monotonic clock).
struct PtpMasterOptions {
  Clock* clock = nullptr;  // null: the system's monotonic clock
};

class PtpMaster {
 public:
  // Binds the sockets (an ephemeral port, with a warning, where 319 or 320 cannot be
  // had), draws our clock identity and starts the thread.
  static Result<PtpMaster> start(const IpAddress& receiver_ip, const IpAddress& local_ip, std::string_view name,
                                 PtpMasterOptions options = {});

  PtpMaster(PtpMaster&& other) noexcept = default;
  PtpMaster& operator=(PtpMaster&&) = delete;
  PtpMaster(const PtpMaster&) = delete;
  PtpMaster& operator=(const PtpMaster&) = delete;
  // Stops the thread as `stop` does: it polls its flag at least every 25 ms, so the join
  // is short.
  ~PtpMaster() { stop(); }

  // Sets the stop flag and joins the thread.
  void stop();

  // The timeline this master keeps, for the senders to read.
  std::shared_ptr<const PtpClock> clock() const { return clock_; }
  // The grandmaster's identity text (8-4-4-4-12 upper-case hex digits).
  const std::string& uuid() const { return uuid_; }

 private:
  PtpMaster(std::shared_ptr<PtpClock> clock, std::string uuid) : clock_(std::move(clock)), uuid_(std::move(uuid)) {}

  std::shared_ptr<PtpClock> clock_;
  std::string uuid_;
  std::shared_ptr<std::atomic<bool>> stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace corvane::airplay
