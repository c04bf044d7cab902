// The HTTP/1.1 server facility over real loopback sockets: framing, keep-alive, HEAD, the
// body cap, the read time-out, the connection cap and a client that goes away.
#include "http/http_facility.hpp"

#include "base/channel.hpp"

#include <sys/socket.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_client.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using http::HttpLimits;
using http::HttpRequest;
using http::HttpResponse;
using test::Connection;
using test::round_trip;
using test::make_request;

using Handler = std::function<void(HttpRequest&)>;

// A server whose request loop answers with `handler`. The loop thread owns what it uses
// and is left running when the test ends, as the program's loop is.
std::uint16_t serve(Handler handler, HttpLimits limits = {}, SocketAddress bind = {Ipv4Address::loopback(), 0}) {
  // With the default port 0 the system picks a free port, so the number has to be read back from
  // the bound server before clients can connect.
  auto server = http::HttpServer::bind(bind, limits);
  // The throw carries the bind error out of this helper. The IPv6 test below catches it and skips
  // itself on a host without IPv6.
  if (!server) throw std::runtime_error(server.error().message());
  const std::uint16_t port = (*server)->local_address().port;
  std::thread([server = *server, handler = std::move(handler)] {
    for (;;) {
      // The request lives for one turn of the loop, so a handler that returns without responding
      // has it destroyed right there. DroppedRequestClosesItsConnection relies on this.
      auto request = server->next_request();
      if (!request) return;
      handler(*request);
    }
  }).detach();
  return port;
}

// Answers "{method} {target} {body bytes}" as text.
void echo(HttpRequest& request) {
  (void)request.respond(HttpResponse::text(
      200, fmt::format("{} {} {}", request.method(), request.target(), request.body().size())));
}

