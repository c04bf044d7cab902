#include "upnp/ssdp_wire.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "upnp/upnp_http.hpp"

namespace corvane::ssdp {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A chunk size: hexadecimal, one leading "+" allowed, fitting 64 bits.
std::optional<std::uint64_t> parse_chunk_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_hex_digit(c)) return std::nullopt;
    const std::uint64_t digit = c <= '9' ? static_cast<std::uint64_t>(c - '0')
                                         : static_cast<std::uint64_t>((c | 0x20) - 'a' + 10);
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

bool looks_chunked(std::string_view bytes) {
  const std::size_t first = bytes.find("\r\n");
  if (first == std::string_view::npos || first < 1 || first > 8) return false;
  for (char c : bytes.substr(0, first)) {
    if (!is_hex_digit(c) && c != ';') return false;
  }
  return true;
}

}  // namespace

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
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 9 && ascii_lower(line.substr(0, 9)) == "location:") {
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
  if (host != source) return std::string("host is not the answer's source address");
  if (!upnp_http::followable(host)) return std::string("address not allowed");
  return std::nullopt;
}

LocationCollector::Offer LocationCollector::offer(std::string_view datagram, const IpAddress& source) {
  Offer out;
  auto location = parse_location(datagram);
  if (!location) return out;
  out.location = std::move(*location);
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

std::optional<std::string_view> response_body(std::string_view response) {
  if (auto at = response.find("\r\n\r\n"); at != std::string_view::npos) return response.substr(at + 4);
  if (auto at = response.find("\n\n"); at != std::string_view::npos) return response.substr(at + 2);
  return std::nullopt;
}

std::string decode_body(std::string_view bytes) {
  if (!looks_chunked(bytes)) return std::string(bytes);
  std::string out;
  std::size_t position = 0;
  while (bytes.size() - position >= 2) {
    const std::size_t eol = bytes.find("\r\n", position);
    if (eol == std::string_view::npos) break;
    std::string_view size_line = bytes.substr(position, eol - position);
    const std::string checked = utf8_lossy(size_line);
    if (checked != size_line) size_line = "0";
    const auto size = parse_chunk_size(trim_unicode(size_line.substr(0, size_line.find(';'))));
    if (!size || *size == 0) break;
    const std::size_t data = eol + 2;
    if (*size > bytes.size() - data) break;
    const std::size_t data_end = data + static_cast<std::size_t>(*size);
    out.append(bytes.substr(data, data_end - data));
    position = data_end + 2;
    if (bytes.substr(data_end, 2) != "\r\n") break;
  }
  return out;
}

std::string resolve_url(std::string_view base, std::string_view url) {
  if (url.starts_with("http://") || url.starts_with("https://")) return std::string(url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (url.starts_with('/')) return fmt::format("{}{}", base, url);
  return fmt::format("{}/{}", base, url);
}

}  // namespace corvane::ssdp
