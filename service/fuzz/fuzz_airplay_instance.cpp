// A service's full name as it arrives: the RAOP instance parse (device id and name), the
// AirPlay 2 name taken from it, and the removal of that instance.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "airplay/discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view fullname(reinterpret_cast<const char*>(data), size);
  if (const auto instance = corvane::airplay::parse_raop_instance(fullname)) {
    if (instance->id.empty() || instance->name.empty()) __builtin_trap();
    for (char c : instance->id) {
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) __builtin_trap();
    }
  }
  corvane::airplay::ResolvedService service;
  service.fullname = std::string(fullname);
  service.addresses = {boost::asio::ip::make_address("10.0.0.1")};
  service.txt = {{"deviceid", std::string(fullname.substr(0, 17))}};
  auto discovery = corvane::airplay::AirplayDiscovery::create();
  discovery->upsert(corvane::airplay::kAirplayServiceType, service);
  for (const auto& device : discovery->list()) {
    if (device.name.ends_with('.') && !device.name.empty() && device.name != device.id) __builtin_trap();
  }
  // The instance's removal takes its record with it, whatever its name.
  if (!discovery->remove_instance(corvane::airplay::kAirplayServiceType, fullname)) __builtin_trap();
  if (!discovery->list().empty()) __builtin_trap();
  return 0;
}
