#include "audio/broadcaster.hpp"

#include <algorithm>

#include "http/stream_gate.hpp"

namespace corvane {

Receiver<PcmChunk> Broadcaster::subscribe(std::optional<IpAddress> peer) {
  auto [sender, receiver] = make_channel<PcmChunk>(kSubscriberQueueChunks);
  std::lock_guard lock(mutex_);
  subscribers_.push_back({std::move(sender), peer});
  return std::move(receiver);
}

void Broadcaster::broadcast(const PcmChunk& chunk) {
  std::lock_guard lock(mutex_);
  // A full queue only misses this chunk; a closed one is removed, the rest keep their order.
  std::erase_if(subscribers_, [&](Subscriber& s) { return s.sender.try_send(chunk) == TrySend::Closed; });
}

std::size_t Broadcaster::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

std::size_t Broadcaster::retain_peers(const std::function<bool(const IpAddress&)>& allowed) {
  std::lock_guard lock(mutex_);
  return std::erase_if(subscribers_, [&](const Subscriber& s) { return s.peer && !allowed(*s.peer); });
}

std::size_t Broadcaster::retain_allowed(const GateSnapshot& snapshot) {
  return retain_peers([&](const IpAddress& peer) { return snapshot.allows(peer); });
}

}  // namespace corvane
