// The RTSP/1.0 responses of AirPlay 1 receivers, read from bytes: a head of at most 64 KiB
// ending at the first CR LF CR LF, then a body of exactly "Content-Length" bytes (at most
// 1 MiB). The reader works on any byte source, so tests and the fuzzer feed it directly;
// the connection (rtsp.hpp) puts a socket behind it.
//
// Beast's response parser does not fit: it insists on an "HTTP/" version, refuses header
// lines without a colon, and reads a body without Content-Length to the end of the
// stream, while receivers answer "RTSP/1.0" and an absent length means no body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/net.hpp"
#include "http/http_wire.hpp"

namespace corvane::airplay {

// The head, terminator excluded: generous for any receiver's answer.
inline constexpr std::size_t kMaxRtspHeadBytes = 65536;
// The body: the largest answer a sender asks for (/auth-setup, a few dozen bytes; a
// GET_PARAMETER text) is far smaller. More is refused before anything is allocated for it.
inline constexpr std::size_t kMaxRtspBodyBytes = 1048576;
// Each receive asks for at most this much.
inline constexpr std::size_t kRtspReadChunk = 1024;

struct RtspResponse {
  std::uint16_t status = 0;
  std::string reason;                          // may be empty; as received
  std::map<std::string, std::string> headers;  // names lower-cased, values trimmed; the last of a name wins
  std::vector<std::uint8_t> body;

  // The value of a header, by its lower-case name; nullptr when absent.
  const std::string* header(std::string_view lower_name) const;
};

// The status line and headers of a head (the text before CR LF CR LF); the body is empty.
Result<RtspResponse> parse_response_head(std::string_view head);

// Reads the responses of one exchange one after another; bytes that arrived after a
// response's body wait in the reader for the next response. Errors carry no context.
class ResponseReader {
 public:
  Result<RtspResponse> next(http::ByteSource& source);

 private:
  std::string pending_;
};

// The first response in `bytes`, as though a receiver sent exactly these and then closed.
Result<RtspResponse> parse_response(std::string_view bytes);

// What both generations' requests carry: the URL of the in-session requests,
// "rtsp://{local}/{number}" (an IPv6 address in brackets), and a random identity value as
// 16 upper-case hex digits, zero-padded (Client-Instance, DACP-ID).
std::string rtsp_session_url(const IpAddress& local, std::uint64_t number);
std::string format_client_instance(std::uint64_t value);

}  // namespace corvane::airplay
