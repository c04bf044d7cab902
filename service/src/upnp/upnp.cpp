/*
 * Sends commands and queries to a renderer over SOAP and builds the metadata that describes the
 * stream. A command passes its arguments to call, which wraps them with envelope and gives them to
 * soap_call; that posts the text and lets read_response turn the answer into a body or an error.
 * action is the same path with the body thrown away. Argument values enter the envelope as they
 * are, so each command must escape free text before passing it on. Nothing is kept between calls.
 */
#include "upnp/upnp.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "upnp/gena.hpp"
#include "upnp/ssdp_wire.hpp"
#include "upnp/upnp_http.hpp"

namespace corvane::upnp {
namespace {

const log::Target kLog{"corvane::upnp"};

using Arguments = std::vector<std::pair<std::string_view, std::string>>;

// The header value joins service type and action with "#", and the same two strings form the
// envelope, so header and body cannot disagree. Without a cap, soap_call applies its default.
Result<std::string> call(std::string_view url, std::string_view service_type, std::string_view action,
                         const Arguments& arguments, std::optional<std::size_t> cap = std::nullopt) {
  const std::string soap_action = fmt::format("{}#{}", service_type, action);
  return soap_call(url, soap_action, envelope(service_type, action, arguments), cap);
}

// Success means that read_response accepted the status; what the renderer wrote in the body is not
// looked at.
Result<void> action(std::string_view url, std::string_view service_type, std::string_view name,
                    const Arguments& arguments) {
  auto body = call(url, service_type, name, arguments);
  if (!body) return std::unexpected(std::move(body.error()));
  return {};
}

// Levels above 100 are cut to 100, so 150 is sent as "100". The type is unsigned, so no lower
// bound is needed.
std::string decimal_level(std::uint32_t level) { return std::to_string(std::min<std::uint32_t>(level, 100)); }

}  // namespace

// Arguments are written in the order given, which matters because UPnP expects them in the order
// the service declares. Names and values are inserted unescaped.
std::string envelope(std::string_view service_type, std::string_view action, const Arguments& arguments) {
  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
      "<s:Body>\n"
      "<u:{} xmlns:u=\"{}\">\n",
      action, service_type);
  for (const auto& [name, value] : arguments) out += fmt::format("<{0}>{1}</{0}>\n", name, value);
  out += fmt::format("</u:{}>\n</s:Body>\n</s:Envelope>", action);
  return out;
}

// content_length must be the byte count of the envelope, or the renderer would cut the body short
// or wait for more. The action is sent in double quotes, as SOAP 1.1 wants it.
std::string request_head(std::string_view target, std::string_view host_port, std::string_view soap_action,
                         std::size_t content_length) {
  return upnp_http::request_head(fmt::format("POST {} HTTP/1.1", target),
                                 {{"Host", std::string(host_port)},
                                  {"Content-Type", "text/xml; charset=\"utf-8\""},
                                  {"Content-Length", std::to_string(content_length)},
                                  {"SOAPAction", fmt::format("\"{}\"", soap_action)},
                                  {"Connection", "close"},
                                  {"User-Agent", std::string(upnp_http::kUserAgent)}});
}

Result<std::string> read_response(std::string_view soap_action, std::string_view bytes) {
  const upnp_http::Response response{std::string(bytes)};
  std::string_view body;
  // The body is a view into bytes and stays empty when the blank line is absent. With an accepted
  // status the result is then an empty string, not an error.
  if (const std::size_t at = bytes.find("\r\n\r\n"); at != std::string_view::npos) body = bytes.substr(at + 4);
  kLog.debug("SOAP {} -> {}", soap_action, sanitize_for_log(response.status_line, 200));
  if (auto ok = upnp_http::expect_ok(response, fmt::format("SOAP {}", soap_action)); !ok) {
    // A SOAP fault names the renderer's reason (UPnP error code and description), which is
    // what the user needs to see (rygel's 714 for a media type it does not take).
    const std::string fault = utf8_lossy(upnp_http::decode_body(body));
    // Without an errorCode the body is no usable fault, and the plain status error is returned
    // instead.
    if (auto code = gena::extract_tag(fault, "errorCode")) {
      const auto description = gena::extract_tag(fault, "errorDescription");
      // A blank description is left out: code 714 with only spaces as its description gives "UPnP
      // error 714", without a dangling colon.
      const std::string reason = description && !trim_unicode(*description).empty()
                                     ? fmt::format("UPnP error {}: {}", trim_unicode(*code), trim_unicode(*description))
                                     : fmt::format("UPnP error {}", trim_unicode(*code));
      // The reason is text from the renderer, so it is cleaned for the log and limited before it
      // joins the message.
      return fail("{} ({})", ok.error().message(), sanitize_for_log(reason, 200));
    }
    return std::unexpected(std::move(ok.error()));
  }
  return utf8_lossy(upnp_http::decode_body(body));
}

Result<std::string> soap_call(std::string_view control_url, std::string_view soap_action, std::string_view envelope,
                              std::optional<std::size_t> cap) {
  auto url = with_context(upnp_http::parse_url(control_url), "parsing control URL");
  if (!url) return std::unexpected(std::move(url.error()));
  if (url->host.empty()) return fail("missing host");
  upnp_http::Limits limits;
  limits.max_response = cap.value_or(upnp_http::kMaxResponseBytes);
  // Names the action in the message for an answer that exceeds max_response, which would otherwise
  // not tell which call it belonged to.
  limits.over_cap_prefix = fmt::format("SOAP {} ", soap_action);
  const std::string head = request_head(url->request_target(), url->host_port(), soap_action, envelope.size());
  auto response = upnp_http::request(*url, head, envelope, limits);
  if (!response) return std::unexpected(std::move(response.error()));
  return read_response(soap_action, response->raw);
}

