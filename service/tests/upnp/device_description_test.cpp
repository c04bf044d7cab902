/*
 * Feeds hand-written UPnP device descriptions to parse_description and compares the outcome with
 * the expected fields or the expected error text. Small builders assemble a body from service
 * entries and device content, and two wrappers unpack the result, so a test reads as input against
 * outcome. The tests cover complete renderers, names and UDNs, embedded devices and repeated
 * services, prefixes and unusual roots, and bodies that must be refused. All input is text in
 * memory, and the shared strings are constants, so the tests don't depend on their order.
 */
#include "upnp/device_description.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace corvane::ssdp {
namespace {

// The arguments go into the XML unescaped, so they must not hold markup characters. The type
// carries its version, as in "AVTransport:1".
std::string service(const std::string& type, const std::string& control, const std::string& event) {
  return fmt::format("<service><serviceType>urn:schemas-upnp-org:service:{}</serviceType><serviceId>x</serviceId>"
                     "<controlURL>{}</controlURL><eventSubURL>{}</eventSubURL></service>",
                     type, control, event);
}

// Together these two give the parser every URL it insists on. Tests of other rules therefore add
// both, and the failure cases leave one out or cut it short.
const std::string kAvt = service("AVTransport:1", "/avt/ctl", "/avt/evt");
const std::string kRc = service("RenderingControl:1", "/rc/ctl", "/rc/evt");

// The default namespace on the root also covers unprefixed elements in device_inner. That text is
// inserted as it is, so a case can pass in a control character.
std::string description(const std::string& device_inner) {
  return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
         "</specVersion><device>" +
         device_inner + "</device></root>";
}

// An ASSERT can't be used in a function that returns a value. After a failed parse the caller gets
// an empty description, so its own checks run on without reading a missing result.
DeviceDescription parse_ok(const std::string& body) {
  auto parsed = parse_description(body);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().chain());
  return parsed ? *parsed : DeviceDescription{};
}

// An unexpected success yields "", which also differs from each error text the callers expect.
std::string parse_error(const std::string& body) {
  auto parsed = parse_description(body);
  EXPECT_FALSE(parsed);
  return parsed ? "" : parsed.error().chain();
}

TEST(DeviceDescription, PlainRenderer) {
  const auto d = parse_ok(description("<friendlyName>Kitchen</friendlyName><UDN>uuid:abc</UDN><serviceList>" + kAvt +
                                      kRc + "</serviceList>"));
  EXPECT_EQ(d.friendly_name, "Kitchen");
  EXPECT_EQ(d.udn, "uuid:abc");
  EXPECT_EQ(d.av_transport_control_url, "/avt/ctl");
  EXPECT_EQ(d.av_transport_event_url, "/avt/evt");
  EXPECT_EQ(d.rendering_control_url, "/rc/ctl");
  EXPECT_EQ(d.rendering_control_event_url, "/rc/evt");
  // One check for three optionals: if even one of them were set, the condition would be true and
  // the check would fail.
  EXPECT_FALSE(d.zone_group_topology_url || d.group_rendering_control_url || d.group_rendering_control_event_url);
}

