#include "audio/broadcaster.hpp"

#include <algorithm>

namespace corvane {

Receiver<PcmChunk> Broadcaster::subscribe(std::optional<IpAddress> peer,
                                          std::shared_ptr<const std::function<void()>> wake) {
  auto [sender, receiver] = make_channel<PcmChunk>(kSubscriberQueueChunks);
  std::lock_guard lock(mutex_);
  subscribers_.push_back({std::move(sender), peer, std::move(wake)});
  return std::move(receiver);
}

void Broadcaster::call_wakes(std::vector<std::shared_ptr<const std::function<void()>>>& woken) {
  std::sort(woken.begin(), woken.end());
  woken.erase(std::unique(woken.begin(), woken.end()), woken.end());
  for (const auto& wake : woken) (*wake)();
}

void Broadcaster::broadcast(const PcmChunk& chunk) {
  std::vector<std::shared_ptr<const std::function<void()>>> woken;
  {
    std::lock_guard lock(mutex_);
    // A full queue only misses this chunk; a closed one is removed, the rest keep their order.
    std::erase_if(subscribers_, [&](Subscriber& s) {
      const TrySend sent = s.sender.try_send(chunk);
      if (sent == TrySend::Sent && s.wake) woken.push_back(s.wake);
      return sent == TrySend::Closed;
    });
  }
  // Woken after the lock is let go: the audio thread holds it no longer than the queueing.
  call_wakes(woken);
}

std::size_t Broadcaster::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

std::size_t Broadcaster::retain_peers(const std::function<bool(const IpAddress&)>& allowed) {
  std::vector<std::shared_ptr<const std::function<void()>>> woken;
  std::lock_guard lock(mutex_);
  const std::size_t dropped = std::erase_if(subscribers_, [&](const Subscriber& s) {
    const bool drop = s.peer && !allowed(*s.peer);
    if (drop && s.wake) woken.push_back(s.wake);
    return drop;
  });
  // The subscriber's sender is gone here, so its consumer finds the queue closed.
  call_wakes(woken);
  return dropped;
}

}  // namespace corvane
