// The server's routes over real loopback sockets, with recording callbacks in place of the
// controller: status, content type and exact body bytes of every route.
#include "http/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/socket.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using http_server::HttpServerConfig;
using test::make_request;
using test::RawResponse;

constexpr const char* kText = "text/plain; charset=UTF-8";
constexpr const char* kJson = "application/json; charset=utf-8";
// The three escaped bytes are one dash in UTF-8. They count as three in Content-Length and in the
// size of 55 checked further down.
constexpr const char* kWebOff = "{\"error\":\"web UI is disabled \xe2\x80\x94 enable it in the GUI\"}";
constexpr const char* kJsonHeader = "Content-Type: application/json";

// Holds its own copies, because the callback is handed string views that need not outlive the
// call.
struct Notify {
  std::string path;
  std::string body;
  // Empty when the request had no SID header, which is different from a header with an empty
  // value.
  std::optional<std::string> sid;
  std::optional<IpAddress> peer;
};

// What the callbacks saw, shared with the server's threads.
struct Calls {
  // Held by the callbacks while they record and by the tests while they read, since the two run on
  // different threads.
  std::mutex mutex;
  std::vector<std::string> selected;
  std::vector<std::int32_t> latency;
  std::vector<Notify> notified;
  int resyncs = 0;
  // When one of these is set, the matching callback still records its call and then returns the
  // text as its error. The tests set them before start(), so that needs no lock.
  std::optional<std::string> select_error;
  std::optional<std::string> resync_error;
};

// Prepares a complete configuration that each test may alter before the server starts. Changes to
// config_ belong before start(), while the web flag can be switched later because it is shared.
class HttpServerTest : public ::testing::Test {
 protected:
  HttpServerTest() {
    config_.bind_addr = {Ipv4Address::loopback(), 0};
    config_.broadcaster = std::make_shared<Broadcaster>();
    // Both sides hold the same atomic, so a store by a test is seen by the running server. The
    // member initialisers of web_ and calls_ run before this constructor body, although both are
    // declared after config_.
    config_.web_enabled = web_;
    config_.advertise_host = "corvane-host.lan";
    config_.speaker_list = [] {
      return std::vector<SpeakerEntry>{{"uuid:1", "Kitchen", "192.0.2.5", std::nullopt, true},
                                       {"b", "Den", "192.0.2.6", std::nullopt, false}};
    };
    // Each callback captures its own shared_ptr to the records and not the fixture, so the records
    // stay alive for as long as a server thread can still call it.
    config_.on_select = [calls = calls_](const std::string& id) -> http_server::CallbackResult {
      std::lock_guard lock(calls->mutex);
      calls->selected.push_back(id);
      if (calls->select_error) return std::unexpected(*calls->select_error);
      return {};
    };
    config_.on_resync = [calls = calls_]() -> http_server::CallbackResult {
      std::lock_guard lock(calls->mutex);
      ++calls->resyncs;
      if (calls->resync_error) return std::unexpected(*calls->resync_error);
      return {};
    };
    config_.on_latency_adjust = [calls = calls_](std::int32_t ms) -> std::int64_t {
      std::lock_guard lock(calls->mutex);
      calls->latency.push_back(ms);
      // A made-up result that tests can predict. For 25 ms it is 1102500 / 1000 = 1102, plus 7
      // gives 1109. For -1 ms the division truncates toward zero to -44, and plus 7 gives -37.
      return ms * 44100 / 1000 + 7;
    };
    config_.on_gena_notify = [calls = calls_](std::string_view path, std::string_view body,
                                              std::optional<std::string_view> sid, std::optional<IpAddress> peer) {
      std::lock_guard lock(calls->mutex);
      // The views are turned into strings here, while the request they point into still exists.
      calls->notified.push_back({std::string(path), std::string(body),
                                 sid ? std::optional<std::string>(*sid) : std::nullopt, peer});
    };
  }

  // The configured port is 0, so the real one is known only from the result. The request helpers
  // below use port_ and therefore work only after this call.
  std::uint16_t start() {
    auto port = http_server::start(config_);
    if (!port) throw std::runtime_error(port.error().message());
    port_ = *port;
    return port_;
  }

  RawResponse get(std::string_view method, std::string_view target, std::string_view body = {},
                  const std::vector<std::string>& headers = {}) {
    return test::round_trip(port_, make_request(method, target, port_, body, headers));
  }
  RawResponse api_post(std::string_view target, std::string_view body = "{}") {
    // API posts without a JSON content type are answered 415, so tests that are about something
    // else go through this helper.
    return get("POST", target, body, {kJsonHeader});
  }

