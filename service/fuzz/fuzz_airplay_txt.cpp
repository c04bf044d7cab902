// An mDNS announcement as it arrives: one length byte and the full name, then the TXT
// record in its wire form (strings of one length byte and "key=value"), both stored as a
// RAOP and an AirPlay 2 announcement, then merged and classified.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "airplay/discovery.hpp"

namespace {

using corvane::airplay::AirplayDiscovery;
using corvane::airplay::ResolvedService;
using corvane::airplay::TxtProperty;

// Turns the input into a service with a fixed port and one IPv4 and one IPv6 address, so only the
// name and TXT entries vary. Empty input yields a service without either.
ResolvedService announcement(std::string_view bytes) {
  ResolvedService service;
  service.port = 7000;
  service.addresses = {boost::asio::ip::make_address("10.0.0.1"), boost::asio::ip::make_address("fe80::1")};
  if (bytes.empty()) return service;
  // The cast keeps bytes from 0x80 up from turning negative, and the length is capped at what
  // remains: a length byte of 200 in a 10-byte input gives 9.
  const std::size_t name_length = std::min<std::size_t>(static_cast<unsigned char>(bytes[0]), bytes.size() - 1);
  service.fullname = std::string(bytes.substr(1, name_length));
  bytes.remove_prefix(1 + name_length);
  while (!bytes.empty()) {
    const std::size_t length = std::min<std::size_t>(static_cast<unsigned char>(bytes[0]), bytes.size() - 1);
    const std::string_view entry = bytes.substr(1, length);
    bytes.remove_prefix(1 + length);
    const std::size_t equals = entry.find('=');
    // Without '=' the whole entry becomes the key and the value stays unset; "pw=" instead gets an
    // empty value. Only the first '=' splits.
    TxtProperty property{std::string(entry.substr(0, equals)), std::nullopt};
    if (equals != std::string_view::npos) property.value = std::string(entry.substr(equals + 1));
    service.txt.push_back(std::move(property));
  }
  return service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ResolvedService service = announcement(std::string_view(reinterpret_cast<const char*>(data), size));
  auto discovery = AirplayDiscovery::create();
  discovery->upsert(corvane::airplay::kRaopServiceType, service);
  discovery->upsert(corvane::airplay::kAirplayServiceType, service);
  for (const auto& device : discovery->list()) {
    // The service also offers fe80::1, but a listed device must carry the IPv4 address.
    if (!device.address.is_v4()) __builtin_trap();
    (void)device.protocol();
    (void)device.needs_airplay2();
    (void)device.needs_rsa();
    // Each listed device must be found again, unchanged, by its own speaker id.
    if (discovery->lookup(device.speaker_id()) != device) __builtin_trap();
  }
  for (std::uint8_t value : corvane::airplay::txt_u8_list(service, "et")) (void)value;
  (void)corvane::airplay::txt_bool(service, "pw");
  if (const auto text = service.text("features")) {
    if (const auto word = corvane::airplay::parse_feature_word(*text)) {
      // A parsed word written back as hexadecimal must parse to the same word.
      if (corvane::airplay::parse_feature_word(fmt::format("0x{:X}", *word)) != word) __builtin_trap();
    }
  }
  return 0;
}
