#include "upnp/device_description.hpp"

#include <pugixml.hpp>

#include "base/text.hpp"
#include "upnp/xml_walk.hpp"

namespace corvane::ssdp {
namespace {

using xml::local_name;
using xml::walk_elements;

pugi::xml_node first_descendant(const pugi::xml_node& scope, std::string_view name) {
  pugi::xml_node found;
  walk_elements(scope, [&](const pugi::xml_node& node) {
    if (local_name(node) != name) return true;
    found = node;
    return false;
  });
  return found;
}

bool is_text(const pugi::xml_node& node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// The element's text when its first child is text (adjacent text and CDATA run together),
// with entities resolved and nothing trimmed.
std::optional<std::string> first_child_text(const pugi::xml_node& element) {
  pugi::xml_node child = element.first_child();
  if (!child || !is_text(child)) return std::nullopt;
  std::string text;
  for (; child && is_text(child); child = child.next_sibling()) text += child.value();
  return text;
}

std::optional<std::string> field(const pugi::xml_node& scope, std::string_view name) {
  const pugi::xml_node element = first_descendant(scope, name);
  if (!element) return std::nullopt;
  return first_child_text(element);
}

}  // namespace

Result<DeviceDescription> parse_description(std::string_view body) {
  const std::string_view trimmed = trim_unicode_start(body);
  pugi::xml_document document;
  // Comments and blank text stay in the tree: an element whose first child is a comment,
  // or whose text is blank, has to read as such. No DTD is ever expanded.
  const unsigned options = pugi::parse_default | pugi::parse_comments | pugi::parse_ws_pcdata;
  const pugi::xml_parse_result parsed =
      document.load_buffer(trimmed.data(), trimmed.size(), options, pugi::encoding_utf8);
  if (!parsed) {
    return fail("parsing device XML: {} at offset {} — first 120 chars: {}", parsed.description(), parsed.offset,
                sanitize_for_log(utf8_prefix(utf8_lossy(body.substr(0, 480)), 120), 480));
  }

  const pugi::xml_node root = document.document_element();
  pugi::xml_node device = local_name(root) == "device" ? root : first_descendant(root, "device");
  if (!device) return fail("no <device> element");

  DeviceDescription out;
  out.friendly_name = field(device, "friendlyName").value_or("Unknown");
  out.udn = field(device, "UDN");

  std::optional<std::string> av_control, rendering_control, rendering_event;
  // Every <service> of the device, embedded devices included, in document order; a later
  // service of a kind replaces both URLs of that kind.
  walk_elements(device, [&](const pugi::xml_node& service) {
    if (local_name(service) != "service") return true;
    const std::string type = field(service, "serviceType").value_or("");
    auto control = field(service, "controlURL");
    auto event = field(service, "eventSubURL");
    if (type.find(":AVTransport:") != std::string::npos) {
      av_control = std::move(control);
      out.av_transport_event_url = std::move(event);
    } else if (type.find(":RenderingControl:") != std::string::npos) {
      rendering_control = std::move(control);
      rendering_event = std::move(event);
    } else if (type.find(":ZoneGroupTopology:") != std::string::npos) {
      out.zone_group_topology_url = std::move(control);
    } else if (type.find(":GroupRenderingControl:") != std::string::npos) {
      out.group_rendering_control_url = std::move(control);
      out.group_rendering_control_event_url = std::move(event);
    }
    return true;
  });

  const std::string name = sanitize_for_log(out.friendly_name);
  if (!av_control) return fail("AVTransport controlURL missing in {}", name);
  if (!rendering_control) return fail("RenderingControl controlURL missing in {}", name);
  if (!rendering_event) return fail("RenderingControl eventSubURL missing in {}", name);
  out.av_transport_control_url = std::move(*av_control);
  out.rendering_control_url = std::move(*rendering_control);
  out.rendering_control_event_url = std::move(*rendering_event);
  return out;
}

}  // namespace corvane::ssdp