Result<void> stop(std::string_view url) { return action(url, kAvTransport, "Stop", {{"InstanceID", "0"}}); }

// InstanceID 0 is the default instance, used by each command here. Speed 1 is normal playback.
Result<void> play(std::string_view url) {
  return action(url, kAvTransport, "Play", {{"InstanceID", "0"}, {"Speed", "1"}});
}

// The metadata is an XML document of its own, sent as the text of one element, so it is escaped as
// a whole. A title from didl_metadata is thus escaped twice: "&" becomes "&amp;" there and
// "&amp;amp;" here. The renderer undoes one layer when it reads the argument and the other when it
// parses the metadata.
Result<void> set_av_transport_uri(std::string_view url, std::string_view uri, std::string_view metadata) {
  return action(url, kAvTransport, "SetAVTransportURI",
                {{"InstanceID", "0"}, {"CurrentURI", xml_escape(uri)}, {"CurrentURIMetaData", xml_escape(metadata)}});
}

Result<void> set_volume(std::string_view url, std::uint32_t level) {
  return action(url, kRenderingControl, "SetVolume",
                {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredVolume", decimal_level(level)}});
}

Result<void> set_mute(std::string_view url, bool muted) {
  return action(url, kRenderingControl, "SetMute",
                {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredMute", muted ? "1" : "0"}});
}

// Unlike SetVolume, the group action takes no Channel argument. The level is limited in the same
// way.
Result<void> set_group_volume(std::string_view url, std::uint32_t level) {
  return action(url, kGroupRenderingControl, "SetGroupVolume",
                {{"InstanceID", "0"}, {"DesiredVolume", decimal_level(level)}});
}

Result<void> set_group_mute(std::string_view url, bool muted) {
  return action(url, kGroupRenderingControl, "SetGroupMute", {{"InstanceID", "0"}, {"DesiredMute", muted ? "1" : "0"}});
}

// The state is itself an XML document, carried as escaped text within the answer. Unescaping it
// yields a document that an XML parser can read.
Result<std::string> get_zone_group_state(std::string_view url) {
  auto body = call(url, kZoneGroupTopology, "GetZoneGroupState", {}, upnp_http::kMaxResponseBytes);
  if (!body) return std::unexpected(std::move(body.error()));
  auto state = gena::extract_tag(*body, "ZoneGroupState");
  if (!state) return fail("ZoneGroupState missing in response");
  return gena::xml_unescape(*state);
}

// Both conditions are needed. A group leader without a group control URL is handled as a single
// speaker, and read_volume may dereference that URL only because this test has passed.
bool is_grouped(const Renderer& renderer) {
  return !renderer.group_member_names.empty() && renderer.group_rendering_control_url.has_value();
}

Result<std::uint32_t> read_volume(const Renderer& renderer) {
  auto body = is_grouped(renderer)
                  ? call(*renderer.group_rendering_control_url, kGroupRenderingControl, "GetGroupVolume",
                         {{"InstanceID", "0"}})
                  : call(renderer.rendering_control_url, kRenderingControl, "GetVolume",
                         {{"InstanceID", "0"}, {"Channel", "Master"}});
  if (!body) return std::unexpected(std::move(body.error()));
  // Both actions answer with CurrentVolume, so one extraction serves the grouped and the single
  // case.
  auto level = extract_u32(*body, "CurrentVolume");
  if (!level) return fail("CurrentVolume missing in response");
  return *level;
}

// Works on its own copy of the renderer and its own share of volume_sync, so it does not depend on
// how long the caller keeps either. When the query fails, the known speaker level stays as it was.
void get_volume(Renderer renderer, std::shared_ptr<VolumeSync> volume_sync) {
  if (auto level = read_volume(renderer)) volume_sync->set_speaker_level(*level);
}

// The title fills three fields and is escaped once for all of them. The stream URL needs escaping
// too, since an "&" in its query would break the XML.
std::string didl_metadata(std::string_view stream_url, std::string_view title_text) {
  const std::string title = xml_escape(title_text);
  return fmt::format(
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">\n"
      "<item id=\"1\" parentID=\"0\" restricted=\"0\">\n"
      "<dc:title>{0}</dc:title>\n"
      "<dc:creator>{0}</dc:creator>\n"
      "<upnp:artist>{0}</upnp:artist>\n"
      "<upnp:album>Live audio from this PC</upnp:album>\n"
      "<upnp:class>object.item.audioItem.musicTrack</upnp:class>\n"
      "<res protocolInfo=\"http-get:*:audio/wav:DLNA.ORG_PN=WAV;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
      "DLNA.ORG_FLAGS=03700000000000000000000000000000\">{1}</res>\n"
      "</item>\n"
      "</DIDL-Lite>",
      title, xml_escape(stream_url));
}

std::string xml_escape(std::string_view text) { return escape_markup(text, "&apos;"); }

// A missing tag gives nothing, and so does text that is not accepted as a number, so read_volume
// reports both as missing. Invalid bytes are replaced before trimming, because trim_unicode looks
// at whole characters.
std::optional<std::uint32_t> extract_u32(std::string_view text, std::string_view tag) {
  const auto inner = gena::extract_tag(text, tag);
  if (!inner) return std::nullopt;
  const std::string valid = utf8_lossy(*inner);
  return parse_plus_decimal<std::uint32_t>(trim_unicode(valid));
}

}  // namespace corvane::upnp
