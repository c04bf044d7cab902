// The RTSP/1.0 responses of AirPlay receivers, read from bytes, for both generations: a
// head ending at the first CR LF CR LF, then a body of exactly "Content-Length" bytes. One
// reader (`RtspReader`) does it over any `RtspSource`; each client gives it its limits and
// its head parser and words its failures: AirPlay 1 through `ResponseReader` (a head of at
// most 64 KiB, a body of at most 1 MiB), AirPlay 2 in ap2_rtsp_wire.hpp. Tests and the
// fuzzers feed the reader directly; the connections put a socket behind it (rtsp_socket.hpp),
// or, for AirPlay 2, the sealed control channel.
//
// Beast's response parser does not fit: it insists on an "HTTP/" version, refuses header
// lines without a colon, and reads a body without Content-Length to the end of the
// stream, while receivers answer "RTSP/1.0" and an absent length means no body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/net.hpp"

namespace corvane::airplay {

// AirPlay 1's limits. The head, terminator excluded: generous for any receiver's answer.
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

// The status line and headers of a head (the text before CR LF CR LF), which must be UTF-8;
// the body is empty.
Result<RtspResponse> parse_response_head(std::string_view head);

// "content-length" as an unsigned decimal (a leading "+" accepted); absent or unreadable is 0.
std::uint64_t content_length(const RtspResponse& response);

// Where response bytes come from. Unlike the HTTP server's byte source, a failure is an
// error of the source's own: the sealed control channel fails with texts no error code has.
class RtspSource {
 public:
  virtual ~RtspSource() = default;
  // At most `buffer.size()` bytes (at least one), 0 at the end of the stream, or the failure.
  virtual Result<std::size_t> read_some(std::span<char> buffer) = 0;
};

// The bytes of a text, at most `max_read` at a time, then the end of the stream.
class TextSource final : public RtspSource {
 public:
  explicit TextSource(std::string_view bytes, std::size_t max_read = SIZE_MAX) : bytes_(bytes), max_read_(max_read) {}
  Result<std::size_t> read_some(std::span<char> buffer) override;

 private:
  std::string_view bytes_;
  std::size_t max_read_;
};

struct RtspReadLimits {
  std::size_t max_head_bytes = kMaxRtspHeadBytes;  // terminator excluded
  std::size_t max_body_bytes = kMaxRtspBodyBytes;
  std::size_t read_chunk = kRtspReadChunk;  // the most one read asks for
};

// Why no response could be read, for the client to word.
struct RtspReadFailure {
  enum class Kind {
    EndInHead,     // the stream ended before the head did
    HeadTooLarge,  // no end of the head within the limit; `got` bytes were buffered
    BodyTooLarge,  // `wanted` bytes announced
    EndInBody,     // the stream ended after `got` of the `wanted` body bytes
    Failed,        // `error`: the source's, or the head parser's
  };
  Kind kind = Kind::Failed;
  std::uint64_t got = 0;
  std::uint64_t wanted = 0;
  std::optional<Error> error;
};

using RtspHeadParser = Result<RtspResponse> (*)(std::string_view head);

// Reads the responses of one connection one after another; bytes that arrived after a
// response's body wait in the reader for the next response. Reads never go past the point
// where the head could still end within its limit, nor past the body, so the limits do not
// depend on how the bytes happen to be split into segments.
class RtspReader {
 public:
  explicit RtspReader(RtspReadLimits limits = {}, RtspHeadParser parse_head = &parse_response_head)
      : limits_(limits), parse_head_(parse_head) {}
  std::expected<RtspResponse, RtspReadFailure> next(RtspSource& source);

 private:
  RtspReadLimits limits_;
  RtspHeadParser parse_head_;
  std::string pending_;
};

// AirPlay 1's reader: its limits, its head parser and its texts ("RTSP connection closed
// while waiting for response", "RTSP response headers too large ({} bytes, no end)", "RTSP
// response body too large ({} bytes)", "RTSP body short read: got {} of {} bytes"; the
// source's and the parser's errors as they are). Errors carry no context.
class ResponseReader {
 public:
  Result<RtspResponse> next(RtspSource& source);

 private:
  RtspReader reader_;
};

// The first response in `bytes`, as though a receiver sent exactly these and then closed.
Result<RtspResponse> parse_response(std::string_view bytes);

// What both generations' requests carry: the URL of the in-session requests,
// "rtsp://{local}/{number}" (an IPv6 address in brackets), and a random identity value as
// 16 upper-case hex digits, zero-padded (Client-Instance, DACP-ID).
std::string rtsp_session_url(const IpAddress& local, std::uint64_t number);
std::string format_client_instance(std::uint64_t value);

}  // namespace corvane::airplay
