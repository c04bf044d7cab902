// What the RTP sender benchmarks share: the calling thread's CPU time, a UDP socket on
// loopback, and the tone the audio loop would broadcast.
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/broadcaster.hpp"
#include "audio/sine_source.hpp"
#include "base/socket.hpp"

namespace corvane::bench {

inline double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

inline UniqueFd udp_socket() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const Sockaddr any = to_sockaddr({Ipv4Address::loopback(), 0});
  (void)::bind(fd.get(), any.get(), any.length);
  return fd;
}

// A 10 ms tone broadcast as the audio loop does, for `run`.
inline void broadcast_tone(Broadcaster& broadcaster, std::chrono::steady_clock::duration run) {
  SineSource tone;
  const auto end = std::chrono::steady_clock::now() + run;
  while (std::chrono::steady_clock::now() < end) {
    auto packet = tone.next_packet();
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(packet->samples.size() * 2);
    std::memcpy(bytes->data(), packet->samples.data(), bytes->size());
    broadcaster.broadcast(std::move(bytes));
  }
}

}  // namespace corvane::bench
