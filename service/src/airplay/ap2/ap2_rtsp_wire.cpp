#include "airplay/ap2/ap2_rtsp_wire.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "airplay/ap2/bplist.hpp"
#include "base/text.hpp"

namespace corvane::ap2 {

std::vector<std::uint8_t> build_request(std::string_view method, std::string_view url, const RequestIdentity& identity,
                                        const RtspHeaders& extra, std::optional<std::string_view> content_type,
                                        std::span<const std::uint8_t> body) {
  std::string head = fmt::format("{} {} RTSP/1.0\r\nCSeq: {}\r\nUser-Agent: {}\r\nClient-Instance: {}\r\nDACP-ID: {}\r\n"
                                 "Active-Remote: {}\r\n",
                                 method, url, identity.cseq, kUserAgent, identity.client_instance,
                                 identity.client_instance, identity.active_remote);
  if (content_type) head += fmt::format("Content-Type: {}\r\n", *content_type);
  for (const auto& [name, value] : extra) head += fmt::format("{}: {}\r\n", name, value);
  head += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<Ap2RtspResponse> parse_response_head(std::string_view head) {
  const std::string text = utf8_lossy(head);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  if (lines.empty()) return fail("empty RTSP status line");

  // Protocol, code and reason, split at single spaces; the reason keeps its inner spaces.
  const std::string_view status_line = lines.front();
  const auto first_space = status_line.find(' ');
  if (first_space == std::string_view::npos) return fail("status line missing code");
  std::string_view after = status_line.substr(first_space + 1);
  const auto second_space = after.find(' ');
  const std::string_view code = after.substr(0, second_space);
  Ap2RtspResponse response;
  const auto status = parse_plus_decimal<std::uint16_t>(code);
  if (!status) {
    return std::unexpected(
        Error(fmt::format("invalid 16-bit decimal {}", debug_quote(sanitize_for_log(code, 32)))).context("parsing status code"));
  }
  response.status = *status;
  if (second_space != std::string_view::npos) response.reason = std::string(after.substr(second_space + 1));

  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    response.headers[ascii_lower(trim_unicode(lines[i].substr(0, colon)))] =
        std::string(trim_unicode(lines[i].substr(colon + 1)));
  }
  return response;
}

std::uint64_t content_length(const Ap2RtspResponse& response) {
  const auto it = response.headers.find("content-length");
  if (it == response.headers.end()) return 0;
  return parse_plus_decimal<std::uint64_t>(it->second).value_or(0);
}

std::string body_summary(std::span<const std::uint8_t> body) {
  if (body.empty()) return "";
  if (plist::is_binary_plist(body)) {
    if (auto value = plist::read_binary(body)) return fmt::format(" (body: {})", plist::debug_string(*value));
  } else {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    const auto start = text.find_first_not_of(" \t\r\n");
    if (start != std::string_view::npos && (text.substr(start).starts_with("<?xml") || text.substr(start).starts_with("<plist"))) {
      if (auto value = plist::read_xml(body)) return fmt::format(" (body: {})", plist::debug_string(*value));
    }
  }
  std::string hex;
  for (std::size_t i = 0; i < std::min<std::size_t>(body.size(), 64); ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", body[i]);
  return fmt::format(" (body {}B: {}{})", body.size(), hex, body.size() > 64 ? "…" : "");
}

}  // namespace corvane::ap2