  HttpServerConfig config_;
  std::shared_ptr<std::atomic<bool>> web_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  std::uint16_t port_ = 0;
};

void expect_answer(const RawResponse& response, int status, std::optional<std::string> type, const std::string& body,
                   const std::string& what) {
  EXPECT_EQ(response.status, status) << what << "\n" << response.raw;
  // Comparing with an optional means that std::nullopt asks for the header to be absent.
  EXPECT_EQ(response.header("Content-Type"), type) << what;
  EXPECT_EQ(response.body, body) << what;
  // The length is compared with the body that arrived, so this helper does not suit HEAD answers,
  // which declare a length and carry no body.
  EXPECT_EQ(response.header("Content-Length"), std::to_string(body.size())) << what;
}

struct RouteCase {
  std::string method;
  std::string target;
  std::string body;
  std::vector<std::string> headers;
  int status;
  std::optional<std::string> type;
  std::string answer;
};

void run_cases(const std::vector<RouteCase>& cases, const std::function<RawResponse(const RouteCase&)>& send) {
  // The method and target are passed as the label, so a failure names its case. The expectations
  // do not abort, and the remaining cases still run.
  for (const auto& c : cases) expect_answer(send(c), c.status, c.type, c.answer, c.method + " " + c.target);
}

TEST_F(HttpServerTest, RoutesWithTheWebUiOn) {
  start();
  const std::string speakers =
      R"({"speakers":[{"id":"uuid:1","name":"Kitchen","ip":"192.0.2.5","active":true},)"
      R"({"id":"b","name":"Den","ip":"192.0.2.6","active":false}]})";
  // The order of the accepted calls matters, because the records are compared as whole lists
  // afterwards. The 1109 and -37 frames come from the fixture's latency callback for 25 and -1 ms.
  const std::vector<RouteCase> cases{
      {"GET", "/healthz", "", {}, 200, kText, "ok"},
      {"GET", "/api/speakers", "", {}, 200, kJson, speakers},
      {"POST", "/api/select", R"({"id":"uuid:1234"})", {kJsonHeader}, 200, kJson, R"({"ok":true})"},
      {"POST", "/api/select", R"({"name":"Kitchen"})", {kJsonHeader}, 400, kJson, R"({"error":"missing 'id' field"})"},
      {"POST", "/api/select", "\xff\xfe", {kJsonHeader}, 400, kJson,
       R"({"error":"reading body: stream did not contain valid UTF-8"})"},
      {"POST", "/api/resync", "", {kJsonHeader}, 200, kJson, R"({"ok":true})"},
      {"POST", "/api/latency/adjust?ms=25", "", {kJsonHeader}, 200, kJson, R"({"ok":true,"pending_frames":1109})"},
      {"POST", "/api/latency/adjust?ms=-1", "", {kJsonHeader}, 200, kJson, R"({"ok":true,"pending_frames":-37})"},
      {"POST", "/api/latency/adjust?ms=5001", "", {kJsonHeader}, 400, kJson,
       R"({"error":"ms must be in [-5000, 5000]"})"},
      {"POST", "/api/latency/adjust?ms=-5001", "", {kJsonHeader}, 400, kJson,
       R"({"error":"ms must be in [-5000, 5000]"})"},
      {"NOTIFY", "/gena", "<e/>", {}, 200, kText, ""},
      // Not found: exact targets only, query strings included.
      {"GET", "/healthz?x=1", "", {}, 404, kText, "not found"},
      {"GET", "/?x=1", "", {}, 404, kText, "not found"},
      {"PUT", "/api/select", "{}", {kJsonHeader}, 404, kText, "not found"},
      {"GET", "/api/select", "", {}, 404, kText, "not found"},
      {"POST", "/api/select?x=1", "{}", {kJsonHeader}, 404, kText, "not found"},
      {"POST", "/nope", "", {}, 404, kText, "not found"},
      {"GET", "/stream.raw?x=1", "", {}, 404, kText, "not found"},
      {"get", "/healthz", "", {}, 404, kText, "not found"},
  };
  run_cases(cases, [&](const RouteCase& c) { return get(c.method, c.target, c.body, c.headers); });
  std::lock_guard lock(calls_->mutex);
  // One selection was recorded out of all the posts to this route, so a missing id, a body that is
  // not UTF-8, another method or a query string were refused before the callback.
  EXPECT_EQ(calls_->selected, std::vector<std::string>{"uuid:1234"});
  EXPECT_EQ(calls_->latency, (std::vector<std::int32_t>{25, -1}));
  EXPECT_EQ(calls_->resyncs, 1);
}