TEST(DeviceDescription, FriendlyNameAndUdnRules) {
  // Without these services the parse would end in an error, and the name and UDN could not be
  // examined.
  const std::string services = "<serviceList>" + kAvt + kRc + "</serviceList>";
  // An absent or empty name becomes "Unknown", but one made of blanks counts as a name. An empty
  // UDN is stored as no value, not as an empty string. Of repeated elements the first wins, the
  // opposite of the rule for services.
  const struct {
    std::string inner;
    std::string name;
    std::optional<std::string> udn;
  } cases[] = {
      {"<friendlyName>  Living Room  </friendlyName>", "  Living Room  ", std::nullopt},  // blanks kept
      {"<friendlyName></friendlyName><UDN></UDN>", "Unknown", std::nullopt},
      {"<friendlyName><!-- c -->Den</friendlyName>", "Unknown", std::nullopt},             // comment first
      {"<friendlyName>   </friendlyName>", "   ", std::nullopt},
      {"", "Unknown", std::nullopt},
      {"<friendlyName>R&amp;B &#x263A;</friendlyName>", "R&B \xE2\x98\xBA", std::nullopt},  // entities resolved
      {"<friendlyName><![CDATA[<Den>]]></friendlyName>", "<Den>", std::nullopt},
      {"<friendlyName>First</friendlyName><friendlyName>Second</friendlyName><UDN>uuid:1</UDN><UDN>uuid:2</UDN>",
       "First", "uuid:1"},
      {"<dev:friendlyName xmlns:dev=\"x\">Prefixed</dev:friendlyName>", "Prefixed", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto d = parse_ok(description(c.inner + services));
    EXPECT_EQ(d.friendly_name, c.name) << c.inner;
    EXPECT_EQ(d.udn, c.udn) << c.inner;
  }
}

TEST(DeviceDescription, ServicesOfEmbeddedDevicesAndTheLastOfAKindWin) {
  // A Sonos-like layout: topology in the root device, the media services in an embedded one.
  const auto sonos = parse_ok(description(
      "<friendlyName>Office - Sonos</friendlyName><UDN>uuid:RINCON_1</UDN><serviceList>" +
      service("ZoneGroupTopology:1", "/ZoneGroupTopology/Control", "/ZoneGroupTopology/Event") +
      "</serviceList><deviceList><device><friendlyName>Office - MediaRenderer</friendlyName><serviceList>" +
      service("RenderingControl:1", "/MediaRenderer/RenderingControl/Control",
              "/MediaRenderer/RenderingControl/Event") +
      service("GroupRenderingControl:1", "/MediaRenderer/GroupRenderingControl/Control",
              "/MediaRenderer/GroupRenderingControl/Event") +
      service("AVTransport:1", "/MediaRenderer/AVTransport/Control", "/MediaRenderer/AVTransport/Event") +
      "</serviceList></device></deviceList>"));
  // The embedded device has a friendlyName too, yet the root device's name stays, although
  // services are collected from both.
  EXPECT_EQ(sonos.friendly_name, "Office - Sonos");
  EXPECT_EQ(sonos.zone_group_topology_url, "/ZoneGroupTopology/Control");
  // GroupRenderingControl does not count as RenderingControl.
  EXPECT_EQ(sonos.rendering_control_url, "/MediaRenderer/RenderingControl/Control");
  EXPECT_EQ(sonos.group_rendering_control_url, "/MediaRenderer/GroupRenderingControl/Control");
  EXPECT_EQ(sonos.group_rendering_control_event_url, "/MediaRenderer/GroupRenderingControl/Event");
  EXPECT_EQ(sonos.av_transport_control_url, "/MediaRenderer/AVTransport/Control");

  // The version is no part of the match: AVTransport:2 replaces what AVTransport:1 had set. The
  // parse still succeeds without an AVTransport event URL; only RenderingControl must have one.
  const auto twice = parse_ok(description("<serviceList>" + kAvt + kRc +
                                          "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:2"
                                          "</serviceType><controlURL>/avt2</controlURL></service></serviceList>"));
  EXPECT_EQ(twice.av_transport_control_url, "/avt2");
  EXPECT_FALSE(twice.av_transport_event_url);  // overwritten by the later service, absent there
}

TEST(DeviceDescription, BlankStartPrefixesAndOddRoots) {
  const std::string services = "<serviceList>" + kAvt + kRc + "</serviceList>";
  // XML allows its declaration only at the very start of a document, so the line break, blank and
  // tab have to be skipped before the body is parsed.
  EXPECT_EQ(parse_ok("\r\n \t" + description("<friendlyName>A</friendlyName>" + services)).friendly_name, "A");
  // Elements are matched by local name. The service entries carry no prefix here and so stand
  // outside the namespace of their d: parents, and they are still found.
  EXPECT_EQ(parse_ok("<d:root xmlns:d=\"urn:schemas-upnp-org:device-1-0\"><d:device><d:friendlyName>B</d:friendlyName>"
                     "<d:serviceList>" + kAvt + kRc + "</d:serviceList></d:device></d:root>")
                .friendly_name,
            "B");
  // The root itself may be the device.
  EXPECT_EQ(parse_ok("<device><friendlyName>C</friendlyName>" + services + "</device>").friendly_name, "C");
}

TEST(DeviceDescription, Failures) {
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {description("<friendlyName>Den</friendlyName><serviceList>" + kRc + "</serviceList>"),
       "AVTransport controlURL missing in Den"},
      {description("<serviceList>" + kAvt + "</serviceList>"), "RenderingControl controlURL missing in Unknown"},
      {description("<friendlyName>Den</friendlyName><serviceList>" + kAvt +
                   "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
                   "<controlURL>/rc</controlURL></service></serviceList>"),
       "RenderingControl eventSubURL missing in Den"},
      {description("<friendlyName>Den</friendlyName><serviceList>" +
                   service("GroupRenderingControl:1", "/g", "/g") + kAvt + "</serviceList>"),
       "RenderingControl controlURL missing in Den"},
      {"<root><other/></root>", "no <device> element"},
      {"<html><body>404 Not Found</body></html>", "no <device> element"},
      {description("<friendlyName>Bad\x01Name</friendlyName>"), "AVTransport controlURL missing in Bad\\u{1}Name"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.body), c.error);

  // The excerpt is cut at 120 characters. The markup takes 21 of them (6 + 8 + 7), which leaves 99
  // of the 200 x's; the two ends_with checks pin exactly that number.
  const std::string broken = parse_error("<root><device></root>" + std::string(200, 'x'));
  EXPECT_TRUE(broken.starts_with("parsing device XML: ")) << broken;
  EXPECT_NE(broken.find(" — first 120 chars: <root><device></root>xxx"), std::string::npos) << broken;
  EXPECT_TRUE(broken.ends_with(std::string(99, 'x'))) << broken;
  EXPECT_FALSE(broken.ends_with(std::string(100, 'x'))) << broken;
  // An empty body fails as XML and does not get as far as the "no <device> element" error.
  EXPECT_TRUE(parse_error("").starts_with("parsing device XML: "));
}

}  // namespace
}  // namespace corvane::ssdp
