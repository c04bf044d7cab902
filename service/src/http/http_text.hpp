// The texts the web routes read and write: JSON and HTML escaping as the page and the API
// use them, the plain text searches that find the select id and the latency query, and the
// Host and Origin check of the JSON API. Pure functions on bytes (but for the lookup of
// this machine's own names).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::http_server {

// A JSON string literal: quote, backslash, \t, \n, \r and \u00XX for other control
// characters escaped; everything else, non-ASCII included, unchanged.
std::string json_string(std::string_view text);
// &, <, >, " and ' as HTML entities (the ampersand first, so nothing is escaped twice).
std::string html_escape(std::string_view text);

// The string value of the first `"key"` in a JSON text, found by a plain text search: the
// first colon after the key, the first quote after that, up to the next unescaped quote;
// \", \\, \n, \r and \t are decoded, other escapes kept as written.
std::optional<std::string> extract_json_string_field(std::string_view body, std::string_view key);
// The first `ms` parameter of a target's query; 0 when absent or not a 64-bit decimal
// (one optional sign, digits only, no percent-decoding).
std::int64_t query_ms(std::string_view target);

// Whether a JSON API request may act: its Host is an IP literal, "localhost", the
// advertised address or one of `host_names` (any port, any letter case), and an Origin,
// when sent, is "http://" and that Host. Keeps other web pages (cross-site requests, DNS
// rebinding) from using the API through the user's browser.
bool api_request_allowed(std::optional<std::string_view> host_header, std::optional<std::string_view> origin,
                         std::string_view advertise_host, std::span<const std::string> host_names = {});

// This machine's own names a browser on the LAN may use: the host name and its mDNS form
// "{name}.local" (the bare name too when the host name is itself "….local").
std::vector<std::string> own_host_names();

}  // namespace corvane::http_server
