/*
 * Turns connection bytes into requests and builds the heads of answers, leaving sockets and answer
 * bodies to the caller. Bytes flow from a ByteSource through a small adapter into Beast's parser,
 * head first and then any body, and each read ends as a request, a refusal or an end. The reader's
 * buffer carries surplus bytes from one call to the next, so one reader has to stay with one
 * connection. For an answer, the caller's headers are filtered, the framing fields are set here,
 * and just the head is serialized.
 */
#include "http/http_wire.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "base/text.hpp"

namespace corvane::http {
namespace beast_http = boost::beast::http;

namespace {


bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case ('A' 0x41 becomes 'a' 0x61), and no other
  // character lands in the letter range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A ByteSource as Beast's SyncReadStream.
struct SourceStream {
  ByteSource& source;

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    // Filling just the first buffer is enough, since read_some may return short and Beast calls
    // again for more.
    const boost::asio::mutable_buffer buffer = *boost::asio::buffer_sequence_begin(buffers);
    return source.read_some(std::span(static_cast<char*>(buffer.data()), buffer.size()), ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

bool is_protocol_error(const boost::system::error_code& ec) {
  // Beast's parse errors share one category. The two exceptions mean that the connection closed,
  // between messages or inside one, not that the syntax was bad.
  return ec.category() == beast_http::make_error_code(beast_http::error::bad_method).category() &&
         ec != beast_http::error::partial_message && ec != beast_http::error::end_of_stream;
}

}  // namespace

std::size_t StringSource::read_some(std::span<char> buffer, boost::system::error_code& ec) {
  if (bytes_.empty()) {
    ec = boost::asio::error::eof;
    return 0;
  }
  // With 1000 bytes left, room for 512 and a cap of 100, a read hands over 100 and leaves 900.
  const std::size_t n = std::min({buffer.size(), bytes_.size(), max_read_});
  std::memcpy(buffer.data(), bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

ReadResult RequestReader::next(ByteSource& source, const std::function<bool()>& send_continue) {
  // A Beast parser handles a single message, so each call makes a new one; buffer_ outlives it and
  // may already hold the start of this request.
  beast_http::request_parser<beast_http::string_body> parser;
  // Beast takes this limit in 32 bits; without the clamp a setting of 4294967296 would wrap to 0.
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.max_header_bytes, UINT32_MAX)));
  parser.body_limit(limits_.max_body_bytes);
  SourceStream stream{source};
  boost::system::error_code ec;
  beast_http::read_header(stream, buffer_, parser, ec);
  if (!ec) source.head_done();
  // The parser is already done after the head when no body is announced, and then neither the
  // go-ahead nor a second read is needed.
  if (!ec && !parser.is_done()) {
    // Observed client behaviour: curl sends "Expect: 100-continue" with bodies above 1 KiB
    // and waits a second for the go-ahead.
    if (ascii_iequals(parser.get()[beast_http::field::expect], "100-continue") && !send_continue()) {
      return ReadEnd{"the client left before its body"};
    }
    beast_http::read(stream, buffer_, parser, ec);
  }
  // Both limit errors belong to the category is_protocol_error tests, so they must be picked out
  // first or they would be answered 400.
  if (ec == beast_http::error::body_limit) return Refusal{413, "request body too large"};
  if (ec == beast_http::error::header_limit) return Refusal{431, "request header fields too large"};
  // The connection closed before the first byte of a request, a normal end that carries no reason;
  // a close in mid-request falls through to the last check.
  if (ec == beast_http::error::end_of_stream) return ReadEnd{};
  if (ec == boost::asio::error::timed_out) return ReadEnd{"no complete request in time"};
  if (is_protocol_error(ec)) return Refusal{400, "bad request"};
  if (ec) return ReadEnd{ec.message()};

  auto message = parser.release();
  ParsedRequest request;
  request.verb = message.method();
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
  request.body = std::move(message.body());
  // An HTTP/1.0 client is answered without a keep-alive header, so it expects the close.
  request.keep_alive = message.version() == 11 && message.keep_alive();
  return request;
}

std::vector<ReadResult> parse_requests(std::string_view bytes, const HttpLimits& limits) {
  StringSource source(bytes);
  RequestReader reader(limits);
  std::vector<ReadResult> results;
  for (;;) {
    // Two complete requests give three entries: once the bytes run out, the source reports eof and
    // the reader returns a ReadEnd, which stops the loop.
    results.push_back(reader.next(source, [] { return true; }));
    if (!std::holds_alternative<ParsedRequest>(results.back())) return results;
  }
}

std::string serialize_head(unsigned status, const Headers& headers, std::uint64_t content_length,
                           std::string_view server_default, bool connection_close) {
  beast_http::response<beast_http::empty_body> head;
  head.version(11);
  head.result(status);
  head.insert(beast_http::field::date, http_date(std::chrono::system_clock::now()));
  std::string_view server = server_default;
  for (const auto& [name, value] : headers) {
    // The loop runs on after a match, so the last of several Server headers wins.
    if (ascii_iequals(name, "Server")) server = value;
  }
  head.insert(beast_http::field::server, server);
  for (const auto& [name, value] : headers) {
    // The framing headers, and the ones written above, are the facility's own.
    if (ascii_iequals(name, "Server") || ascii_iequals(name, "Date") || ascii_iequals(name, "Connection") ||
        ascii_iequals(name, "Content-Length") || ascii_iequals(name, "Transfer-Encoding")) {
      continue;
    }
    // insert keeps repeated names as separate lines, where set would replace the earlier one.
    head.insert(name, value);
  }
  // The length comes from the caller because the message here has an empty body from which none
  // could be derived.
  head.insert(beast_http::field::content_length, std::to_string(content_length));
  if (connection_close) head.insert(beast_http::field::connection, "close");

  beast_http::serializer<false, beast_http::empty_body> serializer{head};
  // Splitting makes the serializer hand out the head apart from the body, so the loop can stop at
  // is_header_done.
  serializer.split(true);
  std::string out;
  boost::system::error_code ec;
  do {
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      std::size_t total = 0;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(buffer.data()), buffer.size());
        total += buffer.size();
      }
      // The serializer advances by what is consumed here; without this call next would offer the
      // same bytes again.
      serializer.consume(total);
    });
  } while (!ec && !serializer.is_header_done());
  return out;
}

bool valid_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  for (unsigned char c : value) {
    // Refusing CR and LF keeps a value from starting a header line of its own. Non-ASCII bytes are
    // refused too, while an empty value passes.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::string http_date(std::chrono::system_clock::time_point when) {
  // Fixed English names, since strftime would follow the process locale and HTTP dates may not.
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // The _r form fills the local tm, so threads formatting dates at once share no buffer.
  gmtime_r(&seconds, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 94 and 10 print as 1994 and Nov.
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(tm.tm_wday)],
                     tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace corvane::http
