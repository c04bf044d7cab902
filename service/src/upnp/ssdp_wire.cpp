/*
 * Builds the search text and decides which answers are followed. offer takes each answer through
 * parse_location, drops repeats, asks refuse_location for an objection and applies two count
 * limits before it stores the location. resolve_url stands apart from that path and serves the
 * service URLs of a fetched description.
 */
#include "upnp/ssdp_wire.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "upnp/upnp_http.hpp"

namespace corvane::ssdp {

std::string search_datagram(std::string_view search_target) {
  return fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: {}\r\n"
      "USER-AGENT: {}\r\n\r\n",
      search_target, upnp_http::kUserAgent);
}

std::optional<std::string> parse_location(std::string_view datagram) {
  const std::string text = utf8_lossy(datagram);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // The last line may lack a line feed; rest then becomes empty and the loop ends after that
    // line has been examined.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 9 && ascii_lower(line.substr(0, 9)) == "location:") {
      // A header with a blank value gives an empty string, not nothing, so offer goes on to judge
      // it instead of reporting NoLocation.
      return std::string(trim_unicode(line.substr(9)));
    }
  }
  return std::nullopt;
}

std::optional<std::string> refuse_location(std::string_view location, const IpAddress& source) {
  auto url = upnp_http::parse_url(location);
  if (!url) return fmt::format("not a URL ({})", url.error().message());
  if (url->scheme != "http") return std::string("not an http URL");
  if (!url->ip_literal) return std::string("host is not an IP address");
  boost::system::error_code ec;
  const IpAddress host = boost::asio::ip::make_address(url->host_address, ec);
  if (ec) return std::string("host is not an IP address");
  // Compares parsed addresses rather than text, so two spellings of one address match.
  if (host != source) return std::string("host is not the answer's source address");
  if (!upnp_http::followable(host)) return std::string("address not allowed");
  return std::nullopt;
}

LocationCollector::Offer LocationCollector::offer(std::string_view datagram, const IpAddress& source) {
  Offer out;
  auto location = parse_location(datagram);
  if (!location) return out;
  out.location = std::move(*location);
  // Only stored locations are known here, so a refused one is judged afresh each time. A stored
  // one counts as a repeat even when the limits are reached.
  for (const auto& known : locations_) {
    if (known == out.location) {
      out.outcome = Outcome::Duplicate;
      return out;
    }
  }
  out.outcome = Outcome::Refused;
  if (auto reason = refuse_location(out.location, source)) {
    out.reason = std::move(*reason);
    return out;
  }
  if (locations_.size() >= kMaxLocations) {
    out.reason = fmt::format("more than {} locations in one search", kMaxLocations);
    return out;
  }
  // Creates the count at 0 for a new source. That is below kMaxPerSource, so a new entry is
  // followed by a stored location, and the map never outgrows kMaxLocations entries.
  std::size_t& from_source = per_source_[source];
  if (from_source >= kMaxPerSource) {
    out.reason = fmt::format("more than {} locations from one address", kMaxPerSource);
    return out;
  }
  ++from_source;
  locations_.push_back(out.location);
  out.outcome = Outcome::Added;
  return out;
}

std::string resolve_url(std::string_view base, std::string_view url) {
  if (url.starts_with("http://") || url.starts_with("https://")) return std::string(url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // "control" and "/control" give the same result, with one slash after the base.
  if (url.starts_with('/')) return fmt::format("{}{}", base, url);
  return fmt::format("{}/{}", base, url);
}

}  // namespace corvane::ssdp
