/*
 * Uses a player's own view of its zone groups to correct what the search found. After a search,
 * refresh_topology asks one listed player for the group state and apply_topology adds, drops and
 * names list entries accordingly; before streaming, resolve_coordinator asks the chosen player
 * afresh and returns the renderer to stream to. Both match players by the UUID inside the UDN, and
 * the locations they follow have to pass neighbour_address first. A failed query ends either path
 * with its input unchanged.
 */
#include "upnp/sonos.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"
#include "upnp/ssdp.hpp"
#include "upnp/upnp.hpp"
#include "upnp/upnp_http.hpp"

namespace corvane::sonos {
namespace {

const log::Target kLog{"corvane::sonos"};

// A renderer's player UUID: its UDN without "uuid:". Renderers without a UDN take no part.
std::optional<std::string_view> uuid_of(const Renderer& renderer) {
  // The result is a view into the renderer's own UDN and must not be used once that renderer is
  // moved, changed or destroyed.
  if (!renderer.udn) return std::nullopt;
  std::string_view udn = *renderer.udn;
  if (udn.starts_with("uuid:")) udn.remove_prefix(5);
  return udn;
}

bool has_uuid(const Renderer& renderer, std::string_view uuid) {
  const auto own = uuid_of(renderer);
  return own && *own == uuid;
}

const ZoneMember* member_with(const ZoneGroup& group, std::string_view uuid) {
  const auto it = std::ranges::find(group.members, uuid, &ZoneMember::uuid);
  return it == group.members.end() ? nullptr : &*it;
}

// The zone names of the members that are neither the coordinator nor hidden.
std::vector<std::string> other_member_names(const ZoneGroup& group) {
  std::vector<std::string> names;
  for (const auto& member : group.members) {
    if (member.uuid != group.coordinator && !member.hidden) names.push_back(member.zone_name);
  }
  return names;
}

std::string shown(std::string_view text) { return sanitize_for_log(text, 120); }

}  // namespace

std::optional<IpAddress> neighbour_address(std::string_view location, const IpAddress& player,
                                           const std::vector<InterfaceNetwork>& networks) {
  auto url = upnp_http::parse_url(location);
  if (!url || url->host.empty() || !url->ip_literal) return std::nullopt;
  boost::system::error_code ec;
  const IpAddress ip = boost::asio::ip::make_address(url->host_address, ec);
  if (ec) return std::nullopt;
  // One single network has to hold both addresses. With the player on one attached network, a
  // location on a second attached network is refused, although this machine could reach it.
  const bool neighbours = std::ranges::any_of(
      networks, [&](const InterfaceNetwork& network) { return network.contains(player) && network.contains(ip); });
  if (!neighbours) return std::nullopt;
  return ip;
}

std::optional<IpAddress> member_ip(const ZoneMember& member, const IpAddress& coordinator) {
  auto networks = interface_networks();
  if (!networks) return std::nullopt;
  return neighbour_address(member.location, coordinator, *networks);
}

std::optional<Renderer> fetch_member_description(const std::string& location, const IpAddress& source) {
  auto networks = interface_networks();
  if (!networks || !neighbour_address(location, source, *networks)) {
    kLog.debug("topology location {} not followed: not an address in the network of {}", shown(location),
               source.to_string());
    return std::nullopt;
  }
  auto renderer = ssdp::fetch_description(location);
  if (!renderer) return std::nullopt;
  return std::move(*renderer);
}

void refresh_topology(std::vector<Renderer>& renderers) {
  const auto source = std::ranges::find_if(renderers, [](const Renderer& r) { return r.zone_group_topology_url.has_value(); });
  if (source == renderers.end()) return;
  // Copied because apply_topology may append to the vector and so invalidate the source iterator
  // while the fetch callback still needs the address.
  const IpAddress source_ip = source->ip;
  auto document = upnp::get_zone_group_state(*source->zone_group_topology_url);
  if (!document) {
    kLog.debug("Sonos topology query failed (list left as-is): {:#}", document.error());
    return;
  }
  const auto groups = parse_zone_group_state(*document);
  apply_topology(renderers, groups,
                 [&](const std::string& location) { return fetch_member_description(location, source_ip); });
}

void apply_topology(std::vector<Renderer>& renderers, const std::vector<ZoneGroup>& groups,
                    const FetchRenderer& fetch) {
  if (groups.empty()) return;
  const auto listed = [&](std::string_view uuid) {
    return std::ranges::any_of(renderers, [&](const Renderer& r) { return has_uuid(r, uuid); });
  };

  // 1. Coordinators that missed the search, when some player of their group answered.
  for (const auto& group : groups) {
    if (listed(group.coordinator)) continue;
    // Groups with no listed player are left alone, so the topology only completes groups the
    // search has already touched.
    if (std::ranges::none_of(group.members, [&](const ZoneMember& m) { return listed(m.uuid); })) continue;
    const ZoneMember* coordinator = member_with(group, group.coordinator);
    if (!coordinator) continue;
    if (auto recovered = fetch(coordinator->location)) {
      kLog.info("Sonos topology: coordinator {} missed SSDP; recovered from topology", shown(coordinator->zone_name));
      renderers.push_back(std::move(*recovered));
    }
  }

  // 2. Hidden players and members under another coordinator go; the first match counts.
  std::erase_if(renderers, [&](const Renderer& renderer) {
    const auto uuid = uuid_of(renderer);
    // A renderer without a UDN stays in the list, as does one whose UUID appears in no group.
    if (!uuid) return false;
    for (const auto& group : groups) {
      // In a group with coordinator A, visible B and hidden C, A stays while B and C go. This has
      // to follow pass 1, which needs B in the list as the sign that the group answered.
      if (const ZoneMember* member = member_with(group, *uuid)) return member->hidden || group.coordinator != *uuid;
    }
    return false;
  });

  // 3. Each coordinator is named after its zone and its other visible members.
  for (auto& renderer : renderers) {
    const auto uuid = uuid_of(renderer);
    if (!uuid) continue;
    for (const auto& group : groups) {
      if (group.coordinator != *uuid) continue;
      // A coordinator absent from its own member list keeps its zone name, but the member names
      // are replaced in either case, so none from before survive.
      if (const ZoneMember* own = member_with(group, *uuid)) renderer.zone_name = own->zone_name;
      renderer.group_member_names = other_member_names(group);
    }
  }
}

Renderer resolve_coordinator(Renderer chosen, const FindRenderer& find) {
  const auto uuid = uuid_of(chosen);
  if (!chosen.zone_group_topology_url || !uuid) return chosen;
  auto document = upnp::get_zone_group_state(*chosen.zone_group_topology_url);
  if (!document) {
    kLog.debug("pre-stream topology check failed (using speaker as-is): {:#}", document.error());
    return chosen;
  }
  const auto groups = parse_zone_group_state(*document);
  const ZoneGroup* group = nullptr;
  for (const auto& candidate : groups) {
    if (member_with(candidate, *uuid)) {
      group = &candidate;
      break;
    }
  }
  if (!group) return chosen;

  const ZoneMember* coordinator_member = member_with(*group, group->coordinator);
  Renderer result;
  if (group->coordinator == *uuid) {
    // The uuid is a view into chosen, so it must not be read after this move; the rest compares
    // with the group's coordinator instead.
    result = std::move(chosen);
  } else {
    // The topology gives bare UUIDs while the key carries the uuid: prefix. The list is tried
    // first, which saves a fetch; chosen.ip serves as the source below because the topology came
    // from that player.
    std::optional<Renderer> coordinator = find(fmt::format("uuid:{}", group->coordinator));
    if (!coordinator && coordinator_member) coordinator = fetch_member_description(coordinator_member->location, chosen.ip);
    if (!coordinator) {
      kLog.debug("Sonos: couldn't resolve coordinator {} \u2014 using {} directly", shown(group->coordinator),
                 shown(chosen.friendly_name));
      return chosen;
    }
    kLog.info("Sonos: {} is grouped under {}; streaming to the group coordinator", shown(chosen.friendly_name),
              coordinator_member ? shown(coordinator_member->zone_name) : std::string("its coordinator"));
    result = std::move(*coordinator);
  }

  if (coordinator_member) result.zone_name = coordinator_member->zone_name;
  result.group_member_names = other_member_names(*group);
  // Only members at addresses in the coordinator's own network may widen the stream gate.
  result.extra_ips.clear();
  // Addresses are rebuilt from this topology, hidden players included, although the names above
  // leave them out: with A coordinating visible B and hidden C, the names hold B, the addresses B
  // and C where their locations pass.
  for (const auto& member : group->members) {
    if (member.uuid == group->coordinator) continue;
    if (auto ip = member_ip(member, result.ip)) result.extra_ips.push_back(*ip);
  }
  return result;
}

}  // namespace corvane::sonos
