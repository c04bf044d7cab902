// Byte-level cores of the SSDP search and the description fetch: the M-SEARCH datagram,
// the LOCATION of an answer and whether to follow it, the HTTP response split, chunked
// body decoding and service URL resolution. Nothing here touches a socket.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/net.hpp"

namespace corvane::ssdp {

inline constexpr std::string_view kMulticastGroup = "239.255.255.250";
inline constexpr std::uint16_t kSsdpPort = 1900;
// Search targets in sending order: UPnP AV renderers, then OpenHome players.
inline constexpr std::string_view kSearchTargets[] = {"urn:schemas-upnp-org:device:MediaRenderer:1",
                                                      "urn:av-openhome-org:service:Product:1"};

// The M-SEARCH datagram for one search target (MX 2: devices spread their answers over
// up to 2 s, which the 3 s collection window covers).
std::string search_datagram(std::string_view search_target);

// The value of the first LOCATION header of an SSDP answer (name in any case, value
// trimmed), or nothing. The datagram is read as UTF-8 with invalid bytes replaced.
std::optional<std::string> parse_location(std::string_view datagram);

// Why a location from `source` must not be fetched, or nothing when it may: it must be an
// http URL whose host is an IP address literal equal to the answer's source address, and
// that address must be neither loopback, multicast, unspecified nor broadcast. A forged
// answer thus cannot point the program at another host or at a local service.
std::optional<std::string> refuse_location(std::string_view location, const IpAddress& source);

// The locations that one search gathers, in first-seen order, without repeats. Bounded:
// a LAN has a handful of renderers, each answering with one or two locations per
// interface; a flood of distinct locations is not followed.
class LocationCollector {
 public:
  static constexpr std::size_t kMaxLocations = 64;
  static constexpr std::size_t kMaxPerSource = 8;

  enum class Outcome { Added, Duplicate, NoLocation, Refused };
  struct Offer {
    Outcome outcome = Outcome::NoLocation;
    std::string location;
    std::string reason;  // why a location was refused
  };

  Offer offer(std::string_view datagram, const IpAddress& source);
  const std::vector<std::string>& locations() const { return locations_; }

 private:
  std::vector<std::string> locations_;
  std::map<IpAddress, std::size_t> per_source_;
};

// A service URL made absolute: absolute http(s) URLs stay, others are taken relative to
// the host's root (`base` without trailing slashes, one "/", the path).
std::string resolve_url(std::string_view base, std::string_view url);

}  // namespace corvane::ssdp