TEST_F(HttpServerTest, HeadOnOtherTargetsIsNotFoundWithoutABody) {
  start();
  // GET on this target serves the page, but HEAD does not follow it. The 9 is the length of "not
  // found".
  const auto response = get("HEAD", "/");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.header("Content-Length"), "9");
  EXPECT_EQ(response.body, "");
}

TEST_F(HttpServerTest, WebUiOffRefusesThePageAndApiButServesTheRest) {
  web_->store(false);
  start();
  // The case with a foreign Origin also lacks the JSON content type. It would earn 403 or 415 with
  // the web UI on, so its 404 shows which check runs first.
  const std::vector<RouteCase> cases{
      {"GET", "/", "", {}, 404, kJson, kWebOff},
      {"GET", "/api/speakers", "", {}, 404, kJson, kWebOff},
      {"POST", "/api/select", R"({"id":"x"})", {kJsonHeader}, 404, kJson, kWebOff},
      {"POST", "/api/resync", "", {kJsonHeader}, 404, kJson, kWebOff},
      {"POST", "/api/latency/adjust?ms=5", "", {kJsonHeader}, 404, kJson, kWebOff},
      // The flag comes before every other check.
      {"POST", "/api/select", "", {"Origin: http://evil.example"}, 404, kJson, kWebOff},
      {"GET", "/healthz", "", {}, 200, kText, "ok"},
      {"NOTIFY", "/gena", "x", {}, 200, kText, ""},
  };
  run_cases(cases, [&](const RouteCase& c) { return get(c.method, c.target, c.body, c.headers); });
  EXPECT_EQ(std::string(kWebOff).size(), 55u);
  // The audio stream is not part of the web UI, so the flag leaves it alone.
  EXPECT_EQ(get("HEAD", "/stream.raw").status, 200);
  std::lock_guard lock(calls_->mutex);
  EXPECT_TRUE(calls_->selected.empty());
  EXPECT_TRUE(calls_->latency.empty());
  EXPECT_EQ(calls_->notified.size(), 1u);

  // Turning the flag on takes effect with the next request.
  web_->store(true);
  // The same server answers this request without a restart, so the flag is read per request and
  // not once at the start.
  EXPECT_EQ(get("GET", "/").status, 200);
}

TEST_F(HttpServerTest, AbsentCallbacksAnswerUnavailable) {
  // Assigning nullptr leaves a std::function empty, and the server has to test for that before
  // calling, since calling an empty one throws.
  config_.speaker_list = nullptr;
  config_.on_select = nullptr;
  config_.on_resync = nullptr;
  config_.on_latency_adjust = nullptr;
  config_.on_gena_notify = nullptr;
  config_.web_enabled = nullptr;  // absent flag: the web UI is on
  start();
  // The value 99999 is out of range and still gets 503 and not 400, so the missing callback is
  // noticed before the range check. A notification without a callback is answered 200 all the
  // same.
  const std::vector<RouteCase> cases{
      {"GET", "/api/speakers", "", {}, 200, kJson, R"({"speakers": [], "error": "discovery disabled"})"},
      {"POST", "/api/select", R"({"id":"x"})", {kJsonHeader}, 503, kJson,
       R"({"error":"speaker switching unavailable"})"},
      // A missing id is reported before a missing callback.
      {"POST", "/api/select", "{}", {kJsonHeader}, 400, kJson, R"({"error":"missing 'id' field"})"},
      {"POST", "/api/resync", "", {kJsonHeader}, 503, kJson, R"({"error":"resync unavailable"})"},
      {"POST", "/api/latency/adjust?ms=99999", "", {kJsonHeader}, 503, kJson,
       R"({"error":"latency adjust unavailable"})"},
      {"NOTIFY", "/gena", "x", {}, 200, kText, ""},
  };
  run_cases(cases, [&](const RouteCase& c) { return get(c.method, c.target, c.body, c.headers); });
  EXPECT_EQ(std::string(R"({"speakers": [], "error": "discovery disabled"})").size(), 47u);
  // The page is still served without a speaker list, with one row of explanation in place of the
  // speakers.
  const auto page = get("GET", "/");
  EXPECT_NE(
      page.body.find(R"(<tr><td colspan="3"><em>Speaker selection unavailable (--no-discovery?).</em></td></tr>)"),
      std::string::npos);
}

