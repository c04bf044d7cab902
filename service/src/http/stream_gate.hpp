// The privacy gate of the live stream. While privacy mode is on, only this PC (loopback),
// the program's own advertised address and the addresses of the active session's speaker
// may fetch the stream. A refused client is reported at most once a minute, and forgotten
// after ten minutes without refusals.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "base/net.hpp"

namespace corvane {

// A lock-free copy of the gate's decision data, for one pass over connected clients.
struct GateSnapshot {
  std::vector<IpAddress> own_ips;
  std::vector<IpAddress> registered_ips;  // every registration's addresses, concatenated
  bool privacy = false;

  // The same rules as StreamGate::is_allowed, on this copy.
  bool allows(const IpAddress& peer) const;
  // `allows` on a copy of this snapshot, as the rule a pass over the stream clients keeps
  // them by (Broadcaster::retain_peers).
  std::function<bool(const IpAddress&)> peer_rule() const;
};

class StreamGate;

// The addresses a live session registered; dropping it withdraws them at once.
class GateRegistration {
 public:
  GateRegistration(GateRegistration&& other) noexcept;
  GateRegistration& operator=(GateRegistration&& other) noexcept;
  GateRegistration(const GateRegistration&) = delete;
  GateRegistration& operator=(const GateRegistration&) = delete;
  ~GateRegistration();

  // Canonical, sorted (IPv4 before IPv6, then by bytes), without duplicates.
  const std::vector<IpAddress>& addresses() const { return addresses_; }
  std::uint64_t id() const { return id_; }

 private:
  friend class StreamGate;
  GateRegistration(std::vector<IpAddress> addresses, std::shared_ptr<StreamGate> gate, std::uint64_t id);
  void release();

  std::vector<IpAddress> addresses_;
  std::shared_ptr<StreamGate> gate_;  // none once moved from
  std::uint64_t id_ = 0;
};

class StreamGate : public std::enable_shared_from_this<StreamGate> {
 public:
  // Refusals of one client are reported at most this often...
  static constexpr std::chrono::seconds kRefusalReportInterval{60};
  // ...and a client not refused for this long is forgotten.
  static constexpr std::chrono::seconds kRefusalMemory{600};

  // `clock` must outlive the gate.
  static std::shared_ptr<StreamGate> create(bool privacy, std::optional<IpAddress> own_ip,
                                            Clock& clock = Clock::system());

  // Registers a speaker's addresses (ids 1, 2, 3, ..., never reused). `register` itself is
  // a reserved word.
  GateRegistration register_addresses(std::vector<IpAddress> addresses);

  // May this client fetch the stream?
  bool is_allowed(const IpAddress& peer) const;

  // Whether a refusal of this client should be reported now; records the report.
  bool should_notify_refusal(const IpAddress& peer);

  GateSnapshot snapshot() const;

  bool privacy() const { return privacy_.load(); }
  void set_privacy(bool on) { privacy_.store(on); }

 private:
  StreamGate(bool privacy, std::optional<IpAddress> own_ip, Clock& clock);
  friend class GateRegistration;
  void unregister(std::uint64_t id);

  const std::vector<IpAddress> own_ips_;
  mutable std::mutex registrations_mutex_;
  std::map<std::uint64_t, std::vector<IpAddress>> registrations_;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex refusals_mutex_;
  std::map<IpAddress, Clock::Instant> refusals_;
  std::atomic<bool> privacy_;
  Clock& clock_;
};

}  // namespace corvane
