// An RTP sender on the test thread against a scripted clock: chunks (and the broadcaster's going
// away, and the stop flag) arrive at set times, the sender's waits for audio move the clock
// to the next event or to the end of the wait, and its sleeps move it to their deadline.
// Every reading of the clock first runs `on_clock` (where a test drains its fake receiver),
// so what the sender sent since its last reading is stamped with the time it was sent at.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "airplay/rtp_pacer.hpp"
#include "audio/broadcaster.hpp"
#include "base/clock.hpp"

namespace corvane::testing {

using Bytes = std::vector<std::uint8_t>;

using Instant = Clock::Instant;

class ScriptClock final : public Clock {
 public:
  Instant now() override {
    ran();
    return now_;
  }
  void sleep_until(Instant deadline) override {
    ran();
    sleeps.push_back(deadline);
    if (deadline > now_) now_ = deadline;
    ran();
  }
  void advance(Duration by) { now_ += by; }
  Instant peek() const { return now_; }

  std::vector<Instant> sleeps;
  std::function<void()> on_clock;

 private:
  void ran() {
    if (on_clock) on_clock();
  }
  Instant now_{std::chrono::seconds(1000)};
};

inline std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
inline std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Little-endian s16 bytes of `samples`.
inline Bytes le_bytes(const std::vector<std::int16_t>& samples) {
  Bytes out;
  for (std::int16_t s : samples) {
    out.push_back(static_cast<std::uint8_t>(s));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return out;
}

// Samples that count up from `from`, so that a gap or a repeat shows.
inline std::vector<std::int16_t> counting(std::size_t count, std::size_t from) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>((from + i) % 30000);
  return out;
}

class ScriptedAudio {
  std::pair<Sender<PcmChunk>, Receiver<PcmChunk>> channel_ = make_channel<PcmChunk>(kSubscriberQueueChunks);

 public:
  ScriptedAudio() : start_(clock.peek()) {
    feed_.emplace(std::move(channel_.first));
    clock.on_clock = [this] {
      if (!delivering_) {
        delivering_ = true;
        deliver();
        if (on_clock) on_clock();
        delivering_ = false;
      }
    };
  }

  Receiver<PcmChunk> take_receiver() { return std::move(channel_.second); }

  // A chunk that arrives `at` after the start.
  void chunk_at(Clock::Duration at, Bytes bytes) {
    auto chunk = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    script_.emplace(start_ + at, [this, chunk] { (void)feed_->try_send(chunk); });
  }
  // 10 ms chunks of counting samples from `from` to `to` after the start.
  void steady(Clock::Duration from, Clock::Duration to) {
    for (Clock::Duration at = from; at < to; at += std::chrono::milliseconds(10)) {
      chunk_at(at, le_bytes(counting(882, next_sample_)));
      next_sample_ += 882;
    }
  }
  void gone_at(Clock::Duration at) {
    script_.emplace(start_ + at, [this] { feed_.reset(); });
  }
  void stop_at(Clock::Duration at) {
    script_.emplace(start_ + at, [this] { stop->store(true); });
  }
  void queue_now(Bytes bytes) {
    (void)feed_->try_send(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
  }

  airplay::RtpPacing pacing() {
    airplay::RtpPacing pacing;
    pacing.clock = &clock;
    pacing.wait = [this](Receiver<PcmChunk>& pcm, Instant until, Recv& why) -> std::optional<PcmChunk> {
      clock.now();
      if (auto chunk = pcm.try_recv()) return chunk;
      if (pcm.is_closed()) {
        why = Recv::Closed;
        return std::nullopt;
      }
      const Instant next = script_.empty() ? Instant::max() : script_.begin()->first;
      clock.advance(std::min(next, until) - clock.peek());
      clock.now();
      if (auto chunk = pcm.try_recv()) return chunk;
      why = pcm.is_closed() ? Recv::Closed : Recv::Timeout;
      return std::nullopt;
    };
    return pacing;
  }

  Instant start() const { return start_; }

  ScriptClock clock;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> on_clock;

 private:
  void deliver() {
    while (!script_.empty() && script_.begin()->first <= clock.peek()) {
      auto action = std::move(script_.begin()->second);
      script_.erase(script_.begin());
      action();
    }
  }

  const Instant start_;
  std::multimap<Instant, std::function<void()>> script_;
  std::optional<Sender<PcmChunk>> feed_;
  std::size_t next_sample_ = 0;
  bool delivering_ = false;
};

}  // namespace corvane::testing
