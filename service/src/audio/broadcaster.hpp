// Fans every processed 10 ms packet out to the consumers of the live audio (HTTP stream
// clients, AirPlay senders). Each consumer has its own queue of 128 chunks (1.28 s); the
// audio loop never waits: a consumer that falls behind misses chunks, one that has gone
// away is dropped at the next broadcast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/channel.hpp"
#include "base/net.hpp"

namespace corvane {

// One processed packet as little-endian interleaved s16 stereo at 44100 Hz, shared by
// every queue that holds it and never changed once made.
using PcmChunk = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::size_t kSubscriberQueueChunks = 128;

class Broadcaster {
 public:
  // A new consumer; `peer` is the address of an HTTP stream client, none for AirPlay. The
  // consumer unsubscribes by dropping the receiver.
  // With `wake`, it is called after every broadcast that queued a chunk for the consumer
  // and after a retain that dropped it (once per broadcast for all consumers sharing it),
  // so that one thread can serve many queues without waiting on each.
  Receiver<PcmChunk> subscribe(std::optional<IpAddress> peer, std::shared_ptr<const std::function<void()>> wake = {});

  // Queues the chunk for every subscriber without waiting, in subscription order.
  void broadcast(const PcmChunk& chunk);

  // Subscribers in the list now, including gone ones that no broadcast has removed yet.
  std::size_t subscriber_count() const;

  // Keeps subscribers without a peer and those whose peer `allowed` admits (the stream
  // gate's rule, for one); returns how many went.
  std::size_t retain_peers(const std::function<bool(const IpAddress&)>& allowed);

 private:
  struct Subscriber {
    Sender<PcmChunk> sender;
    std::optional<IpAddress> peer;
    std::shared_ptr<const std::function<void()>> wake;
  };
  // Calls each distinct wake of `woken` once.
  static void call_wakes(std::vector<std::shared_ptr<const std::function<void()>>>& woken);
  mutable std::mutex mutex_;
  std::vector<Subscriber> subscribers_;
};

}  // namespace corvane
