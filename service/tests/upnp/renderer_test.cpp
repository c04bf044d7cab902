/*
 * Exercises the renderer list and the naming, identity and address accessors of a single renderer,
 * using hand-built values and no network. Each list case fills a list through replace() and then
 * reads it back through snapshot(), find() or lookup(). The order that replace() leaves behind
 * matters to the other two, because where several entries match, the earliest one is returned. The
 * last case changes one renderer step by step, so each expectation there depends on the
 * assignments above it.
 */
#include "upnp/renderer.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

// Builds the smallest useful entry: the address is both the main one and the only resolved one,
// and the UDN stays unset unless given. make_address throws on malformed text, so a typo in a test
// address fails the test at once.
Renderer renderer(std::string name, std::string control, const char* address, std::optional<std::string> udn = {}) {
  Renderer r;
  r.friendly_name = std::move(name);
  r.av_transport_control_url = std::move(control);
  r.ip = ip(address);
  r.resolved_ips = {r.ip};
  r.udn = std::move(udn);
  return r;
}

std::vector<std::string> names(const std::vector<Renderer>& renderers) {
  std::vector<std::string> out;
  for (const auto& r : renderers) out.push_back(r.friendly_name);
  return out;
}

TEST(RendererList, ReplaceSortsBytewiseAndDropsEqualNeighbours) {
  RendererList list;
  EXPECT_TRUE(list.snapshot().empty());
  // The two Dens differ only in address, which shows that the address plays no part in what counts
  // as a repeat. After sorting, Kitchen stands between Den and Other, so the URL those two share
  // is not on neighbouring entries.
  list.replace({renderer("kitchen", "http://10.0.0.3/a", "10.0.0.3"), renderer("Kitchen", "http://10.0.0.2/a", "10.0.0.2"),
                renderer("Den", "http://10.0.0.4/a", "10.0.0.4"), renderer("Den", "http://10.0.0.4/a", "10.0.0.5"),
                renderer("Other", "http://10.0.0.4/a", "10.0.0.4")});
  const auto snapshot = list.snapshot();
  // Upper case first; the second Den (same control URL) goes; Other keeps its own name.
  EXPECT_EQ(names(snapshot), (std::vector<std::string>{"Den", "Kitchen", "Other", "kitchen"}));
  EXPECT_EQ(snapshot[0].ip, ip("10.0.0.4"));  // stable: the first of the run stays

  // replace() swaps the whole content and does not merge, so an empty vector clears the list.
  list.replace({});
  EXPECT_TRUE(list.snapshot().empty());
}

TEST(RendererList, FindByUdnOrAddressTakesTheFirstMatch) {
  RendererList list;
  list.replace({renderer("A", "a", "10.0.0.7", "uuid:a"), renderer("B", "b", "10.0.0.8", "10.0.0.7"),
                renderer("C", "c", "10.0.0.9")});
  EXPECT_EQ(list.find("uuid:a")->friendly_name, "A");
  EXPECT_EQ(list.find("10.0.0.7")->friendly_name, "A");  // A's address comes before B's UDN
  EXPECT_EQ(list.find("10.0.0.8")->friendly_name, "B");  // an address matches beside a UDN
  EXPECT_EQ(list.find("10.0.0.9")->friendly_name, "C");
  // UDNs compare case-sensitively, and a friendly name is not a key for find().
  EXPECT_FALSE(list.find("uuid:A"));
  EXPECT_FALSE(list.find("C"));
}

TEST(RendererList, LookupPasses) {
  RendererList list;
  Renderer group = renderer("Living Room - Sonos", "g", "10.0.0.30", "uuid:RINCON_1");
  group.zone_name = "Living Room";
  group.group_member_names = {"Kitchen Bar"};
  list.replace({renderer("Bedroom 10.0.0.12", "b", "10.0.0.11"), renderer("Loft", "l", "10.0.0.12"), group});
  const struct {
    const char* query;
    const char* found;
  } cases[] = {
      {"10.0.0.12", "Loft"},                      // an exact address beats a name containing it
      {"BEDROOM", "Bedroom 10.0.0.12"},           // case-insensitive
      {"lOfT", "Loft"},
      {"living", "Living Room - Sonos"},
      {"kitchen", "Living Room - Sonos"},         // a group member finds the coordinator
      {"", "Bedroom 10.0.0.12"},                  // empty matches the first name
      {"uuid:RINCON_1", nullptr},                 // UDNs play no part
      {"nowhere", nullptr},
  };
  for (const auto& c : cases) {
    const auto found = list.lookup(c.query);
    if (c.found) {
      // ASSERT ends the test here, because the next line dereferences the result.
      ASSERT_TRUE(found) << c.query;
      EXPECT_EQ(found->friendly_name, c.found) << c.query;
    } else {
      EXPECT_FALSE(found) << c.query;
    }
  }
}

TEST(Renderer, DisplayNameIdAndAddresses) {
  Renderer r = renderer("Office - Sonos", "c", "192.168.1.20", "uuid:RINCON_9");
  EXPECT_EQ(r.display_name(), "Office - Sonos");
  EXPECT_EQ(r.id(), "uuid:RINCON_9");
  // One group member is shown by name, while two or more collapse to a count. The friendly name is
  // the base only while no zone name is set.
  r.group_member_names = {"Kitchen"};
  EXPECT_EQ(r.display_name(), "Office - Sonos + Kitchen");
  r.zone_name = "Living Room";
  EXPECT_EQ(r.display_name(), "Living Room + Kitchen");
  r.group_member_names = {"Kitchen", "Den"};
  EXPECT_EQ(r.display_name(), "Living Room + 2");
  r.group_member_names = {"Kitchen", "Den", "Loft"};
  EXPECT_EQ(r.display_name(), "Living Room + 3");
  // Without a UDN the id falls back to the address.
  r.udn.reset();
  EXPECT_EQ(r.id(), "192.168.1.20");

  r.resolved_ips = {ip("192.168.1.20"), ip("fe80::2"), ip("fe80::1")};
  r.extra_ips = {ip("192.168.1.31"), ip("192.168.1.7")};
  EXPECT_EQ(r.all_ips(), (std::vector<IpAddress>{ip("192.168.1.7"), ip("192.168.1.20"), ip("192.168.1.31"),
                                                 ip("fe80::1"), ip("fe80::2")}));
}

}  // namespace
}  // namespace corvane
