// PTP datagrams as the grandmaster receives them, one after the other on one inbox, so that
// the stateful paths (a Sync waiting for its Follow_Up, the smoothing of the offset) are
// reached. Each record: a flags byte (bit 0: arrived on 320 rather than 319; bit 1: from an
// address other than the receiver's), a length byte, then that many bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "airplay/ap2/ap2_ptp_inbox.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto receiver = boost::asio::ip::make_address("192.168.1.20");
  static const auto stranger = boost::asio::ip::make_address("192.168.1.21");
  auto clock = std::make_shared<corvane::airplay::PtpClock>();
  clock->clock_id = 0x1234;
  corvane::ap2::PtpInbox inbox(clock, receiver);
  std::uint64_t arrival = 0;
  const std::span input(data, size);
  std::size_t at = 0;
  while (at + 2 <= input.size()) {
    const std::uint8_t flags = input[at];
    const std::size_t length = std::min<std::size_t>(input[at + 1], input.size() - at - 2);
    const auto datagram = input.subspan(at + 2, length);
    at += 2 + length;
    arrival += 1'000'000'000ull * flags;
    const std::uint16_t port = (flags & 1) ? 320 : 319;
    const auto reply = inbox.handle(datagram, {(flags & 2) ? stranger : receiver, port}, port, arrival);
    if (reply && (reply->size() != 54 || (flags & 2))) __builtin_trap();
  }
  // Only the receiver locks the clock.
  if (clock->locked.load() && inbox.received() == 0) __builtin_trap();
  return 0;
}
