/*
 * Turns one request into bytes and a response head, read failure or body into the values and texts
 * the connection works with. Nothing here keeps state or touches a socket: the caller supplies the
 * sequence number and identities, and does the sending and reading. The body description serves
 * error texts, so it has an answer for bodies that don't parse.
 */
#include "airplay/ap2/ap2_rtsp_wire.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "airplay/ap2/bplist.hpp"
#include "base/text.hpp"

namespace corvane::ap2 {

std::vector<std::uint8_t> build_request(std::string_view method, std::string_view url, const RequestIdentity& identity,
                                        const RtspHeaders& extra, std::optional<std::string_view> content_type,
                                        std::span<const std::uint8_t> body) {
  // The client instance fills two headers, Client-Instance and DACP-ID, so the two can't differ.
  std::string head = fmt::format("{} {} RTSP/1.0\r\nCSeq: {}\r\nUser-Agent: {}\r\nClient-Instance: {}\r\nDACP-ID: {}\r\n"
                                 "Active-Remote: {}\r\n",
                                 method, url, identity.cseq, kUserAgent, identity.client_instance,
                                 identity.client_instance, identity.active_remote);
  if (content_type) head += fmt::format("Content-Type: {}\r\n", *content_type);
  for (const auto& [name, value] : extra) head += fmt::format("{}: {}\r\n", name, value);
  // Written even without a body, as "Content-Length: 0", and last, because its blank line ends the
  // head.
  head += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<Ap2RtspResponse> parse_ap2_response_head(std::string_view head) {
  if (head.empty()) return fail("empty RTSP status line");
  return airplay::parse_response_head(utf8_lossy(head));
}

Error ap2_read_error(airplay::RtspReadFailure failure) {
  using Kind = airplay::RtspReadFailure::Kind;
  switch (failure.kind) {
    case Kind::EndInHead:
    case Kind::EndInBody: return Error("AP2 RTSP: connection closed");
    case Kind::HeadTooLarge: return Error("AP2 RTSP response headers too large");
    case Kind::BodyTooLarge: return Error(fmt::format("AP2 RTSP response body too large ({} bytes)", failure.wanted));
    case Kind::Failed: break;
  }
  // Reached by `Kind::Failed` alone, the one kind whose own error is passed on; `failure` was
  // taken by value, so it can be moved out.
  return std::move(*failure.error);
}

std::string body_summary(std::span<const std::uint8_t> body) {
  if (body.empty()) return "";
  if (is_binary_plist(body)) {
    // A body that looks like a property list but doesn't parse falls through to the hex form.
    if (auto value = read_binary_plist(body)) return fmt::format(" (body: {})", plist_debug_string(*value));
  } else {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    const auto start = text.find_first_not_of(" \t\r\n");
    // Leading white space is skipped before the test, so an XML list after a blank line is still
    // recognised.
    if (start != std::string_view::npos && (text.substr(start).starts_with("<?xml") || text.substr(start).starts_with("<plist"))) {
      if (auto value = read_xml_plist(body)) return fmt::format(" (body: {})", plist_debug_string(*value));
    }
  }
  // A 100-byte body gives " (body 100B: ", the hex of its first 64 bytes and "…"; one of exactly
  // 64 bytes is shown whole, without the mark.
  const std::string hex = hex_text(body.first(std::min<std::size_t>(body.size(), 64)));
  return fmt::format(" (body {}B: {}{})", body.size(), hex, body.size() > 64 ? "…" : "");
}

}  // namespace corvane::ap2
