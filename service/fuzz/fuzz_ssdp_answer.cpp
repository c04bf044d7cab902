// An SSDP answer as it arrives from the network: the LOCATION it names and whether the
// collector follows it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "upnp/ssdp_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  static const auto source = boost::asio::ip::make_address("192.168.1.20");
  corvane::ssdp::LocationCollector collector;
  const auto offer = collector.offer(datagram, source);
  if (offer.outcome == corvane::ssdp::LocationCollector::Outcome::Added && collector.locations().size() != 1) {
    __builtin_trap();
  }
  collector.offer(datagram, source);  // the same answer again is a repeat
  return 0;
}
