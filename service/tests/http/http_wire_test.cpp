// The server's wire format on bytes: requests read as tables of byte strings, answer heads
// written byte for byte.
#include "http/http_wire.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using boost::beast::http::verb;
using http::ParsedRequest;
using http::ReadEnd;
using http::Refusal;

// Feeds the bytes of a whole connection to the request reader and compares the list of results it
// gives, then checks the writer of answer heads against exact text. The reader's list holds one
// entry for each complete request and closes with either a refusal or an end of reading, so the
// entry counts below include that last entry. request_at picks an entry and throws if the index is
// out of range or the entry is not a request, which fails the test instead of reading the wrong
// kind. The header and date checks at the end cover pieces used in such heads.
const ParsedRequest& request_at(const std::vector<http::ReadResult>& results, std::size_t i) {
  return std::get<ParsedRequest>(results.at(i));
}

TEST(HttpWire, RequestsAsRead) {
  struct Case {
    std::string bytes;
    verb method;
    std::string method_text;
    std::string target;
    std::string body;
    bool keep_alive;
  };
  // The flag depends on the version as well as the header: both HTTP/1.0 requests expect false,
  // even the one that sends keep-alive. Method names are case-sensitive, so lower-case notify maps
  // to verb::unknown while its text is kept as sent. The chunked body joins its parts without the
  // size lines: 3 bytes "abc" and 2 bytes "de" give "abcde".
  const std::vector<Case> cases{
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", verb::get, "GET", "/healthz", "", true},
      {"GET /?a=1&b=%20 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", verb::get, "GET", "/?a=1&b=%20", "", false},
      {"HEAD /stream.raw HTTP/1.0\r\n\r\n", verb::head, "HEAD", "/stream.raw", "", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", verb::get, "GET", "/", "", false},
      {"NOTIFY /gena HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", verb::notify, "NOTIFY", "/gena", "abc", true},
      {"notify /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz", verb::unknown, "notify", "/x", "z", true},
      {"POST /api/select HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       verb::post, "POST", "/api/select", "abcde", true},
  };
  for (const auto& c : cases) {
    const auto results = http::parse_requests(c.bytes);
    // One request and the end that follows it make two entries. The check must stop the test here,
    // because index 1 is read without a bounds check below.
    ASSERT_EQ(results.size(), 2u) << c.bytes;
    const auto& request = request_at(results, 0);
    EXPECT_EQ(request.verb, c.method) << c.bytes;
    EXPECT_EQ(request.method, c.method_text) << c.bytes;
    EXPECT_EQ(request.target, c.target) << c.bytes;
    EXPECT_EQ(request.body, c.body) << c.bytes;
    EXPECT_EQ(request.keep_alive, c.keep_alive) << c.bytes;
    EXPECT_EQ(std::get<ReadEnd>(results[1]).reason, "") << "a clean end after the request";
  }
}

TEST(HttpWire, HeadersInTheOrderReceived) {
  const auto results = http::parse_requests("NOTIFY / HTTP/1.1\r\nHost: a\r\nSID: uuid:1\r\nSEQ: 0\r\n\r\n");
  // The comparison is on a sequence, so a reader that sorted or regrouped the names would fail:
  // SID must stay before SEQ.
  EXPECT_EQ(request_at(results, 0).headers,
            (http::Headers{{"Host", "a"}, {"SID", "uuid:1"}, {"SEQ", "0"}}));
}

TEST(HttpWire, PipelinedRequestsComeOneByOne) {
  // The body "ok" runs straight into the next GET, so just the Content-Length of 2 marks the
  // boundary. Reading one byte more or less would spoil the third request line. Three requests and
  // the end give four entries.
  const auto results =
      http::parse_requests("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nPOST /2 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n"
                           "okGET /3 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(request_at(results, 0).target, "/1");
  EXPECT_EQ(request_at(results, 1).body, "ok");
  EXPECT_EQ(request_at(results, 2).target, "/3");
}

TEST(HttpWire, RefusalsAndBrokenRequests) {
  // Small limits keep the inputs short. A declared length of 9 is refused although no body byte
  // follows, and a chunk of 9 bytes is refused too, both being one over the limit of 8. The 80
  // letters of the X header alone exceed 64.
  http::HttpLimits limits;
  limits.max_body_bytes = 8;
  limits.max_header_bytes = 64;
  struct Case {
    std::string bytes;
    std::optional<unsigned> refusal;  // none: the connection just ends
    std::string reason;
  };
  const std::vector<Case> cases{
      {"POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n", 413, ""},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n0\r\n\r\n", 413, ""},
      {"GET / HTTP/1.1\r\nX: " + std::string(80, 'a') + "\r\n\r\n", 431, ""},
      {"GARBAGE\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400, ""},
      {"GET / HTTP/2.5\r\n\r\n", 400, ""},
      {"GET /a b HTTP/1.1\r\n\r\n", 400, ""},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", std::nullopt, "partial message"},
      {"GET / HTTP/1.1\r\nHost", std::nullopt, "partial message"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto results = http::parse_requests(c.bytes, limits);
    // A refusal or a broken message is the sole entry: no request comes before it, and no separate
    // end follows a refusal.
    ASSERT_EQ(results.size(), 1u) << c.bytes;
    if (c.refusal) {
      // The kind is asserted before std::get, which would otherwise throw and hide which input
      // failed.
      ASSERT_TRUE(std::holds_alternative<Refusal>(results[0])) << c.bytes;
      EXPECT_EQ(std::get<Refusal>(results[0]).status, *c.refusal) << c.bytes;
    } else {
      ASSERT_TRUE(std::holds_alternative<ReadEnd>(results[0])) << c.bytes;
      EXPECT_EQ(std::get<ReadEnd>(results[0]).reason, c.reason) << c.bytes;
    }
  }
  EXPECT_EQ(std::get<Refusal>(http::parse_requests(cases[0].bytes, limits)[0]).text, "request body too large");
}

// Replaces the changing time with a fixed letter so that whole heads can be compared. The pattern
// stops at the carriage return, so the headers after Date stay untouched.
std::string without_date(std::string head) {
  return std::regex_replace(head, std::regex("Date: [^\r]+\r\n"), "Date: D\r\n");
}

TEST(HttpWire, AnswerHeads) {
  // Fixes the order as well as the text: status line, Date, Server, the answer's own headers, then
  // Content-Length. The second head uses a length of 4294967294, which a signed 32-bit number
  // cannot hold, so narrowing it would show up here.
  EXPECT_EQ(without_date(http::serialize_head(404, {{"Content-Type", "text/plain; charset=UTF-8"}}, 9, "corvane http")),
            "HTTP/1.1 404 Not Found\r\nDate: D\r\nServer: corvane http\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\nContent-Length: 9\r\n\r\n");
  // The answer's own Server replaces the default in place; framing headers are the wire's.
  EXPECT_EQ(without_date(http::serialize_head(200,
                                              {{"Server", "corvane http"},
                                               {"Connection", "close"},
                                               {"Content-Type", "audio/vnd.wave;codec=1"},
                                               {"Content-Length", "1"},
                                               {"Transfer-Encoding", "chunked"},
                                               {"TransferMode.dlna.org", "Streaming"}},
                                              4294967294, "default")),
            "HTTP/1.1 200 OK\r\nDate: D\r\nServer: corvane http\r\nContent-Type: audio/vnd.wave;codec=1\r\n"
            "TransferMode.dlna.org: Streaming\r\nContent-Length: 4294967294\r\n\r\n");
  // With the last argument true, Connection: close is added after the length. A zero length is
  // still written, so the client knows that no body follows.
  EXPECT_EQ(without_date(http::serialize_head(413, {}, 0, "s", true)),
            "HTTP/1.1 413 Payload Too Large\r\nDate: D\r\nServer: s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(HttpWire, HeaderBytes) {
  EXPECT_TRUE(http::valid_header("TransferMode.dlna.org", "Streaming"));
  // Tabs and spaces are allowed inside a value, though a space in a name is refused below.
  EXPECT_TRUE(http::valid_header("X", "a\tb c"));
  // A line break inside a value would end the header early and turn "Y: z" into a header of its
  // own.
  EXPECT_FALSE(http::valid_header("X", "a\r\nY: z"));
  // The two bytes after "caf" are above the ASCII range, so the value is refused even though they
  // form valid UTF-8.
  EXPECT_FALSE(http::valid_header("X", "caf\xc3\xa9"));
  EXPECT_FALSE(http::valid_header("X Y", "v"));
  EXPECT_FALSE(http::valid_header("X:", "v"));
  EXPECT_FALSE(http::valid_header("", "v"));
}

TEST(HttpWire, HttpDate) {
  // 784111777 s is 9075 whole days and 31777 s, and 31777 s is 8 h 49 min 37 s. Day 9075 counted
  // from Thursday, 1 January 1970 is a Sunday, since 9075 leaves 3 when divided by 7.
  EXPECT_EQ(http::http_date(std::chrono::system_clock::from_time_t(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace corvane
