// The fan-out of the live audio: never blocking, slow consumers miss chunks, gone ones are
// dropped, and privacy pruning keeps AirPlay senders and admitted clients.
#include "audio/broadcaster.hpp"

#include <gtest/gtest.h>

#include "http/stream_gate.hpp"

namespace corvane {
namespace {

PcmChunk chunk(std::uint8_t tag, std::size_t size = 1764) {
  return std::make_shared<const std::vector<std::uint8_t>>(size, tag);
}

std::vector<std::uint8_t> drain_tags(Receiver<PcmChunk>& rx) {
  std::vector<std::uint8_t> tags;
  while (auto c = rx.try_recv()) tags.push_back((*c)->empty() ? 0 : (**c)[0]);
  return tags;
}

TEST(Broadcaster, SlowSubscriberMissesChunksWhileOthersGetAll) {
  Broadcaster broadcaster;
  auto fast = broadcaster.subscribe(std::nullopt);
  auto slow = broadcaster.subscribe(boost::asio::ip::make_address("192.0.2.1"));
  std::vector<std::uint8_t> fast_got;
  for (int i = 0; i < 300; ++i) {
    broadcaster.broadcast(chunk(static_cast<std::uint8_t>(i)));
    for (auto t : drain_tags(fast)) fast_got.push_back(t);
  }
  ASSERT_EQ(fast_got.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(fast_got[i], static_cast<std::uint8_t>(i));

  // The stalled one holds the first 128 and then misses everything, but stays subscribed.
  auto slow_got = drain_tags(slow);
  ASSERT_EQ(slow_got.size(), kSubscriberQueueChunks);
  EXPECT_EQ(slow_got.front(), 0);
  EXPECT_EQ(slow_got.back(), 127);
  EXPECT_EQ(broadcaster.subscriber_count(), 2u);
  // Once it reads again it gets the chunks that follow.
  broadcaster.broadcast(chunk(42));
  EXPECT_EQ(drain_tags(slow), std::vector<std::uint8_t>{42});
}

TEST(Broadcaster, ChunksAreSharedNotCopied) {
  Broadcaster broadcaster;
  auto a = broadcaster.subscribe(std::nullopt);
  auto b = broadcaster.subscribe(std::nullopt);
  const PcmChunk original = chunk(7);
  broadcaster.broadcast(original);
  EXPECT_EQ(a.try_recv()->get(), original.get());
  EXPECT_EQ(b.try_recv()->get(), original.get());
  // An empty chunk is queued like any other.
  broadcaster.broadcast(chunk(0, 0));
  EXPECT_TRUE((*a.try_recv())->empty());
}

TEST(Broadcaster, GoneSubscriberIsCountedUntilTheNextBroadcast) {
  Broadcaster broadcaster;
  auto a = broadcaster.subscribe(std::nullopt);
  auto b = std::make_optional(broadcaster.subscribe(std::nullopt));
  auto c = broadcaster.subscribe(std::nullopt);
  b.reset();
  EXPECT_EQ(broadcaster.subscriber_count(), 3u);
  broadcaster.broadcast(chunk(1));
  EXPECT_EQ(broadcaster.subscriber_count(), 2u);
  EXPECT_EQ(drain_tags(a), std::vector<std::uint8_t>{1});
  EXPECT_EQ(drain_tags(c), std::vector<std::uint8_t>{1});
}

TEST(Broadcaster, RetainAllowedKeepsAirPlayAndAdmittedClientsInOrder) {
  auto gate = StreamGate::create(false, boost::asio::ip::make_address("192.0.2.10"));
  GateRegistration speaker = gate->register_addresses({boost::asio::ip::make_address("192.0.2.30")});
  Broadcaster broadcaster;
  auto airplay = broadcaster.subscribe(std::nullopt);
  auto stranger = broadcaster.subscribe(boost::asio::ip::make_address("192.0.2.99"));
  auto local = broadcaster.subscribe(boost::asio::ip::make_address("::ffff:127.0.0.1"));
  auto own = broadcaster.subscribe(boost::asio::ip::make_address("192.0.2.10"));
  auto renderer = broadcaster.subscribe(boost::asio::ip::make_address("192.0.2.30"));

  EXPECT_EQ(broadcaster.retain_peers(gate->snapshot().peer_rule()), 0u);  // privacy off
  gate->set_privacy(true);
  EXPECT_EQ(broadcaster.retain_peers(gate->snapshot().peer_rule()), 1u);
  EXPECT_EQ(broadcaster.subscriber_count(), 4u);
  EXPECT_TRUE(stranger.is_closed());  // its stream ends

  broadcaster.broadcast(chunk(5));
  for (auto* rx : {&airplay, &local, &own, &renderer}) EXPECT_EQ(drain_tags(*rx), std::vector<std::uint8_t>{5});
}

// One thread serving many queues is woken once per broadcast that gave it something, and
// when a retain dropped one of its queues, never per queue.
TEST(Broadcaster, ASharedWakeIsCalledOncePerBroadcastAndOnADrop) {
  Broadcaster broadcaster;
  int wakes = 0;
  auto wake = std::make_shared<const std::function<void()>>([&] { ++wakes; });
  auto a = broadcaster.subscribe(Ipv4Address(0x0A000001), wake);
  auto b = broadcaster.subscribe(Ipv4Address(0x0A000002), wake);
  auto unwoken = broadcaster.subscribe(std::nullopt);
  broadcaster.broadcast(std::make_shared<const std::vector<std::uint8_t>>(4, 0));
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(broadcaster.retain_peers([](const IpAddress& peer) { return peer == Ipv4Address(0x0A000001); }), 1u);
  EXPECT_EQ(wakes, 2);
  EXPECT_TRUE(b.try_recv());
  EXPECT_TRUE(b.is_closed());
  EXPECT_EQ(broadcaster.retain_peers([](const IpAddress&) { return true; }), 0u);
  EXPECT_EQ(wakes, 2);
}

}  // namespace
}  // namespace corvane