TEST_F(HttpServerTest, CallbackErrorsAreJsonStrings) {
  calls_->select_error = "no speaker \"A\\B\"\x01\ttab";
  calls_->resync_error = "no active speaker";
  start();
  expect_answer(api_post("/api/select", R"({"id":"A"})"), 500, kJson,
                R"({"error":"no speaker \"A\\B\"\u0001\ttab"})", "select");
  expect_answer(api_post("/api/resync"), 500, kJson, R"({"error":"no active speaker"})", "resync");
}

TEST_F(HttpServerTest, LatencyQueryCases) {
  start();
  // The first "ms" parameter wins, its name is case-sensitive, and a value that is not a whole
  // number counts as 0. That includes %32, which is not decoded to "2", and a number too large for
  // the type, which gives 0 and not a range error.
  const std::vector<std::pair<std::string, std::int32_t>> cases{
      {"?ms=25", 25},    {"?ms=5000", 5000}, {"?ms=-5000", -5000}, {"?ms=abc", 0},
      {"?ms=", 0},       {"?a=1", 0},        {"", 0},              {"?a=1&ms=-25&ms=50", -25},
      {"?MS=25", 0},     {"?ms=+7", 7},      {"?ms=1.5", 0},       {"?ms=-+1", 0},
      {"?x&ms=3", 3},    {"?ms=%32", 0},     {"?ms=99999999999999999999", 0},
  };
  for (const auto& [query, ms] : cases) {
    const auto response = api_post("/api/latency/adjust" + query);
    EXPECT_EQ(response.status, 200) << query;
    // The answer has already arrived, and it carries the callback's result, so the record must be
    // there by now.
    std::lock_guard lock(calls_->mutex);
    ASSERT_FALSE(calls_->latency.empty()) << query;
    EXPECT_EQ(calls_->latency.back(), ms) << query;
    // Cleared after each case, so that a request that did not reach the callback cannot pass on
    // the value left by the one before.
    calls_->latency.clear();
  }
}

TEST_F(HttpServerTest, SelectFindsTheIdAsWritten) {
  start();
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"id":"uuid:1234"})", "uuid:1234"},
      {R"({ "id" : "a\"b" })", "a\"b"},
      {R"({"id":"a\\b\nc\td\r"})", "a\\b\nc\td\r"},
      {R"({"id":"caf\u00e9"})", R"(caf\u00e9)"},
      {"{\"id\":\"caf\xc3\xa9\"}", "caf\xc3\xa9"},
      {R"({"x":"y","id":"second"})", "second"},
      {R"({"id":"first"},{"id":"second"})", "first"},
      // Nothing but the text is checked: the first quote after the colon opens the value.
      {R"({"id": 5, "name":"Den"})", "name"},
  };
  for (const auto& [body, id] : cases) {
    EXPECT_EQ(api_post("/api/select", body).status, 200) << body;
    std::lock_guard lock(calls_->mutex);
    EXPECT_EQ(calls_->selected.back(), id) << body;
  }
  // In turn: a value without its closing quote, a key without a colon, no quote after the colon, a
  // key in capitals, and no body at all.
  for (const char* body : {R"({"id":"open)", R"({"id"})", R"({"id": 5})", R"({"ID":"x"})", ""}) {
    EXPECT_EQ(api_post("/api/select", body).body, R"({"error":"missing 'id' field"})") << body;
  }
}

TEST_F(HttpServerTest, NotifyInAnyCaseOnAnyPathReachesTheCallback) {
  start();
  for (const char* method : {"NOTIFY", "notify", "Notify"}) {
    expect_answer(get(method, "/gena", "<propertyset/>", {"SID: uuid:sub-1", "NT: upnp:event"}), 200, kText, "",
                  method);
  }
  // The query string belongs to the path that the callback receives, unlike on the API routes,
  // where it decides whether the target matches.
  expect_answer(get("NOTIFY", "/other/path?q=1", "x"), 200, kText, "", "other path");
  expect_answer(get("NOTIFY", "/gena", "\xff"), 200, kText, "", "invalid UTF-8");
  std::lock_guard lock(calls_->mutex);
  // The size is asserted before the indexing below. Entries 0 to 2 are the three spellings of the
  // method, 3 is the other path and 4 is the body with the invalid byte.
  ASSERT_EQ(calls_->notified.size(), 5u);
  EXPECT_EQ(calls_->notified[0].path, "/gena");
  EXPECT_EQ(calls_->notified[0].body, "<propertyset/>");
  EXPECT_EQ(calls_->notified[0].sid, "uuid:sub-1");
  EXPECT_EQ(calls_->notified[0].peer, IpAddress(Ipv4Address::loopback()));
  EXPECT_EQ(calls_->notified[3].path, "/other/path?q=1");
  EXPECT_EQ(calls_->notified[3].sid, std::nullopt);
  EXPECT_EQ(calls_->notified[4].body, "") << "a body that is not UTF-8 arrives empty";
}

