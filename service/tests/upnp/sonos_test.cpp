// Sonos zone groups: the document reader within its limits, the three passes over a
// search's list, the addresses a topology may add to the gate, and a fake household on
// loopback folded into one speaker.
#include "upnp/sonos.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "upnp/ssdp.hpp"
#include "support/fake_sonos.hpp"
#include "support/log_capture.hpp"

namespace corvane::sonos {
namespace {

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

// The location ends in the member's UUID, so a recorded fetch tells which entry it came from. Text
// in extra lands directly before the closing slash and must therefore begin with a space.
std::string member(const std::string& uuid, const std::string& extra = "") {
  return fmt::format("<ZoneGroupMember UUID=\"{}\" ZoneName=\"Zone {}\" Location=\"http://10.0.0.1:1400/{}\"{}/>", uuid,
                     uuid, uuid, extra);
}

std::string document(const std::string& groups) { return "<ZoneGroupState><ZoneGroups>" + groups + "</ZoneGroups></ZoneGroupState>"; }

// The first member of each group is its coordinator: group 2 is led by G2M0. Numbering restarts at
// zero on every call, so joining two results repeats UUIDs.
std::string groups_of(std::size_t groups, std::size_t members_each) {
  std::string out;
  for (std::size_t g = 0; g < groups; ++g) {
    out += fmt::format("<ZoneGroup Coordinator=\"G{}M0\">", g);
    for (std::size_t m = 0; m < members_each; ++m) out += member(fmt::format("G{}M{}", g, m));
    out += "</ZoneGroup>";
  }
  return out;
}

TEST(Sonos, ParsesGroupsMembersAndHiddenPlayers) {
  // The blank text before the XML declaration is deliberate: a strict XML parser rejects it, and
  // the reader has to cope. The group without a Coordinator disappears together with its member Y,
  // while the prefixed z:ZoneGroup is kept, since only the local part of the element name counts.
  const auto groups = parse_zone_group_state(
      "\n  <?xml version=\"1.0\"?>" +
      document("<ZoneGroup Coordinator=\"A\">" + member("A") +
               "<ZoneGroupMember UUID=\"B\" ZoneName=\"Den\"><Satellite UUID=\"S\" Location=\"http://10.0.0.3/\"/>"
               "text<Other/></ZoneGroupMember>" +
               member("C", " Invisible=\"1\"") + member("D", " IsZoneBridge=\"1\"") + member("E", " Invisible=\"true\"") +
               member("F", " IsZoneBridge=\" 1\"") + "<ZoneGroupMember ZoneName=\"no uuid\"/><NotAMember UUID=\"X\"/>" +
               "</ZoneGroup><ZoneGroup ID=\"no coordinator\">" + member("Y") + "</ZoneGroup>" +
               "<z:ZoneGroup xmlns:z=\"n\" Coordinator=\"Q\"></z:ZoneGroup>"));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].coordinator, "A");
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& m : groups[0].members) seen.emplace_back(m.uuid, m.hidden);
  // Members come in document order, with a satellite directly after the player that contains it. S
  // is hidden merely for being a Satellite; C and D are hidden by the exact value "1". Neither
  // "true" nor " 1" hides a player, so E and F stay visible.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"A", false}, {"B", false}, {"S", true}, {"C", true}, {"D", true}, {"E", false}, {"F", false}}));
  // An attribute that is absent becomes an empty string: B has no location and S has no zone name.
  EXPECT_EQ(groups[0].members[1], (ZoneMember{"B", "Den", "", false}));
  EXPECT_EQ(groups[0].members[2], (ZoneMember{"S", "", "http://10.0.0.3/", true}));
  EXPECT_EQ(groups[1], (ZoneGroup{"Q", {}}));
}

