// A device description body as a renderer serves it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "upnp/device_description.hpp"
#include "upnp/ssdp_wire.hpp"

// Parses the input as a device description and, on success, resolves its control and event URLs
// against a base without and with a trailing slash. Results are discarded; only a crash counts as
// a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto description = corvane::ssdp::parse_description(body);
  if (description) {
    (void)corvane::ssdp::resolve_url("http://192.168.1.20:1400", description->av_transport_control_url);
    (void)corvane::ssdp::resolve_url("http://192.168.1.20:1400/", description->rendering_control_event_url);
  }
  return 0;
}
