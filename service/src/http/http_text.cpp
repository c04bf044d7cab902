/*
 * Scans bytes directly to decide whether an API request may act and to pull single values out of
 * bodies and targets, without a full JSON or URL parser. The access check runs as a chain: the
 * Host header is reduced to its bare host, that host is compared with the accepted names, and only
 * then is an Origin compared with the whole Host header, port included. Malformed input ends in an
 * empty optional, false or 0. Nothing is kept between calls.
 */
#include "http/http_text.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/text.hpp"

namespace corvane::http_server {
namespace {


// Splits "host:port" or "[v6]:port" and returns the host; none when malformed.
std::optional<std::string_view> host_of(std::string_view host_header) {
  std::string_view host = host_header;
  std::string_view port;
  // Brackets are taken off first because an IPv6 address has colons of its own: "[::1]:8080" gives
  // host "::1" and port "8080", while "[::1]x" is refused.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && !port.starts_with(':')) return std::nullopt;
    if (!port.empty()) port.remove_prefix(1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    // A bare "::1" ends here: the split at its first colon leaves ":1" as the port, which holds
    // another colon.
    if (port.find(':') != std::string_view::npos) return std::nullopt;
  }
  // An empty port passes, so "host:" counts as "host"; the number's range is not checked.
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  return host;
}

// One optional sign, then decimal digits only, in 64 bits; anything else is 0.
std::int64_t parse_ms(std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return 0;
  // std::from_chars reads a minus but rejects a plus, so "+250" is parsed as "250" and "-250" goes
  // in whole.
  const std::string_view number = value.front() == '+' ? digits : value;
  std::int64_t ms = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), ms);
  // Digits alone can still overflow: 9223372036854775808 is one past the 64-bit maximum and gives
  // 0.
  if (error != std::errc() || end != number.data() + number.size()) return 0;
  return ms;
}

bool is_ip_literal(std::string_view text) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(text), ec);
  return !ec;
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // Without the cast, UTF-8 bytes would be negative where char is signed and would be
        // escaped as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::optional<std::string> extract_json_string_field(std::string_view body, std::string_view key) {
  // The quotes are part of the search, so the key "id" does not match inside "uuid".
  const std::string quoted = "\"" + std::string(key) + "\"";
  const auto at = body.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  const auto colon = body.find(':', at + quoted.size());
  if (colon == std::string_view::npos) return std::nullopt;
  const auto open = body.find('"', colon + 1);
  if (open == std::string_view::npos) return std::nullopt;
  std::string value;
  for (std::size_t i = open + 1; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"') return value;
    if (c != '\\') {
      value += c;
      continue;
    }
    if (i + 1 == body.size()) {
      value += c;  // a lone backslash at the very end stays; the closing quote is missing
      break;
    }
    // Stepping over the escaped character here keeps an escaped quote from ending the value.
    const char next = body[++i];
    switch (next) {
      case '"': value += '"'; break;
      case '\\': value += '\\'; break;
      case 'n': value += '\n'; break;
      case 'r': value += '\r'; break;
      case 't': value += '\t'; break;
      default:
        value += '\\';
        value += next;
    }
  }
  // Text collected without a closing quote is dropped, not returned in part.
  return std::nullopt;
}

std::int64_t query_ms(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return 0;
  std::string_view query = target.substr(question + 1);
  for (;;) {
    const auto amp = query.find('&');
    // On the last piece amp is npos and substr takes the rest. For "a=1&ms=250" the pieces are
    // "a=1" and then "ms=250", which returns 250.
    const std::string_view piece = query.substr(0, amp);
    if (const auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == "ms") {
      return parse_ms(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return 0;
    query.remove_prefix(amp + 1);
  }
}

std::string html_escape(std::string_view text) { return escape_markup(text, "&#39;"); }

bool api_request_allowed(std::optional<std::string_view> host_header, std::optional<std::string_view> origin,
                         std::string_view advertise_host, std::span<const std::string> host_names) {
  if (!host_header) return false;
  const auto host = host_of(*host_header);
  if (!host) return false;
  const bool advertised = !advertise_host.empty() && ascii_iequals(*host, advertise_host);
  const bool own_name = std::ranges::any_of(
      host_names, [&](const std::string& name) { return !name.empty() && ascii_iequals(*host, name); });
  if (!is_ip_literal(*host) && !ascii_iequals(*host, "localhost") && !advertised && !own_name) return false;
  // Browsers send Origin with every cross-origin request and with same-origin POSTs; our
  // own page's origin is this very host.
  if (origin) return ascii_iequals(*origin, "http://" + std::string(*host_header));
  // Without an Origin the Host check alone decides, which admits clients that send none, such as
  // curl.
  return true;
}

std::vector<std::string> own_host_names() {
  std::array<char, 256> buffer{};
  // A truncated name need not be terminated, so the last byte of the zeroed buffer is withheld
  // from the call.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0 || buffer[0] == '\0') return {};
  const std::string name(buffer.data());
  constexpr std::string_view kLocal = ".local";
  // The strict comparison keeps a name that is just ".local" from being cut to an empty one.
  // "box.local" also yields "box", and "box" also yields "box.local".
  if (name.size() > kLocal.size() && ascii_iequals(std::string_view(name).substr(name.size() - kLocal.size()), kLocal)) {
    return {name, name.substr(0, name.size() - kLocal.size())};
  }
  return {name, name + std::string(kLocal)};
}

}  // namespace corvane::http_server