TEST(Sonos, RejectsWholeDocumentsPastTheirLimits) {
  test::LogCapture log;
  // The outer group is well formed by itself, yet a group nested inside it discards the whole
  // document and not just the inner part.
  const std::string nested = document("<ZoneGroup Coordinator=\"A\">" + member("A") +
                                      "<ZoneGroup Coordinator=\"B\"/></ZoneGroup>");
  EXPECT_TRUE(parse_zone_group_state(nested).empty());
  EXPECT_EQ(parse_zone_group_state(document(groups_of(64, 1))).size(), 64u);
  EXPECT_TRUE(parse_zone_group_state(document(groups_of(65, 1))).empty());
  // One message comes from the nested group and one from the 65 groups; the document with exactly
  // 64 logs nothing.
  EXPECT_EQ(log.count("invalid or oversized ZoneGroupState"), 2);

  EXPECT_EQ(parse_zone_group_state(document(groups_of(32, 32))).size(), 32u);  // 1024 members
  // The added group repeats G0M0, so the limit counts member entries and not distinct UUIDs: 1024
  // + 1 is one too many even though no new player appears.
  EXPECT_TRUE(parse_zone_group_state(document(groups_of(32, 32) + groups_of(1, 1))).empty());
  // Members without a UUID are not counted.
  EXPECT_EQ(parse_zone_group_state(document(groups_of(32, 32) + "<ZoneGroup Coordinator=\"x\"><ZoneGroupMember/>"
                                                                "</ZoneGroup>"))
                .size(),
            33u);
  EXPECT_EQ(log.count("ZoneGroupState member allocation budget exceeded"), 1);
  // (The players' strings come from attribute text, so no document within the text limit
  // can exceed the string budget: it is not tested apart.)

  // The text itself: 1048576 bytes are read, one more is not.
  std::string exact = document(groups_of(1, 1));
  // Blanks after the root element are legal XML, so the padding changes the length and nothing
  // else. This puts the document exactly on the limit.
  exact.append(1048576 - exact.size(), ' ');
  EXPECT_EQ(parse_zone_group_state(exact).size(), 1u);
  EXPECT_TRUE(parse_zone_group_state(exact + " ").empty());
  EXPECT_EQ(log.count("ZoneGroupState exceeds 1048576 bytes"), 1);
  // An unclosed element is a parse failure, which has its own message apart from the limit
  // messages.
  EXPECT_TRUE(parse_zone_group_state("<ZoneGroupState>").empty());
  EXPECT_EQ(log.count("ZoneGroupState parse failed: "), 1);
}

// The control URL is derived from the name, so entries with different names never share one.
Renderer renderer(const std::string& name, std::optional<std::string> udn) {
  Renderer r;
  r.friendly_name = name;
  r.udn = std::move(udn);
  r.av_transport_control_url = "http://" + name + "/avt";
  return r;
}

// Flattens each renderer to one line, so that order, zone name and group members are all checked
// by a single comparison. A coordinator with two members reads "C zone=Zone C +Zone M1 +Zone M2".
std::vector<std::string> names(const std::vector<Renderer>& renderers) {
  std::vector<std::string> out;
  for (const auto& r : renderers) {
    std::string line = r.friendly_name;
    if (r.zone_name) line += " zone=" + *r.zone_name;
    for (const auto& m : r.group_member_names) line += " +" + m;
    out.push_back(line);
  }
  return out;
}

TEST(Sonos, AppliesTheTopologyToASearchList) {
  // Each group stands for one situation: C has its coordinator in the list, B holds nothing but a
  // bridge, L is represented only by its member K, and Far has no player in the list at all.
  const auto groups = parse_zone_group_state(document(
      "<ZoneGroup Coordinator=\"C\">" + member("C") + member("M1") + member("M2") + member("Sat", " Invisible=\"1\"") +
      "</ZoneGroup><ZoneGroup Coordinator=\"B\">" + member("B", " IsZoneBridge=\"1\"") +
      "</ZoneGroup><ZoneGroup Coordinator=\"L\">" + member("L") + member("K") +
      "</ZoneGroup><ZoneGroup Coordinator=\"Far\">" + member("Far") + "</ZoneGroup>"));
  std::vector<std::string> fetched;
  // Records every location asked for and answers with the UDN of L whatever the location, so the
  // recorded list is what proves that the right entry was fetched.
  const FetchRenderer fetch = [&](const std::string& location) -> std::optional<Renderer> {
    fetched.push_back(location);
    return renderer("Lost", "uuid:L");
  };
  // M2 carries its UDN without the "uuid:" prefix and must still match the topology's UUID. M1
  // stands before its coordinator, so folding cannot rely on coordinators coming first.
  std::vector<Renderer> list = {renderer("M1", "uuid:M1"), renderer("C", "uuid:C"),  renderer("M2", "M2"),
                                renderer("Sat", "uuid:Sat"), renderer("B", "uuid:B"),  renderer("K", "uuid:K"),
                                renderer("Plain", std::nullopt), renderer("Other", "uuid:Z")};
  apply_topology(list, groups, fetch);
  // The missing coordinator L is fetched from its member entry (its member K answered);
  // nothing is fetched for Far, of which no player answered.
  EXPECT_EQ(fetched, std::vector<std::string>{"http://10.0.0.1:1400/L"});
  // M1 and M2 fold into C, K folds into the fetched Lost, and the hidden Sat and the bridge B
  // vanish without being named anywhere. Plain has no UDN and Other belongs to no group, so both
  // pass through unchanged. The recovered coordinator goes to the end of the list.
  EXPECT_EQ(names(list), (std::vector<std::string>{"C zone=Zone C +Zone M1 +Zone M2", "Plain", "Other",
                                                   "Lost zone=Zone L +Zone K"}));
}

