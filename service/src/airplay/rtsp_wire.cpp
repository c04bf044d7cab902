/*
 * Cuts a receiver's byte stream into RTSP responses. The reader gathers bytes until the blank
 * line, gives the text before it to the head parser, then collects as many body bytes as the
 * parsed headers announce. What arrived beyond the body is carried over to the next call, so one
 * reader must stay with one connection. Failures travel as a kind with its numbers, which the
 * AirPlay 1 wrapper turns into error texts.
 */
#include "airplay/rtsp_wire.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"

namespace corvane::airplay {
namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";

}  // namespace

const std::string* RtspResponse::header(std::string_view lower_name) const {
  const auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? nullptr : &it->second;
}

Result<RtspResponse> parse_response_head(std::string_view head) {
  if (!is_valid_utf8(head)) return fail("RTSP response headers were not UTF-8");
  // Reached when the stream starts with the terminator itself: the head then ends at offset 0.
  if (head.empty()) return fail("empty status line");
  std::vector<std::string_view> lines;
  // The `<=` gives a head that ends in a line feed one last empty line, and leaves `lines` with at
  // least one entry for the status line below.
  for (std::size_t start = 0; start <= head.size();) {
    std::size_t end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }

  RtspResponse response;
  const std::string_view status_line = lines.front();
  const std::size_t first_space = status_line.find(' ');
  if (first_space == std::string_view::npos) return fail("status line missing code");
  std::string_view code = status_line.substr(first_space + 1);
  // "RTSP/1.0 404 Not Found" gives the code "404" and the reason "Not Found"; only the first space
  // after the code splits. Without that space the reason stays empty.
  if (const std::size_t second_space = code.find(' '); second_space != std::string_view::npos) {
    response.reason = std::string(code.substr(second_space + 1));
    code = code.substr(0, second_space);
  }
  const auto status = parse_plus_decimal<std::uint16_t>(code);
  if (!status) {
    return std::unexpected(Error("not an unsigned 16-bit decimal number")
                               .context(fmt::format("parsing status code {}", sanitize_for_log(code, 64))));
  }
  response.status = *status;

  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    response.headers[ascii_lower(trim_unicode(lines[i].substr(0, colon)))] =
        std::string(trim_unicode(lines[i].substr(colon + 1)));
  }
  return response;
}

std::uint64_t content_length(const RtspResponse& response) {
  const std::string* value = response.header("content-length");
  return value ? parse_plus_decimal<std::uint64_t>(*value).value_or(0) : 0;
}

Result<std::size_t> TextSource::read_some(std::span<char> buffer) {
  // Gives 0 once the text is used up, which the reader takes as the end of the stream.
  const std::size_t n = std::min({buffer.size(), bytes_.size(), max_read_});
  std::memcpy(buffer.data(), bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

std::expected<RtspResponse, RtspReadFailure> RtspReader::next(RtspSource& source) {
  using Kind = RtspReadFailure::Kind;
  const auto failed = [](Error error) {
    return std::unexpected(RtspReadFailure{Kind::Failed, 0, 0, std::move(error)});
  };
  // The carried bytes are taken out at once, so after a failure nothing of the broken response is
  // left for a later call.
  std::string buffer = std::move(pending_);
  pending_.clear();
  buffer.reserve(2048);
  std::vector<char> chunk(limits_.read_chunk);

  // The head: at most max_head_bytes before the terminator. Reads never go past the point
  // where a terminator could still end in time.
  const std::size_t max_buffered = limits_.max_head_bytes + kTerminator.size();
  std::size_t searched = 0;
  std::size_t head_end = std::string::npos;
  for (;;) {
    head_end = buffer.find(kTerminator, searched);
    if (head_end != std::string::npos || buffer.size() >= max_buffered) break;
    // A terminator can straddle two reads, so the next search starts three bytes before the end:
    // with 10 bytes buffered it resumes at offset 7.
    searched = buffer.size() >= kTerminator.size() - 1 ? buffer.size() - (kTerminator.size() - 1) : 0;
    // With the default limits at most 65540 bytes are buffered: at 65000 the next read asks for
    // 540, not 1024.
    const std::size_t want = std::min(chunk.size(), max_buffered - buffer.size());
    auto n = source.read_some(std::span(chunk.data(), want));
    if (!n) return failed(std::move(n.error()));
    if (*n == 0) return std::unexpected(RtspReadFailure{Kind::EndInHead});
    buffer.append(chunk.data(), *n);
  }
  if (head_end == std::string::npos || head_end > limits_.max_head_bytes) {
    return std::unexpected(RtspReadFailure{Kind::HeadTooLarge, buffer.size()});
  }

  auto response = parse_head_(std::string_view(buffer).substr(0, head_end));
  if (!response) return failed(std::move(response.error()));

  const std::uint64_t length = content_length(*response);
  if (length > limits_.max_body_bytes) return std::unexpected(RtspReadFailure{Kind::BodyTooLarge, 0, length});

  const std::string_view after_head = std::string_view(buffer).substr(head_end + kTerminator.size());
  // With 300 bytes after the head and a length of 120, the body takes 120 and the other 180 wait
  // in `pending_`. The length was checked against the limit above, so narrowing it loses nothing.
  const std::string_view in_buffer = after_head.substr(0, std::min<std::size_t>(length, after_head.size()));
  response->body.reserve(length);
  response->body.assign(in_buffer.begin(), in_buffer.end());
  while (response->body.size() < length) {
    const std::size_t want = std::min<std::size_t>(chunk.size(), length - response->body.size());
    auto n = source.read_some(std::span(chunk.data(), want));
    if (!n) return failed(std::move(n.error()));
    if (*n == 0) return std::unexpected(RtspReadFailure{Kind::EndInBody, response->body.size(), length});
    response->body.insert(response->body.end(), chunk.data(), chunk.data() + *n);
  }
  // Empty whenever the loop above had to read, since the buffered bytes then all belonged to the
  // body.
  pending_ = std::string(after_head.substr(in_buffer.size()));
  return std::move(*response);
}

Result<RtspResponse> ResponseReader::next(RtspSource& source) {
  auto response = reader_.next(source);
  if (response) return std::move(*response);
  RtspReadFailure& failure = response.error();
  switch (failure.kind) {
    case RtspReadFailure::Kind::EndInHead: return fail("RTSP connection closed while waiting for response");
    case RtspReadFailure::Kind::HeadTooLarge:
      return fail("RTSP response headers too large ({} bytes, no end)", failure.got);
    case RtspReadFailure::Kind::BodyTooLarge: return fail("RTSP response body too large ({} bytes)", failure.wanted);
    case RtspReadFailure::Kind::EndInBody:
      return fail("RTSP body short read: got {} of {} bytes", failure.got, failure.wanted);
    case RtspReadFailure::Kind::Failed: break;
  }
  // Only `Failed` gets here, and the reader fills `error` for that kind alone, so the dereference
  // holds.
  return std::unexpected(std::move(*failure.error));
}

Result<RtspResponse> parse_response(std::string_view bytes) {
  TextSource source(bytes);
  return ResponseReader().next(source);
}

std::string rtsp_session_url(const IpAddress& local, std::uint64_t number) {
  return fmt::format("rtsp://{}/{}", url_host(local), number);
}

// 255 becomes "00000000000000FF".
std::string format_client_instance(std::uint64_t value) { return fmt::format("{:016X}", value); }

}  // namespace corvane::airplay
