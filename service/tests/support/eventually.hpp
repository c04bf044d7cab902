// Waits for a condition that another thread or process brings about: true once `pred`
// holds, false when `within` passed first.
#pragma once

#include <chrono>
#include <thread>

namespace corvane::test {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds within = std::chrono::seconds(5),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace corvane::test
