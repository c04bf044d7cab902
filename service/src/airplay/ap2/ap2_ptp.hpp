// The PTP grandmaster of the AirPlay 2 sessions.
//
// The network has one grandmaster: this program's clock, shared by every AirPlay 2 session
// that needs it. The first `PtpMaster::start` on a local address binds UDP 319 (event) and
// 320 (general) there and runs the thread `corvane-ap2-ptp:{name}`; later starts join it
// with their receivers, and the last `stop` ends it. So a session that starts while the
// previous one still stops (a switch to another receiver) gets the standard ports and the
// same clock at once.
//
// To each receiver the thread offers our clock as its grandmaster: Announce and Signaling
// every second, two-step Sync/Follow_Up every 125 ms, and a Delay_Resp for each of the
// receiver's Delay_Req. When a receiver acts as a master itself, its Sync/Follow_Up pairs
// measure its clock against ours and lock that receiver's `PtpClock`, so that times can be
// given on the receiver's timeline.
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

namespace corvane::ap2 {

// A test seam: the clock that paces the rounds and the status lines (the PTP times
// themselves always come from the monotonic clock). It takes effect when the start creates
// the grandmaster.
struct PtpMasterOptions {
  Clock* clock = nullptr;  // null: the system's monotonic clock
};

class PtpGrandmaster;

// One session's share of the grandmaster, for one receiver.
class PtpMaster {
 public:
  // Joins the grandmaster on `local_ip` for `receiver_ip`, starting it when there is none:
  // it binds the sockets (an ephemeral port, with a warning, where 319 or 320 cannot be
  // had), draws our clock identity and starts the thread.
  static Result<PtpMaster> start(const IpAddress& receiver_ip, const IpAddress& local_ip, std::string_view name,
                                 PtpMasterOptions options = {});

  PtpMaster(PtpMaster&& other) noexcept = default;
  PtpMaster& operator=(PtpMaster&&) = delete;
  PtpMaster(const PtpMaster&) = delete;
  PtpMaster& operator=(const PtpMaster&) = delete;
  // Leaves as `stop` does.
  ~PtpMaster() { stop(); }

  // Leaves the grandmaster; the last to leave stops its thread and joins it (it polls its
  // flag at least every 25 ms, so the join is short). A second call does nothing.
  void stop();

  // The timeline this master keeps for its receiver, for the senders to read. Sessions of
  // one receiver share it.
  std::shared_ptr<const airplay::PtpClock> clock() const { return clock_; }
  // The grandmaster's identity text (8-4-4-4-12 upper-case hex digits).
  const std::string& uuid() const { return uuid_; }

 private:
  PtpMaster(std::shared_ptr<PtpGrandmaster> grandmaster, IpAddress receiver, std::shared_ptr<airplay::PtpClock> clock,
            std::string uuid)
      : grandmaster_(std::move(grandmaster)), receiver_(receiver), clock_(std::move(clock)), uuid_(std::move(uuid)) {}

  std::shared_ptr<PtpGrandmaster> grandmaster_;
  IpAddress receiver_;
  std::shared_ptr<airplay::PtpClock> clock_;
  std::string uuid_;
};

}  // namespace corvane::ap2
