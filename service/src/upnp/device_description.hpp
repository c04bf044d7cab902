// The reader of a UPnP device description: the renderer's name, UDN and service URLs,
// picked out by local element names (namespaces and prefixes ignored).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane::ssdp {

// What a description says, with the service URLs as written (not yet made absolute).
struct DeviceDescription {
  std::string friendly_name;  // "Unknown" when missing, empty or not text
  std::optional<std::string> udn;
  std::string av_transport_control_url;
  std::string rendering_control_url;
  std::string rendering_control_event_url;
  std::optional<std::string> av_transport_event_url;
  std::optional<std::string> zone_group_topology_url;
  std::optional<std::string> group_rendering_control_url;
  std::optional<std::string> group_rendering_control_event_url;
};

// Reads a description body (after any byte-order mark). Fails with
// "parsing device XML: … — first 120 chars: …", "no <device> element", or
// "{AVTransport controlURL|RenderingControl controlURL|RenderingControl eventSubURL}
// missing in {friendly name}".
Result<DeviceDescription> parse_description(std::string_view body);

}  // namespace corvane::ssdp
