// The reader of the zone-group state document.
#include <pugixml.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "upnp/sonos.hpp"
#include "upnp/xml_walk.hpp"

namespace corvane::sonos {
namespace {

const log::Target kLog{"corvane::sonos"};

// Checks the whole chain of parents, not just the direct one, so a group buried deeper inside
// another group's member is found too. The element passed in is not tested itself.
bool inside_zone_group(const pugi::xml_node& group) {
  for (pugi::xml_node up = group.parent(); up; up = up.parent()) {
    if (up.type() == pugi::node_element && xml::local_name(up) == "ZoneGroup") return true;
  }
  return false;
}

bool attribute_is_one(const pugi::xml_node& node, const char* name) {
  return std::string_view(node.attribute(name).value()) == "1";
}

// Totals for the whole document rather than for one group. parse_zone_group_state hands the same
// Budget to each take_candidate call, so many small groups add up to the same limits as one large
// group.
struct Budget {
  std::size_t members = 0;
  std::size_t bytes = 0;
};

// A player candidate: the member element or one of its children. False when the budget
// is exceeded.
bool take_candidate(const pugi::xml_node& candidate, Budget& budget, std::vector<ZoneMember>& members) {
  const pugi::xml_attribute uuid = candidate.attribute("UUID");
  // An element without a UUID is no player and costs nothing. Text nodes among a member's children
  // leave here as well, since they carry no attributes.
  if (!uuid) return true;
  ZoneMember member;
  member.uuid = uuid.value();
  member.zone_name = candidate.attribute("ZoneName").value();
  member.location = candidate.attribute("Location").value();
  ++budget.members;
  budget.bytes += member.uuid.size() + member.zone_name.size() + member.location.size();
  // The candidate is counted before the test, so exactly kMaxMembers members pass and the next one
  // fails without being stored.
  if (budget.members > kMaxMembers || budget.bytes > kMaxMemberBytes) return false;
  member.hidden = xml::local_name(candidate) == "Satellite" || attribute_is_one(candidate, "Invisible") ||
                  attribute_is_one(candidate, "IsZoneBridge");
  members.push_back(std::move(member));
  return true;
}

}  // namespace

std::vector<ZoneGroup> parse_zone_group_state(std::string_view document) {
  if (document.size() > kMaxDocumentBytes) {
    kLog.debug("ZoneGroupState exceeds {} bytes", kMaxDocumentBytes);
    return {};
  }
  const std::string_view text = trim_unicode_start(document);
  pugi::xml_document tree;
  const pugi::xml_parse_result parsed = tree.load_buffer(text.data(), text.size(), pugi::parse_default,
                                                         pugi::encoding_utf8);
  if (!parsed) {
    kLog.debug("ZoneGroupState parse failed: {}", parsed.description());
    return {};
  }

  std::vector<ZoneGroup> groups;
  Budget budget;
  bool rejected = false;
  xml::walk_elements(tree, [&](const pugi::xml_node& element) {
    if (xml::local_name(element) != "ZoneGroup") return true;
    // A nested group makes the whole document invalid. groups.size() counts stored groups only, so
    // those skipped for lack of a Coordinator do not use up kMaxGroups.
    if (groups.size() >= kMaxGroups || inside_zone_group(element)) {
      kLog.debug("invalid or oversized ZoneGroupState");
      rejected = true;
      return false;
    }
    const pugi::xml_attribute coordinator = element.attribute("Coordinator");
    if (!coordinator) return true;
    ZoneGroup group;
    group.coordinator = coordinator.value();
    for (const pugi::xml_node& child : element.children()) {
      if (child.type() != pugi::node_element || xml::local_name(child) != "ZoneGroupMember") continue;
      bool within = take_candidate(child, budget, group.members);
      // Looks one level below the member. A member with a UUID and two children with UUIDs yields
      // three entries, the member first.
      for (auto inner = child.first_child(); within && inner; inner = inner.next_sibling()) {
        within = take_candidate(inner, budget, group.members);
      }
      if (!within) {
        kLog.debug("ZoneGroupState member allocation budget exceeded");
        rejected = true;
        return false;
      }
    }
    groups.push_back(std::move(group));
    return true;
  });
  // All or nothing: groups read before the rejection are dropped, so the caller gets no partial
  // topology.
  if (rejected) return {};
  return groups;
}

}  // namespace corvane::sonos