TEST_F(HttpServerTest, ApiRefusesOtherSitesAndForeignHostNames) {
  // These names are accepted as Host in addition to the advertised one, so they have to be in
  // place before the server starts.
  config_.host_names = {"my-pc", "my-pc.local"};
  start();
  // The origin contains the port, so it can be built only after start() has returned it.
  const std::string own = fmt::format("http://127.0.0.1:{}", port_);
  const auto host = [&](std::string_view name) { return fmt::format("Host: {}", name); };
  const std::string forbidden = R"({"error":"forbidden: request from another site or host name"})";
  const std::string not_json = R"({"error":"Content-Type must be application/json"})";
  struct Case {
    std::string what;
    std::vector<std::string> headers;
    int status;
  };
  // The media type is compared without regard to case or parameters. An Origin has to match in
  // scheme, host and port, so the right address with https or with port 1 is still another site.
  const std::vector<Case> cases{
      {"own page", {kJsonHeader, "Origin: " + own}, 200},
      {"charset parameter", {"Content-Type: Application/JSON; charset=utf-8"}, 200},
      {"no content type", {}, 415},
      {"form post", {"Content-Type: application/x-www-form-urlencoded"}, 415},
      {"text post", {"Content-Type: text/plain"}, 415},
      {"other site", {kJsonHeader, "Origin: http://evil.example"}, 403},
      {"other port", {kJsonHeader, "Origin: http://127.0.0.1:1"}, 403},
      {"opaque origin", {kJsonHeader, "Origin: null"}, 403},
      {"https origin", {kJsonHeader, "Origin: https://127.0.0.1:" + std::to_string(port_)}, 403},
  };
  for (const auto& c : cases) {
    const auto response = get("POST", "/api/latency/adjust?ms=1", "", c.headers);
    EXPECT_EQ(response.status, c.status) << c.what << "\n" << response.raw;
    if (c.status == 403) {
      EXPECT_EQ(response.body, forbidden) << c.what;
    }
    if (c.status == 415) {
      EXPECT_EQ(response.body, not_json) << c.what;
    }
  }

  // The Host header itself: DNS rebinding gives the attacker's name.
  const std::vector<std::pair<std::string, int>> hosts{
      {"127.0.0.1:1", 200},           {"localhost:5901", 200},     {"LOCALHOST", 200},
      {"[::1]:5901", 200},            {"192.0.2.7", 200},          {"corvane-host.lan:5901", 200},
      {"evil.example:5901", 403},     {"127.0.0.1.evil.example", 403}, {"[::1", 403},
      {"localhost:59x1", 403},        {"", 403},
      {"my-pc:5901", 200},            {"MY-PC.local:5901", 200},   {"my-pc.lan", 403},
  };
  for (const auto& [name, status] : hosts) {
    // Written out by hand, so that the name under test is the one Host header in the request.
    const std::string request = fmt::format(
        "GET /api/speakers HTTP/1.1\r\n{}\r\nConnection: close\r\n\r\n", host(name));
    EXPECT_EQ(test::round_trip(port_, request).status, status) << name;
  }
  // HTTP/1.0 does not require a Host header, so such a request is well formed and it is left to
  // the route's check to refuse it.
  EXPECT_EQ(test::round_trip(port_, "GET /api/speakers HTTP/1.0\r\n\r\n").status, 403) << "no Host at all";
  // The page shows the speaker list as the API does, so it takes the same Hosts.
  EXPECT_EQ(test::round_trip(port_, "GET / HTTP/1.1\r\nHost: my-pc.local\r\nConnection: close\r\n\r\n").status, 200);
  const auto foreign = test::round_trip(port_, "GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(foreign.status, 403);
  // The refusal must not carry the speaker list in its body either.
  EXPECT_EQ(foreign.body.find("Kitchen"), std::string::npos);
  std::lock_guard lock(calls_->mutex);
  // Just two of the header cases above expect 200. The count shows that the refused ones did not
  // reach the callback.
  EXPECT_EQ(calls_->latency.size(), 2u);
}

TEST_F(HttpServerTest, PageRowsAreEscaped) {
  // The second entry has characters that are special in HTML text, in attributes and in script
  // strings, in both its id and its name.
  config_.speaker_list = [] {
    return std::vector<SpeakerEntry>{{"uuid:1", "Kitchen", "192.0.2.5", std::nullopt, true},
                                     {"it's\\x\"<y>", "<b>Tom & Jerry</b>", "fe80::1%eth0", std::nullopt, false}};
  };
  start();
  const auto page = get("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  // The active speaker's row carries the marker after its name, and the other row has none. The
  // raw string needs the x in its delimiter because the button text itself contains a closing
  // parenthesis followed by a quote.
  EXPECT_NE(page.body.find(R"(<tr><td>Kitchen &#9679;</td><td>192.0.2.5</td><td>)"
                           R"x(<button onclick="select('uuid:1')">select</button></td></tr>)x"),
            std::string::npos)
      << page.body;
  // The id is escaped for a single-quoted script string, then for the attribute: the
  // browser decodes the attribute back to select('it\'s\\x"<y>').
  EXPECT_NE(page.body.find(R"(<tr><td>&lt;b&gt;Tom &amp; Jerry&lt;/b&gt;</td><td>fe80::1%eth0</td><td>)"
                           R"x(<button onclick="select('it\&#39;s\\x&quot;&lt;y&gt;')">select</button></td></tr>)x"),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("<title>Corvane</title>"), std::string::npos);
  // A refused selection shows the API's error before the page reloads.
  EXPECT_NE(page.body.find("if (j.error) alert('select failed: ' + j.error);"), std::string::npos);
  EXPECT_NE(page.body.find("Active marker &#9679; shows the currently-targeted device."), std::string::npos);
}

TEST_F(HttpServerTest, PageWithAnEmptyList) {
  config_.speaker_list = [] { return std::vector<SpeakerEntry>{}; };
  start();
  EXPECT_NE(get("GET", "/").body.find(R"(<tr><td colspan="3"><em>No speakers discovered yet.</em></td></tr>)"),
            std::string::npos);
  // A list callback that returns nothing gives an empty array without an error, while an absent
  // callback adds "discovery disabled".
  expect_answer(get("GET", "/api/speakers"), 200, kJson, R"({"speakers":[]})", "empty list");
}

// Renderers such as rygel fetch HEAD /stream.raw before they answer SetAVTransportURI:
// the stream and the probe must be answered while a selection runs; a second API request
// still waits for it.
TEST_F(HttpServerTest, StreamAndHealthzAnsweredWhileASelectionRuns) {
  // One promise tells the test that the callback is running, and the other lets the test decide
  // when it ends. They are shared because std::function needs a callable that can be copied, which
  // a promise cannot be.
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  config_.on_select = [entered, release, go = release->get_future().share()](const std::string&) mutable
      -> http_server::CallbackResult {
    // A promise can be set only once, and a second call would throw. This test must therefore not
    // send more than one selection.
    entered->set_value();
    go.wait();
    return {};
  };
  start();
  // The post blocks until it is answered, which happens only after the release, so it needs a
  // thread of its own.
  auto selection = std::async(std::launch::async, [&] { return api_post("/api/select", R"({"id":"slow"})"); });
  // Without this wait the requests below could be answered before the selection has begun, and the
  // test would prove nothing.
  entered->get_future().wait();

  EXPECT_EQ(get("GET", "/healthz").body, "ok");
  const RawResponse head = get("HEAD", "/stream.raw");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "audio/vnd.wave;codec=1");
  test::Connection stream(port_);
  stream.send(make_request("GET", "/stream.raw", port_));
  std::string rest;
  // Only the head is awaited, so the test does not depend on the stream coming to an end. Any body
  // bytes that arrive with it go to rest.
  EXPECT_NE(stream.receive_head(rest, 2s).find("200"), std::string::npos) << "stream not served during the selection";

  test::Connection api(port_);
  api.send(make_request("GET", "/api/speakers", port_));
  // Silence for 300 ms stands for "still waiting". The same connection gets its answer after the
  // release, which shows that the request was queued and not lost.
  EXPECT_EQ(api.receive_some(300ms), "") << "API answered while the selection still ran";
  release->set_value();
  EXPECT_EQ(selection.get().status, 200);
  EXPECT_EQ(test::parse_response(api.receive_all(5s)).status, 200);
}

// The notification callback may wait (its SID check waits for a subscription in flight):
// the stream and the probe are answered meanwhile.
TEST_F(HttpServerTest, ASlowNotificationHoldsUpNothingElse) {
  auto release = std::make_shared<std::promise<void>>();
  config_.on_gena_notify = [go = release->get_future().share()](std::string_view, std::string_view,
                                                                std::optional<std::string_view>,
                                                                std::optional<IpAddress>) { go.wait(); };
  start();
  test::Connection notify(port_);
  // Sent on a connection of its own because get() would wait for an answer that may not come
  // before the release.
  notify.send(make_request("NOTIFY", "/gena", port_, "<e/>", {"SID: uuid:x"}));
  EXPECT_EQ(get("GET", "/healthz").body, "ok");
  EXPECT_EQ(get("HEAD", "/stream.raw").status, 200);
  release->set_value();
  EXPECT_EQ(test::parse_response(notify.receive_all(5s)).status, 200);
}

// The listener goes while a selection runs and two more wait behind it in the web lane:
// the running one is answered, the waiting ones are dropped at once (their connections
// close) without reaching the controller, and the server's loop returns.
TEST_F(HttpServerTest, TeardownDropsTheRequestsStillQueuedInItsLanes) {
  // Created before the server, so that its log lines are captured from the start. The test follows
  // the server's progress by counting them.
  test::LogCapture log;
  auto entered = std::make_shared<std::promise<void>>();
  auto release_first = std::make_shared<std::promise<void>>();
  // Two releases keep the cases apart: the first selection can be finished while one wrongly
  // started later would still be stuck and show up as a hang or in the count.
  auto release_rest = std::make_shared<std::promise<void>>();
  auto selections = std::make_shared<std::atomic<int>>(0);
  config_.on_select = [entered, selections, first = release_first->get_future().share(),
                       rest = release_rest->get_future().share()](const std::string& id) -> http_server::CallbackResult {
    selections->fetch_add(1);
    if (id == "first") {
      // Only the id "first" gets here, so the promise is set once even if other selections were to
      // run.
      entered->set_value();
      first.wait();
    } else {
      rest.wait();  // a selection started after the teardown would hold it up
    }
    return {};
  };
  // Binding and serving are done separately here, and not through start(), because the test needs
  // the server object to stop it and the thread to join it.
  auto server = http::HttpServer::bind(config_.bind_addr, config_.limits);
  ASSERT_TRUE(server);
  port_ = (*server)->local_address().port;
  // The thread uses config_ through the fixture, so it has to be joined before the test ends.
  std::thread loop([server = *server, this] { http_server::serve(server, config_); });

  auto select = [&](const char* id) {
    auto connection = std::make_unique<test::Connection>(port_);
    // In a format string a doubled brace prints a single one, so this sends {"id":"first"} for the
    // id "first".
    connection->send(make_request("POST", "/api/select", port_, fmt::format(R"({{"id":"{}"}})", id), {kJsonHeader}));
    return connection;
  };
  auto first = select("first");
  // The other two are sent only once the first is inside its callback. That settles which one is
  // running and which ones wait.
  entered->get_future().wait();
  auto second = select("second");
  auto third = select("third");
  // The lines are written by server threads, so this polls for up to 5 seconds. The final
  // comparison is for equality, and a line logged too often fails as well.
  auto logged = [&](const std::string& line, int times) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (log.count(line) < times && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return log.count(line) == times;
  };
  ASSERT_TRUE(logged("http request: POST /api/select", 3)) << log.text();  // all three in the web lane

  (*server)->stop();
  // The first selection is still held at this point, so the loop must be able to leave without
  // waiting for it. Releasing it earlier would let the next one start before the shutdown.
  ASSERT_TRUE(logged("HTTP server loop exited", 1)) << log.text();
  release_first->set_value();
  EXPECT_EQ(test::parse_response(first->receive_all(5s)).status, 200);
  EXPECT_TRUE(second->closed_within(2s));
  EXPECT_TRUE(third->closed_within(2s));
  EXPECT_EQ(selections->load(), 1);
  // Nothing should be waiting on this. If a later selection had started after all, it is let go
  // here so that the join below can return.
  release_rest->set_value();
  loop.join();
  // Counted after the join, when the server has finished and the line must have been written. The
  // two are the second and third selections.
  EXPECT_EQ(log.count("corvane-http-web: 2 queued request(s) dropped at shutdown"), 1) << log.text();
}

// A connection from `source` (any 127.x address reaches the server on 127.0.0.1).
UniqueFd connect_from(const char* source, std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The zeroed port lets the system choose a source port, so many connections can share one source
  // address.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The bind has to come before the connect, as it fixes the address that the server sees as its
  // peer. If either call fails, the caller gets an empty descriptor and has to test for it.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    return UniqueFd();
  }
  return fd;
}

