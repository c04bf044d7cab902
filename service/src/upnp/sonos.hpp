// Sonos zone groups. Sonos players answer SSDP one by one; the program offers only each
// group's coordinator as a speaker and streams only to coordinators. This module reads the
// zone-group state document of the ZoneGroupTopology service and uses it after each SSDP
// search (to fold the players of a group into one speaker) and before a session starts (to
// redirect a grouped member to its coordinator). Every step is optional: a topology that
// cannot be fetched or read leaves the list, or the chosen speaker, as it was.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.hpp"
#include "platform/interfaces.hpp"
#include "upnp/renderer.hpp"

namespace corvane::sonos {

// One player of a group.
struct ZoneMember {
  std::string uuid;
  std::string zone_name;  // empty when absent
  std::string location;   // its device description URL; empty when absent
  bool hidden = false;    // a satellite, an invisible player or a zone bridge
  friend bool operator==(const ZoneMember&, const ZoneMember&) = default;
};

struct ZoneGroup {
  std::string coordinator;  // the coordinator's UUID, as written
  std::vector<ZoneMember> members;
  friend bool operator==(const ZoneGroup&, const ZoneGroup&) = default;
};

// What one document may make us hold (all inclusive; beyond any, the whole document is
// rejected): the text, the groups, the players over all groups, and the bytes of their
// UUIDs, zone names and locations together. The largest real households have a few dozen
// players and documents of tens of KiB.
inline constexpr std::size_t kMaxDocumentBytes = 1048576;
inline constexpr std::size_t kMaxGroups = 64;
inline constexpr std::size_t kMaxMembers = 1024;
inline constexpr std::size_t kMaxMemberBytes = 1048576;

// The groups of a zone-group state document in document order; none when the document is
// rejected (too long, not XML, a group inside a group, or past a limit above).
std::vector<ZoneGroup> parse_zone_group_state(std::string_view document);

// Turns a member's location into its renderer, or none.
using FetchRenderer = std::function<std::optional<Renderer>(const std::string& location)>;
// Finds a renderer of the shared list by key ("uuid:" and a UUID), or none.
using FindRenderer = std::function<std::optional<Renderer>(std::string_view key)>;

// After a search, on the search's own list: fetches the topology from the first renderer
// that has a ZoneGroupTopology service and applies it.
void refresh_topology(std::vector<Renderer>& renderers);

// Three passes: coordinators that missed the search are fetched from the topology and
// appended; hidden players and non-coordinator members are dropped; each coordinator gets
// its zone name and the zone names of its other visible members.
void apply_topology(std::vector<Renderer>& renderers, const std::vector<ZoneGroup>& groups,
                    const FetchRenderer& fetch);

// The description at a location taken from a topology document that came from the player
// at `source`, any error dropped. Only a location that `neighbour_address` accepts is
// fetched: a topology must not make us a requester against other hosts or local services.
std::optional<Renderer> fetch_member_description(const std::string& location, const IpAddress& source);

// Right before streaming: the renderer to stream to. A grouped member is replaced by its
// group's coordinator (from `find`, else fetched from the topology); the result carries
// the group's zone name, member names and the other members' addresses.
Renderer resolve_coordinator(Renderer chosen, const FindRenderer& find);

// The address of an IP-literal location in the network of `player` (one of this machine's
// attached networks that holds the player); none for a host name, another network or an
// unparsable location.
std::optional<IpAddress> neighbour_address(std::string_view location, const IpAddress& player,
                                           const std::vector<InterfaceNetwork>& networks);

// A member's address for the stream gate: `neighbour_address` of its location relative to
// the coordinator, with this machine's networks.
std::optional<IpAddress> member_ip(const ZoneMember& member, const IpAddress& coordinator);

}  // namespace corvane::sonos
