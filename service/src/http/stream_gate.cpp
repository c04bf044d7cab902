/*
 * Decides which peers may fetch the stream, going from the cheapest rule to the registered address
 * lists. Addresses are put in canonical form on the way in, so plain equality is enough for a
 * match. A registration shares ownership of the gate and withdraws its own entry when dropped, so
 * the gate outlives its registrations. Registered lists and refusal times have separate mutexes,
 * and no method holds both.
 */
#include "http/stream_gate.hpp"

#include <algorithm>

namespace corvane {
namespace {

bool is_loopback(const IpAddress& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == Ipv6Address::loopback();
}

bool contains(const std::vector<IpAddress>& list, const IpAddress& address) {
  return std::ranges::find(list, address) != list.end();
}

// The rules shared by the gate and its snapshot, up to the registrations, which each
// searches in its own way. Returns the verdict when one is reached.
std::optional<bool> decide_before_registrations(bool privacy, const std::vector<IpAddress>& own_ips,
                                                const IpAddress& peer) {
  if (!privacy) return true;
  if (is_loopback(peer) || contains(own_ips, peer)) return true;
  return std::nullopt;
}

}  // namespace

bool GateSnapshot::allows(const IpAddress& peer) const {
  const IpAddress ip = canonical_ip(peer);
  // The condition tests whether a verdict was reached, not whether it is true.
  if (auto verdict = decide_before_registrations(privacy, own_ips, ip)) return *verdict;
  return contains(registered_ips, ip);
}

std::function<bool(const IpAddress&)> GateSnapshot::peer_rule() const {
  // Captures a copy, so the rule may outlive this snapshot.
  return [snapshot = *this](const IpAddress& peer) { return snapshot.allows(peer); };
}

GateRegistration::GateRegistration(std::vector<IpAddress> addresses, std::shared_ptr<StreamGate> gate,
                                   std::uint64_t id)
    : addresses_(std::move(addresses)), gate_(std::move(gate)), id_(id) {}

GateRegistration::GateRegistration(GateRegistration&& other) noexcept
    : addresses_(std::move(other.addresses_)), gate_(std::move(other.gate_)), id_(other.id_) {}

GateRegistration& GateRegistration::operator=(GateRegistration&& other) noexcept {
  if (this != &other) {
    // Withdraws the entry held so far while its id is still known; overwritten first, it would
    // stay allowed.
    release();
    addresses_ = std::move(other.addresses_);
    gate_ = std::move(other.gate_);
    id_ = other.id_;
  }
  return *this;
}

GateRegistration::~GateRegistration() { release(); }

void GateRegistration::release() {
  if (gate_) gate_->unregister(id_);
  // With the pointer cleared, a second release does nothing, as for a moved-from registration.
  gate_.reset();
}

StreamGate::StreamGate(bool privacy, std::optional<IpAddress> own_ip, Clock& clock)
    : own_ips_(own_ip ? std::vector<IpAddress>{canonical_ip(*own_ip)} : std::vector<IpAddress>{}),
      privacy_(privacy),
      clock_(clock) {}

std::shared_ptr<StreamGate> StreamGate::create(bool privacy, std::optional<IpAddress> own_ip, Clock& clock) {
  return std::shared_ptr<StreamGate>(new StreamGate(privacy, own_ip, clock));
}

GateRegistration StreamGate::register_addresses(std::vector<IpAddress> addresses) {
  for (auto& address : addresses) address = canonical_ip(address);
  // IPv4 sorts before IPv6, each by its bytes, most significant first.
  std::ranges::sort(addresses);
  // Only neighbours are compared, hence the sort before: B, A, B becomes A, B, B and then A, B.
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  const std::uint64_t id = next_id_.fetch_add(1);
  {
    std::lock_guard lock(registrations_mutex_);
    registrations_[id] = addresses;
  }
  return GateRegistration(std::move(addresses), shared_from_this(), id);
}

void StreamGate::unregister(std::uint64_t id) {
  std::lock_guard lock(registrations_mutex_);
  registrations_.erase(id);
}

bool StreamGate::is_allowed(const IpAddress& peer) const {
  const IpAddress ip = canonical_ip(peer);
  if (auto verdict = decide_before_registrations(privacy_.load(), own_ips_, ip)) return *verdict;
  // Taken only when the earlier rules leave the question open.
  std::lock_guard lock(registrations_mutex_);
  return std::ranges::any_of(registrations_, [&](const auto& entry) { return contains(entry.second, ip); });
}

bool StreamGate::should_notify_refusal(const IpAddress& peer) {
  const IpAddress key = canonical_ip(peer);
  const Clock::Instant now = clock_.now();
  std::lock_guard lock(refusals_mutex_);
  // Dropping old entries on each call keeps the map from growing with every client ever refused.
  std::erase_if(refusals_, [&](const auto& entry) { return now - entry.second >= kRefusalMemory; });
  // A client reported at 0 s is held back at 59 s and reported again at 60 s. Holding back leaves
  // the stored time alone, so constant retries cannot postpone the next report.
  if (auto it = refusals_.find(key); it != refusals_.end() && now - it->second < kRefusalReportInterval) {
    return false;  // also when the instant lies after now
  }
  refusals_[key] = now;
  return true;
}

GateSnapshot StreamGate::snapshot() const {
  GateSnapshot snapshot;
  {
    std::lock_guard lock(registrations_mutex_);
    for (const auto& [id, addresses] : registrations_) {
      snapshot.registered_ips.insert(snapshot.registered_ips.end(), addresses.begin(), addresses.end());
    }
  }
  snapshot.own_ips = own_ips_;
  snapshot.privacy = privacy_.load();
  return snapshot;
}

}  // namespace corvane