TEST(Sonos, OnlyAddressesInTheCoordinatorsNetworkWidenTheGate) {
  // The numbers are prefix lengths: /24 covers 192.168.1.x and /8 covers 127.x.x.x. Both the
  // location's host and the coordinator must fall in the same one of these networks. In the fifth
  // case each is in one of them, but not in the same one, so the address is refused.
  const std::vector<InterfaceNetwork> networks = {{ip("192.168.1.20"), 24}, {ip("127.0.0.1"), 8}};
  const struct {
    const char* location;
    const char* player;
    std::optional<IpAddress> address;
  } cases[] = {
      {"http://192.168.1.31:1400/xml/device_description.xml", "192.168.1.30", ip("192.168.1.31")},
      {"http://192.168.2.31:1400/xml/device_description.xml", "192.168.1.30", std::nullopt},  // another network
      {"http://192.168.1.31:1400/", "10.9.9.9", std::nullopt},  // the coordinator is on no network of ours
      {"http://127.0.0.12:1400/", "127.0.0.11", ip("127.0.0.12")},
      {"http://127.0.0.12:1400/", "192.168.1.30", std::nullopt},
      {"http://sonos-kitchen.local:1400/", "192.168.1.30", std::nullopt},  // names are never looked up
      {"not a url", "192.168.1.30", std::nullopt},
      {"", "192.168.1.30", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(neighbour_address(c.location, ip(c.player), networks), c.address) << c.location << " " << c.player;
  }
}

// Reads each player's description over loopback and keeps the order given. A failed fetch is
// reported and skipped, so the later size checks fail too instead of an empty result being
// dereferenced.
std::vector<Renderer> fetched(const std::vector<const testing::FakeSonosPlayer*>& players) {
  std::vector<Renderer> out;
  for (const auto* player : players) {
    auto r = ssdp::fetch_description(player->location());
    EXPECT_TRUE(r) << r.error().chain();
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

TEST(Sonos, AHouseholdBecomesOneSpeaker) {
  testing::FakeSonosHousehold home;
  // The coordinator is put last and a plain member first, so the result cannot depend on the
  // coordinator being found early.
  std::vector<Renderer> list = fetched({&home.member, &home.bridge, &home.satellite, &home.coordinator});
  refresh_topology(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].udn, home.coordinator.udn());
  EXPECT_EQ(list[0].display_name(), "Living Room + Kitchen");
  // The topology is asked of the member, the first in the list, and only once.
  EXPECT_EQ(home.member.actions(), std::vector<std::string>{"GetZoneGroupState"});

  // The coordinator missed the search: recovered from its member entry's location.
  test::LogCapture log;
  // The capture above starts after the first refresh, so the single message counted below belongs
  // to this second one.
  list = fetched({&home.member});
  refresh_topology(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].udn, home.coordinator.udn());
  EXPECT_EQ(log.count("Sonos topology: coordinator Living Room missed SSDP; recovered from topology"), 1);
}

TEST(Sonos, AGroupedMemberResolvesToItsCoordinator) {
  testing::FakeSonosHousehold home;
  const auto list = fetched({&home.coordinator, &home.member});
  // Compares the key with the complete UDN as stored in the list. An entry without a UDN never
  // matches, since an empty optional is unequal to any key.
  const FindRenderer find = [&](std::string_view key) -> std::optional<Renderer> {
    for (const auto& r : list) {
      if (r.udn == key) return r;
    }
    return std::nullopt;
  };
  test::LogCapture log;
  // list[1] is the Kitchen player at 127.0.0.12. What comes back is the coordinator's entry,
  // extended with the zone name, the group members and the extra addresses from the topology.
  Renderer target = resolve_coordinator(list[1], find);
  EXPECT_EQ(target.udn, home.coordinator.udn());
  EXPECT_EQ(target.zone_name, "Living Room");
  EXPECT_EQ(target.group_member_names, std::vector<std::string>{"Kitchen"});
  EXPECT_EQ(target.extra_ips, (std::vector<IpAddress>{ip("127.0.0.13"), ip("127.0.0.12")}));
  EXPECT_EQ(log.count("Sonos: 127.0.0.12 - Sonos One is grouped under Living Room; streaming to the group coordinator"),
            1);

  // Not in the list: fetched from the topology; the coordinator itself resolves to itself.
  EXPECT_EQ(resolve_coordinator(list[1], [](std::string_view) { return std::nullopt; }).udn, home.coordinator.udn());
  // Choosing the coordinator directly must give the same extra addresses as choosing its member,
  // so both routes to the group end alike.
  EXPECT_EQ(resolve_coordinator(list[0], find).extra_ips, target.extra_ips);

  // A coordinator that cannot be had: the chosen player as it is.
  *home.topology = document("<ZoneGroup Coordinator=\"RINCON_GONE\"><ZoneGroupMember UUID=\"RINCON_M0002\"/>"
                            "</ZoneGroup>");
  // The whole renderer is compared, so the fallback must not leave a zone name, group members or
  // extra addresses behind on the chosen player.
  EXPECT_EQ(resolve_coordinator(list[1], find), list[1]);
  EXPECT_EQ(log.count("Sonos: couldn't resolve coordinator RINCON_GONE \u2014 using 127.0.0.12 - Sonos One directly"), 1);
}

}  // namespace
}  // namespace corvane::sonos
