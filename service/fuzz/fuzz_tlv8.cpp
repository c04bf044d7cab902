// TLV8 pairing messages as a receiver sends them: decoding, the response check in both
// wordings, and re-encoding what was decoded (which must decode to the same map).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "airplay/ap2/tlv8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::ap2;
  auto map = tlv8_decode(std::span<const std::uint8_t>(data, size));
  if (!map) return 0;
  (void)check_pairing_response(*map, 2, ResponseWording::Transient);
  (void)check_pairing_response(*map, 4, ResponseWording::HomeKit);
  std::vector<TlvItem> items;
  for (const auto& [type, value] : map->items()) items.push_back({type, value});
  auto again = tlv8_decode(tlv8_encode(items));
  if (!again || again->items() != map->items()) __builtin_trap();
  return 0;
}