TEST(HttpFacility, AnswerCarriesDateServerTypeAndLengthInThatOrder) {
  const auto port = serve(echo);
  const auto response = round_trip(port, make_request("GET", "/a?b=1", port));
  EXPECT_TRUE(response.raw.starts_with("HTTP/1.1 200 OK\r\n")) << response.raw;
  EXPECT_EQ(response.header_names(), (std::vector<std::string>{"Date", "Server", "Content-Type", "Content-Length"}));
  EXPECT_EQ(response.header("Server"), "corvane http");
  EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=UTF-8");
  // The pattern checks the shape of the date only, such as "Mon, 01 Jan 2024 00:00:00 GMT". It
  // would accept a wrong day or time.
  EXPECT_TRUE(std::regex_match(*response.header("Date"),
                               std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")));
  EXPECT_EQ(response.body, "GET /a?b=1 0");
}

TEST(HttpFacility, HeadKeepsTheLengthAndLeavesOutTheBody) {
  const auto port = serve([](HttpRequest& request) { (void)request.respond(HttpResponse::text(404, "not found")); });
  const auto response = round_trip(port, make_request("HEAD", "/", port));
  EXPECT_EQ(response.status, 404);
  // The 9 is the size of "not found", the body that a GET would have received.
  EXPECT_EQ(response.header("Content-Length"), "9");
  EXPECT_EQ(response.body, "");
}

TEST(HttpFacility, PipelinedRequestsOnOneConnectionAreAnsweredInOrder) {
  const auto port = serve(echo);
  Connection connection(port);
  // All three requests leave in one write. No line break follows "abc", so the server has to stop
  // after exactly 3 body bytes to find the start of the third request.
  connection.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nPOST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" +
                  make_request("GET", "/three", port));
  const std::string all = connection.receive_all(5s);
  const auto one = all.find("GET /one 0");
  const auto two = all.find("POST /two 3");
  const auto three = all.find("GET /three 0");
  // A failed find gives npos, the largest value of its type. Without these checks a missing last
  // answer would pass the order comparisons below.
  ASSERT_NE(one, std::string::npos) << all;
  ASSERT_NE(two, std::string::npos) << all;
  ASSERT_NE(three, std::string::npos) << all;
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  EXPECT_EQ(all.find("Connection"), std::string::npos) << "the facility sends no Connection header of its own";
}

TEST(HttpFacility, MethodAndTargetAsReceived) {
  const auto port = serve([](HttpRequest& request) {
    // Beast maps a method it does not know to verb::unknown. Methods are case-sensitive, so
    // "notify" is unknown while its text is still passed on, and the %41 in the target is not
    // decoded to "A".
    const bool known = request.verb() != boost::beast::http::verb::unknown;
    (void)request.respond(HttpResponse::text(200, fmt::format("{} {} {}", request.method(), known, request.target())));
  });
  EXPECT_EQ(round_trip(port, make_request("notify", "/gena?x=%41", port)).body, "notify false /gena?x=%41");
  EXPECT_EQ(round_trip(port, make_request("NOTIFY", "/", port)).body, "NOTIFY true /");
}

TEST(HttpFacility, BodyCapAnswers413) {
  HttpLimits limits;
  // The cap is inclusive: a body of 1000 bytes is echoed, while 1001 bytes are refused in each of
  // the cases below.
  limits.max_body_bytes = 1000;
  const auto port = serve(echo, limits);
  const std::string exact(1000, 'x');
  EXPECT_EQ(round_trip(port, make_request("POST", "/", port, exact)).body, "POST / 1000");

  struct Case {
    const char* what;
    std::string request;
  };
  // The chunked case declares no total. Its first chunk is 3e8 in hex, which is 1000 bytes and
  // still allowed, and the next chunk of one byte brings the body to 1001, so the excess shows
  // only while reading.
  const std::vector<Case> cases{
      {"declared length beyond the cap, body never sent",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n"},
      {"declared length beyond the cap with the body",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'y')},
      {"chunked body growing beyond the cap",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + exact + "\r\n1\r\nz\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const auto response = round_trip(port, c.request);
    EXPECT_EQ(response.status, 413) << c.what << "\n" << response.raw;
    EXPECT_EQ(response.body, "request body too large") << c.what;
    // The connection has to end here, because body bytes that were not read would otherwise be
    // taken for the start of the next request.
    EXPECT_EQ(response.header("Connection"), "close") << c.what;
  }
}

TEST(HttpFacility, DefaultLimits) {
  // Other tests override single fields and leave the rest as they are, so a changed default alters
  // what those tests run with too.
  const HttpLimits limits;
  EXPECT_EQ(limits.max_body_bytes, 1024u * 1024u);
  EXPECT_EQ(limits.head_timeout, 5s);
  EXPECT_EQ(limits.read_timeout, 10s);
  EXPECT_EQ(limits.send_timeout, 30s);
  EXPECT_EQ(limits.max_connections_per_peer, 16u);
  EXPECT_EQ(limits.streamed_send_buffer, 128u * 1024u);
}

// The head has a shorter time than the whole request: a connection that sends nothing is
// let go at the head's deadline, while a body may take the longer time.
TEST(HttpFacility, TheHeadHasAShorterDeadlineThanTheBody) {
  HttpLimits limits;
  limits.head_timeout = 300ms;
  limits.read_timeout = 5s;
  const auto port = serve(echo, limits);
  Connection silent(port);
  // Two seconds lie between the limits of 300 ms and 5 s, so a close within that time can only
  // come from the head's deadline.
  EXPECT_TRUE(silent.closed_within(2s));
  Connection slow_body(port);
  slow_body.send("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 4\r\n\r\nab");
  // The pause is longer than the head's 300 ms and shorter than the 5 s for the whole request. If
  // the head's deadline still ran during the body, the connection would be gone before "cd" is
  // sent.
  std::this_thread::sleep_for(800ms);
  slow_body.send("cd");
  EXPECT_EQ(test::parse_response(slow_body.receive_all(5s)).body, "POST / 4");
}

TEST(HttpFacility, Expect100ContinueGetsTheInterimAnswer) {
  const auto port = serve(echo);
  Connection connection(port);
  connection.send("POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // The body is held back until this answer arrives, as a client that sends Expect does. The exact
  // comparison also shows that nothing else was sent ahead of the body.
  EXPECT_EQ(connection.receive_some(5s), "HTTP/1.1 100 Continue\r\n\r\n");
  connection.send("abcd");
  EXPECT_EQ(test::parse_response(connection.receive_all(5s)).body, "POST /up 4");
}

TEST(HttpFacility, BrokenRequestsAreRefused) {
  HttpLimits limits;
  // The 4096-byte header below is well formed but twice this limit, which is why it gets 431 where
  // the malformed requests get 400.
  limits.max_header_bytes = 2048;
  const auto port = serve(echo, limits);
  EXPECT_EQ(round_trip(port, "GARBAGE\r\n\r\n").status, 400);
  EXPECT_EQ(round_trip(port, "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n").status, 400);
  EXPECT_EQ(round_trip(port, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n").status, 431);
  // The server still answers afterwards.
  EXPECT_EQ(round_trip(port, make_request("GET", "/", port)).status, 200);
}

TEST(HttpFacility, SlowRequestIsClosedAfterTheReadTimeoutWithoutStallingOthers) {
  HttpLimits limits;
  limits.read_timeout = 500ms;
  const auto port = serve(echo, limits);
  Connection slow(port);
  // The head is complete and 3 of the 10 declared bytes follow, so the server is left waiting
  // inside the body.
  slow.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  // Another client is served while the slow one dawdles.
  EXPECT_EQ(round_trip(port, make_request("GET", "/", port), 2s).body, "GET / 0");
  EXPECT_TRUE(slow.closed_within(5s));

  // An idle keep-alive connection is closed the same way.
  Connection idle(port);
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The answer is read first, so that the close awaited next comes from a connection idle between
  // two requests.
  EXPECT_NE(idle.receive_some(2s).find("GET / 0"), std::string::npos);
  EXPECT_TRUE(idle.closed_within(5s));
}

TEST(HttpFacility, ConnectionsBeyondTheCapAreClosedAtOnce) {
  HttpLimits limits;
  limits.max_connections = 2;
  const auto port = serve(echo, limits);
  Connection a(port);
  Connection b(port);
  // Both are accepted (and counted) before the third arrives.
  a.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  b.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // An answer proves that the server has taken the connection. Without this wait, the third could
  // be counted before one of the first two. Neither request asks for a close, so both keep their
  // places.
  ASSERT_FALSE(a.receive_some(5s).empty());
  ASSERT_FALSE(b.receive_some(5s).empty());
  Connection c(port);
  EXPECT_TRUE(c.closed_within(5s));
}

TEST(HttpFacility, DroppedRequestClosesItsConnection) {
  const auto port = serve([](HttpRequest&) {});
  Connection connection(port);
  connection.send(make_request("GET", "/", port));
  EXPECT_TRUE(connection.closed_within(5s));
}

// A request overwritten by the next one is dropped as if destroyed: its connection closes.
TEST(HttpFacility, OverwrittenRequestClosesItsConnection) {
  // The server is driven by hand here because the test must hold two requests at the same time,
  // which the loop in serve does not allow.
  auto server = http::HttpServer::bind({Ipv4Address::loopback(), 0});
  ASSERT_TRUE(server);
  const std::uint16_t port = (*server)->local_address().port;
  Connection first(port);
  first.send(make_request("GET", "/first", port));
  // Taking this request before the second client connects fixes which object belongs to which
  // connection.
  auto request = (*server)->next_request();
  ASSERT_TRUE(request);
  Connection second(port);
  second.send(make_request("GET", "/second", port));
  auto next = (*server)->next_request();
  ASSERT_TRUE(next);
  *request = std::move(*next);
  // The move assignment gives up the first request unanswered. The object now stands for the
  // second one, which can still be answered.
  EXPECT_TRUE(first.closed_within(5s));
  EXPECT_EQ(request->target(), "/second");
  (void)request->respond(HttpResponse::text(200, "ok"));
}

// A body reader that counts how often it was asked.
class CountingBody : public http::BodyReader {
 public:
  explicit CountingBody(std::shared_ptr<std::atomic<int>> calls) : calls_(std::move(calls)) {}
  // The reader gives at most 100 bytes a call and does not report an end, so the declared length
  // has to stop the sending.
  std::size_t read(std::span<std::uint8_t> buffer) override {
    calls_->fetch_add(1);
    // At 100 bytes per millisecond the answer of 1,000,000,000 bytes would take about 10,000
    // seconds, so the client that leaves is sure to do so in the middle of the body.
    std::this_thread::sleep_for(1ms);
    const std::size_t n = std::min<std::size_t>(buffer.size(), 100);
    std::fill_n(buffer.begin(), n, std::uint8_t{'s'});
    return n;
  }

 private:
  std::shared_ptr<std::atomic<int>> calls_;
};

TEST(HttpFacility, StreamedAnswerStopsAtItsDeclaredLengthAndAClientGoneIsSuccess) {
  // The channel brings the result of respond from the server's loop thread back to the test, one
  // entry per request.
  auto [tx, rx] = make_channel<Result<void>>(4);
  const auto port = serve([tx = std::move(tx)](HttpRequest& request) mutable {
    auto response = HttpResponse::streamed(200, std::make_unique<CountingBody>(std::make_shared<std::atomic<int>>()),
                                           request.target() == "/short" ? 250 : 1'000'000'000);
    tx.try_send(request.respond(std::move(response)));
  });

  // Full reads of 100 bytes would make 300 after the third, so the last one has to be cut to end
  // at 250.
  const auto whole = round_trip(port, make_request("GET", "/short", port));
  EXPECT_EQ(whole.header("Content-Length"), "250");
  EXPECT_TRUE(whole.body == std::string(250, 's')) << whole.body.size() << " bytes";
  EXPECT_TRUE(rx.recv_timeout(5s).value().has_value());

  {
    Connection leaving(port);
    leaving.send(make_request("GET", "/long", port));
    // Waiting for the first bytes makes sure that the answer has begun before the connection is
    // closed.
    ASSERT_FALSE(leaving.receive_some(5s).empty());
  }  // the client goes away mid-body
  const auto ended = rx.recv_timeout(10s);
  ASSERT_TRUE(ended);
  // The sender cannot prevent a client from leaving, so respond reports it as success and not as
  // an error.
  EXPECT_TRUE(ended->has_value()) << ended->error().message();
}

TEST(HttpFacility, AddHeaderChecksBytesAndReplacesContentType) {
  auto response = HttpResponse::text(200, "x");
  // HttpResponse::text has already set a Content-Type. The list compared below holds one such
  // entry, so this call replaced the value and did not add a second.
  EXPECT_TRUE(response.add_header("Content-Type", "application/json"));
  EXPECT_TRUE(response.add_header("TransferMode.dlna.org", "Streaming"));
  // A line break inside a value would end the header and start another one. The call returns false
  // and leaves the list as it was.
  EXPECT_FALSE(response.add_header("X-Bad", "a\r\nInjected: yes"));
  EXPECT_EQ(response.headers(), (std::vector<std::pair<std::string, std::string>>{
                                    {"Content-Type", "application/json"}, {"TransferMode.dlna.org", "Streaming"}}));
}

TEST(HttpFacility, BindFailureNamesTheAddress) {
  const auto port = serve(echo);
  // The first server's loop thread is still running and keeps the port, so this bind must fail.
  auto second = http::HttpServer::bind({Ipv4Address::loopback(), port});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), fmt::format("http bind 127.0.0.1:{} failed: Address already in use", port));
}

TEST(HttpFacility, IpV6WildcardAlsoTakesIpV4ClientsAndReportsThemAsIpV4) {
  std::uint16_t port = 0;
  try {
    port = serve(
        [](HttpRequest& request) {
          (void)request.respond(HttpResponse::text(200, request.remote() ? request.remote()->ip.to_string() : "-"));
        },
        {}, {Ipv6Address::any(), 0});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 here: " << e.what();
  }
  // On a socket that serves both families the system reports an IPv4 client in the mapped form
  // ::ffff:127.0.0.1. The facility has to turn it back into the plain address.
  EXPECT_EQ(round_trip(port, make_request("GET", "/", port)).body, "127.0.0.1");
}

}  // namespace
}  // namespace corvane
