// A discovered UPnP or Sonos renderer, and the shared, mutex-guarded list of them.
//
// The list is filled by the SSDP search and read by the controller and the front ends;
// everything it hands out is a copy.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.hpp"

namespace corvane {

struct Renderer {
  std::string friendly_name;  // the description's friendlyName, or "Unknown"
  std::string base_url;       // scheme://host[:port] of the description's location
  std::string av_transport_control_url;
  std::string rendering_control_url;
  std::string rendering_control_event_url;
  std::vector<std::string> group_member_names;  // zone names of the other visible group members
  std::vector<IpAddress> extra_ips;             // the other group members' addresses
  std::vector<IpAddress> resolved_ips;          // every address of the location's host
  std::optional<std::string> av_transport_event_url;
  std::optional<std::string> udn;
  std::optional<std::string> zone_group_topology_url;
  std::optional<std::string> group_rendering_control_url;
  std::optional<std::string> group_rendering_control_event_url;
  std::optional<std::string> zone_name;
  IpAddress ip;  // the first of resolved_ips

  // The name front ends show: the friendly name, or for a group "{zone} + {other member}"
  // ("{zone} + {count}" with more than one other member).
  std::string display_name() const;
  // The speaker id: the UDN when there is one, else the address.
  std::string id() const;
  // Every address the renderer may fetch the stream from: IPv4 before IPv6, each family
  // ascending, no repeats.
  std::vector<IpAddress> all_ips() const;

  friend bool operator==(const Renderer&, const Renderer&) = default;
};

class RendererList {
 public:
  // Sorts by friendly name (bytewise, stable), drops each renderer whose AVTransport
  // control URL equals its kept neighbour's, and makes the result the whole content.
  void replace(std::vector<Renderer> renderers);
  std::vector<Renderer> snapshot() const;
  // The first renderer whose UDN, or else whose address text, equals `key`.
  std::optional<Renderer> find(std::string_view key) const;
  // A renderer chosen by what a user typed: an exact address first, then a name that
  // contains the query (ignoring ASCII case), then a zone or group member name.
  std::optional<Renderer> lookup(std::string_view query) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Renderer> renderers_;
};

}  // namespace corvane
