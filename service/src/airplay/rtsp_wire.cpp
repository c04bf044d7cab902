#include "airplay/rtsp_wire.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/error.hpp>

#include "base/text.hpp"

namespace corvane::airplay {
namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";

Error source_error(const boost::system::error_code& ec) { return Error(ec.message()); }

}  // namespace

const std::string* RtspResponse::header(std::string_view lower_name) const {
  const auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? nullptr : &it->second;
}

Result<RtspResponse> parse_response_head(std::string_view head) {
  if (!is_valid_utf8(head)) return fail("RTSP response headers were not UTF-8");
  if (head.empty()) return fail("empty status line");
  std::vector<std::string_view> lines;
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

Result<RtspResponse> ResponseReader::next(http::ByteSource& source) {
  std::string buffer = std::move(pending_);
  pending_.clear();
  buffer.reserve(2048);
  char chunk[kRtspReadChunk];

  // The head: at most kMaxRtspHeadBytes before the terminator. Reads never go past the
  // point where a terminator could still end in time, so the limit does not depend on how
  // the bytes happen to be split into segments.
  constexpr std::size_t kMaxBuffered = kMaxRtspHeadBytes + kTerminator.size();
  std::size_t searched = 0;
  std::size_t head_end = std::string::npos;
  for (;;) {
    head_end = buffer.find(kTerminator, searched);
    if (head_end != std::string::npos || buffer.size() >= kMaxBuffered) break;
    searched = buffer.size() >= kTerminator.size() - 1 ? buffer.size() - (kTerminator.size() - 1) : 0;
    boost::system::error_code ec;
    const std::size_t want = std::min(kRtspReadChunk, kMaxBuffered - buffer.size());
    const std::size_t n = source.read_some(std::span(chunk, want), ec);
    if (n == 0) {
      if (ec && ec != boost::asio::error::eof) return std::unexpected(source_error(ec));
      return fail("RTSP connection closed while waiting for response");
    }
    buffer.append(chunk, n);
  }
  if (head_end == std::string::npos || head_end > kMaxRtspHeadBytes) {
    return fail("RTSP response headers too large ({} bytes, no end)", buffer.size());
  }

  auto response = parse_response_head(std::string_view(buffer).substr(0, head_end));
  if (!response) return response;

  std::size_t length = 0;
  if (const std::string* value = response->header("content-length")) {
    length = parse_plus_decimal<std::uint64_t>(*value).value_or(0);
  }
  if (length > kMaxRtspBodyBytes) return fail("RTSP response body too large ({} bytes)", length);

  const std::string_view after_head = std::string_view(buffer).substr(head_end + kTerminator.size());
  const std::string_view in_buffer = after_head.substr(0, std::min(length, after_head.size()));
  response->body.reserve(length);
  response->body.assign(in_buffer.begin(), in_buffer.end());
  while (response->body.size() < length) {
    boost::system::error_code ec;
    const std::size_t want = std::min(kRtspReadChunk, length - response->body.size());
    const std::size_t n = source.read_some(std::span(chunk, want), ec);
    if (n == 0) {
      if (ec && ec != boost::asio::error::eof) return std::unexpected(source_error(ec));
      return fail("RTSP body short read: got {} of {} bytes", response->body.size(), length);
    }
    response->body.insert(response->body.end(), chunk, chunk + n);
  }
  pending_ = std::string(after_head.substr(in_buffer.size()));
  return response;
}

Result<RtspResponse> parse_response(std::string_view bytes) {
  http::StringSource source(bytes);
  return ResponseReader().next(source);
}

std::string rtsp_session_url(const IpAddress& local, std::uint64_t number) {
  return fmt::format("rtsp://{}/{}", url_host(local), number);
}

std::string format_client_instance(std::uint64_t value) { return fmt::format("{:016X}", value); }

}  // namespace corvane::airplay
