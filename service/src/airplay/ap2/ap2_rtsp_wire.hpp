// The AirPlay 2 RTSP wire format on bytes: building one request, reading one response head
// (with the AirPlay 1 client's head parser), the limits and texts with which the RTSP reader
// both generations share (airplay/rtsp_wire.hpp) reads AirPlay 2 responses, and the short
// description of a response body that error texts carry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "airplay/rtsp_wire.hpp"
#include "base/error.hpp"

namespace corvane::ap2 {

using RtspHeaders = std::vector<std::pair<std::string, std::string>>;

// Status, reason, headers (names trimmed and lower-cased, values trimmed, the last of a
// name wins) and body.
using Ap2RtspResponse = airplay::RtspResponse;

// The identities every request carries.
struct RequestIdentity {
  std::uint32_t cseq = 0;
  std::string_view client_instance;
  std::string_view active_remote;
};

inline constexpr std::string_view kUserAgent = "AirPlay/665.13.1";

// "{method} {url} RTSP/1.0", CSeq, User-Agent, Client-Instance, DACP-ID, Active-Remote,
// Content-Type (when given), the extra headers in order, Content-Length (always), a blank
// line, then the body.
std::vector<std::uint8_t> build_request(std::string_view method, std::string_view url, const RequestIdentity& identity,
                                        const RtspHeaders& extra, std::optional<std::string_view> content_type,
                                        std::span<const std::uint8_t> body);

// The head (the bytes before CR LF CR LF): status, reason and headers; the body is left
// empty. Invalid UTF-8 is read with replacement characters rather than refused.
Result<Ap2RtspResponse> parse_ap2_response_head(std::string_view head);

// What a receiver can make the connection hold: a head of at most 1 MiB (one that never
// ends is cut off there), a body of at most 1 MiB (refused before it is read), plain reads
// of at most 2048 bytes.
inline constexpr airplay::RtspReadLimits kAp2ReadLimits{1024 * 1024, 1024 * 1024, 2048};

// A response that could not be read, in AirPlay 2's words: "AP2 RTSP: connection closed"
// for a stream that ended, "AP2 RTSP response headers too large", "AP2 RTSP response body
// too large ({} bytes)"; the source's and the parser's errors as they are.
Error ap2_read_error(airplay::RtspReadFailure failure);

// "" for an empty body; " (body: {})" with the property list's debug form; otherwise
// " (body {n}B: {hex of the first 64 bytes}{…})".
std::string body_summary(std::span<const std::uint8_t> body);

}  // namespace corvane::ap2