// 300 idle connections from one host leave the stream and the probe to another host.
TEST_F(HttpServerTest, OneAddressCannotTakeEveryConnection) {
  start();
  // The vector keeps the descriptors open until the test ends. Letting them go earlier would free
  // their places on the server.
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(connect_from("127.0.0.2", port_));
  // The system completes a connection before the server accepts it, so connect succeeds even for
  // those that the server then closes for being over its cap.
  EXPECT_TRUE(std::ranges::all_of(idle, [](const UniqueFd& fd) { return static_cast<bool>(fd); }));
  std::this_thread::sleep_for(300ms);  // the server has taken (or refused) them all
  EXPECT_EQ(get("GET", "/healthz").body, "ok");
  EXPECT_EQ(get("HEAD", "/stream.raw").status, 200);
}

// /healthz on a kept-alive connection: true when it is answered 200 within 2 s.
bool healthz_answered(const UniqueFd& fd) {
  if (!fd) return false;
  // No close is asked for, so the connection keeps its place under the cap and can be used for
  // another call.
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  // If the server has already closed the connection, MSG_NOSIGNAL turns the SIGPIPE that would end
  // the test program into a failed send.
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  pollfd entry{fd.get(), POLLIN, 0};
  // A closed connection also counts as readable. In that case recv returns 0 or an error, and the
  // function answers false.
  if (::poll(&entry, 1, 2000) != 1) return false;
  char buffer[512];
  const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
  return n > 0 && std::string_view(buffer, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200");
}

// True when the server closes the connection within 2 s without answering anything.
bool closed_unanswered(const UniqueFd& fd) {
  pollfd entry{fd.get(), POLLIN, 0};
  if (::poll(&entry, 1, 2000) != 1) return false;
  char buffer[64];
  // An orderly close gives 0 and a reset gives -1, and both count as closed. Data of any kind
  // gives a positive number and so false.
  return ::recv(fd.get(), buffer, sizeof buffer, 0) <= 0;
}

// The per-address cap at its edge (2 here, 16 in the program): a third connection from one
// address is closed at once while another address is answered, and closing one of the two
// makes room for the next.
TEST_F(HttpServerTest, ThePerAddressCapHoldsAtItsEdge) {
  config_.limits.max_connections_per_peer = 2;
  start();
  UniqueFd a = connect_from("127.0.0.2", port_);
  UniqueFd b = connect_from("127.0.0.2", port_);
  // The answers prove that both connections are counted before the third arrives, which would
  // otherwise be a race.
  ASSERT_TRUE(healthz_answered(a));
  ASSERT_TRUE(healthz_answered(b));
  UniqueFd third = connect_from("127.0.0.2", port_);
  // The connect itself succeeds although the address is at its cap, and the refusal shows only as
  // the close that follows.
  ASSERT_TRUE(third);
  EXPECT_TRUE(closed_unanswered(third));
  UniqueFd other = connect_from("127.0.0.3", port_);
  EXPECT_TRUE(healthz_answered(other));

  a = UniqueFd();
  // The server counts the close once its reader of that connection has seen it.
  bool admitted = false;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!admitted && std::chrono::steady_clock::now() < deadline) {
    // The temporary descriptor is closed at the end of this statement, so a failed attempt does
    // not hold on to a place while the next one is made.
    admitted = healthz_answered(connect_from("127.0.0.2", port_));
    if (!admitted) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(admitted);
  // The connection that stayed open is still served after its neighbour has gone and a new one has
  // been let in.
  EXPECT_TRUE(healthz_answered(b));
}

TEST(HttpServerText, JsonString) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\t\n\r", R"("\t\n\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(http_server::json_string(text), json);
}

TEST(HttpServerText, OwnHostNamesAreTheNameAndItsLocalForm) {
  char name[256] = {};
  // gethostname need not terminate a name that it cuts short. The zeroed array and the size of one
  // less leave a zero at the end in any case.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const auto names = http_server::own_host_names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0] == name);
  // A host whose name already ends in ".local" need not get the suffix a second time, so the
  // second entry's exact text is not checked there.
  EXPECT_TRUE(names[1] == std::string(name) + ".local" || std::string(name).ends_with(".local")) << names[1];
}

TEST(HttpServerText, HtmlEscape) {
  EXPECT_EQ(http_server::html_escape(R"(<a href="x">Tom & Jerry's</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  // Text that already looks escaped is escaped again, since the function takes its input as plain
  // text. It must therefore be applied exactly once to each value.
  EXPECT_EQ(http_server::html_escape("&amp;"), "&amp;amp;");
}

}  // namespace
}  // namespace corvane
