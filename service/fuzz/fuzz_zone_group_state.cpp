// A Sonos zone-group state document, as any player (or a host posing as one) can send it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "upnp/sonos.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto groups = corvane::sonos::parse_zone_group_state(bytes);
  // What a document may make us hold stays within its limits.
  if (groups.size() > corvane::sonos::kMaxGroups) __builtin_trap();
  std::size_t members = 0;
  std::size_t bytes_held = 0;
  for (const auto& group : groups) {
    members += group.members.size();
    for (const auto& member : group.members) {
      bytes_held += member.uuid.size() + member.zone_name.size() + member.location.size();
    }
  }
  if (members > corvane::sonos::kMaxMembers || bytes_held > corvane::sonos::kMaxMemberBytes) __builtin_trap();
  return 0;
}
