// The upnp/ folder: SSDP search (ssdp, ssdp_wire), device descriptions (device_description),
// the renderer list (renderer), SOAP actions (this file), the speaker HTTP clients (upnp_http),
// GENA eventing (gena, gena_notify), Sonos zone groups (sonos, sonos_zone_groups), the XML
// readers they share (xml_walk) and a streaming session with one renderer (upnp_session).
//
// The UPnP control point for actions: one SOAP 1.1 POST per action over HTTP/1.1, the
// fixed envelopes of the actions the program invokes, the DIDL-Lite item of the live
// stream, and small readers of single values in answers. Success is judged by the status
// line alone (it must contain " 200 "); a SOAP fault body is never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "upnp/renderer.hpp"
#include "volume/volume_sync.hpp"

namespace corvane::upnp {

inline constexpr std::string_view kAvTransport = "urn:schemas-upnp-org:service:AVTransport:1";
inline constexpr std::string_view kRenderingControl = "urn:schemas-upnp-org:service:RenderingControl:1";
inline constexpr std::string_view kGroupRenderingControl = "urn:schemas-upnp-org:service:GroupRenderingControl:1";
inline constexpr std::string_view kZoneGroupTopology = "urn:schemas-upnp-org:service:ZoneGroupTopology:1";

// The request body of one action: arguments in order, values already escaped.
std::string envelope(std::string_view service_type, std::string_view action,
                     const std::vector<std::pair<std::string_view, std::string>>& arguments);

// The request head of a SOAP POST of `content_length` envelope bytes.
std::string request_head(std::string_view target, std::string_view host_port, std::string_view soap_action,
                         std::size_t content_length);

// Judges a whole response: the body (de-chunked, as UTF-8) when the status line contains
// " 200 ", else "SOAP {action} failed: {status line}".
Result<std::string> read_response(std::string_view soap_action, std::string_view response);

// POSTs `envelope` to `control_url` with `soap_action` ("{service type}#{action}") and
// returns the answer's body. Every answer is capped (at `cap`, else 1 MiB).
Result<std::string> soap_call(std::string_view control_url, std::string_view soap_action, std::string_view envelope,
                              std::optional<std::size_t> cap = std::nullopt);

Result<void> stop(std::string_view av_transport_control_url);
Result<void> play(std::string_view av_transport_control_url);
// Escapes the URI and the metadata once more and sends them as CurrentURI and
// CurrentURIMetaData.
Result<void> set_av_transport_uri(std::string_view control_url, std::string_view uri, std::string_view metadata);
// Levels above 100 are sent as 100.
Result<void> set_volume(std::string_view rendering_control_url, std::uint32_t level);
Result<void> set_mute(std::string_view rendering_control_url, bool muted);
Result<void> set_group_volume(std::string_view group_rendering_control_url, std::uint32_t level);
Result<void> set_group_mute(std::string_view group_rendering_control_url, bool muted);
// The zone-group document of a Sonos player, unescaped.
Result<std::string> get_zone_group_state(std::string_view zone_group_topology_url);

// Whether a renderer is driven through GroupRenderingControl: it has other group members
// and that service.
bool is_grouped(const Renderer& renderer);

// The renderer's CurrentVolume: GetGroupVolume for a grouped renderer, else GetVolume.
Result<std::uint32_t> read_volume(const Renderer& renderer);

// The body of the one-shot thread that learns a new session's speaker level: reads the
// volume and records it in the controller's volume sync. Any failure ends it quietly.
void get_volume(Renderer renderer, std::shared_ptr<VolumeSync> volume_sync);

// The DIDL-Lite item that describes the live stream at `stream_url`.
std::string didl_metadata(std::string_view stream_url, std::string_view title);

// & < > " ' as entities; everything else unchanged.
std::string xml_escape(std::string_view text);

// The decimal number between "<tag>" and "</tag>" (white space trimmed, one "+" allowed).
std::optional<std::uint32_t> extract_u32(std::string_view text, std::string_view tag);

}  // namespace corvane::upnp
