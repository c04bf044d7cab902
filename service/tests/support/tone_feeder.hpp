// Plays the audio loop's part for stream tests: broadcasts a 440 Hz stereo tone in chunks
// of 441 frames (1764 bytes) at a steady pace until it goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/broadcaster.hpp"

namespace corvane::test {

class ToneFeeder {
 public:
  explicit ToneFeeder(std::shared_ptr<Broadcaster> broadcaster,
                      std::chrono::microseconds period = std::chrono::milliseconds(10))
      : thread_([this, broadcaster = std::move(broadcaster), period] {
          auto deadline = std::chrono::steady_clock::now();
          double phase = 0;
          const double step = 2 * std::numbers::pi * 440.0 / 44100.0;
          while (!stop_.load()) {
            auto bytes = std::make_shared<std::vector<std::uint8_t>>(441 * 4);
            for (std::size_t frame = 0; frame < 441; ++frame) {
              const auto sample = static_cast<std::int16_t>(std::lround(16000 * std::sin(phase)));
              phase = std::fmod(phase + step, 2 * std::numbers::pi);
              const auto u = static_cast<std::uint16_t>(sample);
              for (std::size_t channel = 0; channel < 2; ++channel) {
                (*bytes)[frame * 4 + channel * 2] = static_cast<std::uint8_t>(u & 0xff);
                (*bytes)[frame * 4 + channel * 2 + 1] = static_cast<std::uint8_t>(u >> 8);
              }
            }
            broadcaster->broadcast(bytes);
            chunks_.fetch_add(1);
            // Absolute deadlines, so that a late wake-up does not slow the pace.
            deadline += period;
            std::this_thread::sleep_until(deadline);
          }
        }) {}
  ~ToneFeeder() {
    stop_.store(true);
    thread_.join();
  }
  ToneFeeder(const ToneFeeder&) = delete;
  ToneFeeder& operator=(const ToneFeeder&) = delete;

  // Chunks broadcast so far.
  std::uint64_t chunks() const { return chunks_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> chunks_{0};
  std::thread thread_;
};

}  // namespace corvane::test
