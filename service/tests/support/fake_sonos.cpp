/*
 * Plays Sonos players on top of the scripted HTTP peer: each player hands its server a responder
 * that routes a request by its request line and SOAPAction to a description, a subscription grant
 * or a SOAP answer. The household joins four such players through one shared topology text, filled
 * in once their ports are known. Subscriptions, failures and counters are touched by both the
 * server's thread and the test's, so the mutex guards them. For events the direction turns round:
 * a test takes the stored callback and SID and sends a NOTIFY to it.
 */
#include "support/fake_sonos.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/http_client.hpp"
#include "upnp/upnp.hpp"
#include "upnp/upnp_http.hpp"

namespace corvane::testing {
namespace {

// The leading line break makes the name match only at the start of a header line, in exactly this
// case. A missing header gives an empty string.
std::string header_of(const std::string& request, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const auto at = request.find(key);
  if (at == std::string::npos) return "";
  const auto from = at + key.size();
  return request.substr(from, request.find("\r\n", from) - from);
}

// The inner text goes in as it stands, so markup meant as plain text must be escaped by the
// caller.
std::string soap_answer(const std::string& action, const std::string& inner) {
  return http_ok(fmt::format("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                             "<s:Body><u:{0}Response xmlns:u=\"urn:schemas-upnp-org:service:x:1\">{1}</u:{0}Response>"
                             "</s:Body></s:Envelope>",
                             action, inner));
}

// The path is the prefix of both URLs: "/ZoneGroupTopology" gives "/ZoneGroupTopology/Control" and
// "/ZoneGroupTopology/Event".
std::string service(const std::string& kind, const std::string& path) {
  return fmt::format("<service><serviceType>urn:schemas-upnp-org:service:{0}:1</serviceType>"
                     "<serviceId>urn:upnp-org:serviceId:{0}</serviceId><controlURL>{1}/Control</controlURL>"
                     "<eventSubURL>{1}/Event</eventSubURL></service>",
                     kind, path);
}

}  // namespace

// The server is the last member, so the fields that answer() reads exist before its thread starts,
// and the thread is joined before they are destroyed. Keep that order.
FakeSonosPlayer::FakeSonosPlayer(std::string ip, std::string uuid, std::string zone_name,
                                 std::shared_ptr<const std::string> topology)
    : uuid_(std::move(uuid)),
      zone_name_(std::move(zone_name)),
      topology_(std::move(topology)),
      server_([this](const std::string& request) { return answer(request); }, ip) {}

std::string FakeSonosPlayer::location() const { return server_.url("/xml/device_description.xml"); }

std::vector<std::string> FakeSonosPlayer::actions() const {
  std::vector<std::string> out;
  for (const auto& request : server_.requests()) {
    // Cuts the request down to method and path, the form in which GENA requests are listed. GET
    // requests are left out.
    const std::string line = request.substr(0, request.find(" HTTP/1.1"));
    if (line.starts_with("POST ")) {
      const std::string soap = header_of(request, "SOAPAction");
      // Takes what lies between the '#' and the closing quote: in "urn:x#Play" with its quotes, 12
      // characters with '#' at 6, that is 4 characters from 7, "Play".
      out.push_back(soap.substr(soap.find('#') + 1, soap.size() - soap.find('#') - 2));
    } else if (!line.starts_with("GET ")) {
      out.push_back(line);
    }
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> FakeSonosPlayer::last_subscription() const {
  std::lock_guard lock(mutex_);
  return subscription_;
}

void FakeSonosPlayer::fail(const std::string& action) {
  std::lock_guard lock(mutex_);
  failing_.push_back(action);
}

FakeReply FakeSonosPlayer::answer(const std::string& request) {
  const std::string soap = header_of(request, "SOAPAction");
  // Without a SOAPAction the search finds nothing, the start wraps round to 0 and the action is
  // empty.
  const std::string action =
      request.starts_with("SUBSCRIBE ") ? "SUBSCRIBE" : soap.substr(soap.find('#') + 1, soap.size() - soap.find('#') - 2);
  {
    // The lock ends with this block because branches below take the same mutex again, which would
    // deadlock if it were still held.
    std::lock_guard lock(mutex_);
    // Checked before any routing, so a failing "SUBSCRIBE" refuses renewals as well as new
    // subscriptions, and a failing volume read does not advance the counter.
    if (std::ranges::find(failing_, action) != failing_.end()) {
      return FakeReply{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"};
    }
  }
  if (request.starts_with("GET /xml/device_description.xml ")) {
    // As Sonos players describe themselves: the media renderer is an embedded device.
    return FakeReply{http_ok(fmt::format(
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
        "<deviceType>urn:schemas-upnp-org:device:ZonePlayer:1</deviceType>"
        "<friendlyName>{0} - Sonos One</friendlyName><UDN>uuid:{1}</UDN><roomName>{2}</roomName><serviceList>{3}"
        "</serviceList><deviceList><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
        "<friendlyName>{2} - Sonos One Media Renderer</friendlyName><UDN>uuid:{1}_MR</UDN><serviceList>{4}{5}{6}"
        "</serviceList></device></deviceList></device></root>",
        ip(), uuid_, zone_name_, service("ZoneGroupTopology", "/ZoneGroupTopology"),
        service("RenderingControl", "/MediaRenderer/RenderingControl"),
        service("GroupRenderingControl", "/MediaRenderer/GroupRenderingControl"),
        service("AVTransport", "/MediaRenderer/AVTransport")))};
  }
  // A SUBSCRIBE without a SID asks for a new subscription; one with a SID is a renewal, which gets
  // a plain 200 below and leaves the stored subscription alone.
  if (request.starts_with("SUBSCRIBE ") && header_of(request, "SID").empty()) {
    std::lock_guard lock(mutex_);
    // The counter keeps SIDs distinct: the first grant of RINCON_C0001 is
    // "uuid:RINCON_C0001_sub_1".
    const std::string sid = fmt::format("uuid:{}_sub_{}", uuid_, ++grants_);
    std::string callback = header_of(request, "CALLBACK");
    // Strips the angle brackets around the callback URL and replaces the pair of an earlier grant.
    subscription_.emplace(callback.substr(1, callback.size() - 2), sid);
    return FakeReply{fmt::format("HTTP/1.1 200 OK\r\nSID: {}\r\nTIMEOUT: Second-1800\r\nContent-Length: 0\r\n\r\n", sid)};
  }
  if (request.starts_with("SUBSCRIBE ") || request.starts_with("UNSUBSCRIBE ")) {
    return FakeReply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
  }
  if (action == "GetZoneGroupState") {
    // The topology is itself XML but travels as the text of an element, hence the escaping.
    return FakeReply{soap_answer(action, "<ZoneGroupState>" + upnp::xml_escape(*topology_) + "</ZoneGroupState>")};
  }
  if (action == "GetGroupVolume" || action == "GetVolume") {
    // Both actions share one counter, so GetVolume followed by GetGroupVolume gives 20, then 21.
    std::lock_guard lock(mutex_);
    return FakeReply{soap_answer(action, fmt::format("<CurrentVolume>{}</CurrentVolume>", 20 + volume_reads_++))};
  }
  // Other actions succeed with an empty response element.
  return FakeReply{soap_answer(action, "")};
}

// The players are built while the topology is still empty, because its locations hold ports that
// exist only once each server listens. They share the string by pointer and so see the text
// assigned here. The topology must stay declared before the players, which copy its pointer.
FakeSonosHousehold::FakeSonosHousehold()
    : coordinator("127.0.0.11", "RINCON_C0001", "Living Room", topology),
      member("127.0.0.12", "RINCON_M0002", "Kitchen", topology),
      satellite("127.0.0.13", "RINCON_S0003", "Living Room", topology),
      bridge("127.0.0.14", "RINCON_B0004", "BOOST", topology) {
  *topology = fmt::format(
      "<ZoneGroupState><ZoneGroups>"
      "<ZoneGroup Coordinator=\"{0}\" ID=\"{0}:12\">"
      "<ZoneGroupMember UUID=\"{0}\" Location=\"{1}\" ZoneName=\"Living Room\" Invisible=\"0\">"
      "<Satellite UUID=\"{2}\" Location=\"{3}\" ZoneName=\"Living Room\" HTSatChanMapSet=\"{2}:LR\"/>"
      "</ZoneGroupMember>"
      "<ZoneGroupMember UUID=\"{4}\" Location=\"{5}\" ZoneName=\"Kitchen\"/>"
      "</ZoneGroup>"
      "<ZoneGroup Coordinator=\"{6}\" ID=\"{6}:3\">"
      "<ZoneGroupMember UUID=\"{6}\" Location=\"{7}\" ZoneName=\"BOOST\" IsZoneBridge=\"1\"/>"
      "</ZoneGroup>"
      "</ZoneGroups><VanishedDevices/></ZoneGroupState>",
      coordinator.uuid(), coordinator.location(), satellite.uuid(), satellite.location(), member.uuid(),
      member.location(), bridge.uuid(), bridge.location());
}

int send_notify(const std::string& callback_url, const std::string& sid, const std::string& body) {
  // An unparsable callback gives 0 without sending anything.
  auto url = upnp_http::parse_url(callback_url);
  if (!url) return 0;
  const std::string request = fmt::format(
      "NOTIFY {} HTTP/1.1\r\nHost: {}\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nNT: upnp:event\r\n"
      "NTS: upnp:propchange\r\nSID: {}\r\nSEQ: 0\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      url->request_target(), url->host_port(), sid, body.size(), body);
  // Only the port is passed on to the connection; the URL's host appears just in the Host header.
  return test::round_trip(url->port, request).status;
}

// Puts the volume beside a second property that marks it as changeable.
std::string group_volume_event(unsigned volume) {
  return fmt::format("<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><GroupVolume>{}"
                     "</GroupVolume></e:property><e:property><GroupVolumeChangeable>1</GroupVolumeChangeable>"
                     "</e:property></e:propertyset>",
                     volume);
}

}  // namespace corvane::testing
