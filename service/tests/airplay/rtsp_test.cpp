/*
 * Tests the RTSP client by running it over loopback TCP against a scripted fake receiver and
 * comparing the requests it wrote and the errors it returned. A script lists the answers in the
 * order requests arrive; once it is used up, the fake answers with success, which the tests use to
 * see whether a connection still works. Two kinds of failure are kept apart: an error status
 * leaves the connection usable, while a broken, late or mismatched answer poisons it. Parts that
 * need no socket, such as the SDP text, the Digest header and the reading of SETUP headers, are
 * called directly and compared with fixed strings.
 */
#include "airplay/rtsp.hpp"

#include <algorithm>
#include <cctype>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "airplay/crypto.hpp"
#include "support/fake_raop.hpp"

namespace corvane::airplay {
namespace {

using testing::FakeRaopReceiver;
using testing::RaopReply;
using testing::RaopRequest;
using testing::RaopResponder;
using testing::reply_with;
using testing::rtsp_reply;

const IpAddress kLoopback = boost::asio::ip::make_address("127.0.0.1");

// Connects to the fake with a two-second time-out, long enough not to matter in tests about
// something else. A failed connect throws, so callers can use the connection without checking it;
// the tests about connecting and timing out call `connect` themselves.
RtspConnection open(const FakeRaopReceiver& fake, std::optional<std::string> password = std::nullopt,
                    bool legacy_digest = false) {
  RtspConnectConfig config;
  config.remote_ip = kLoopback;
  config.port = fake.port();
  config.local_ip = kLoopback;
  config.timeout = std::chrono::seconds(2);
  // Left unset when no password is given, which is a different case from a wrong one: the client
  // then reports that a password is required.
  if (password) config.password = Secret(std::string_view(*password));
  config.legacy_digest = legacy_digest;
  auto connection = RtspConnection::connect(std::move(config));
  if (!connection) throw std::runtime_error(connection.error().chain());
  return std::move(*connection);
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Header names of a request in the order sent.
std::vector<std::string> header_names(const RaopRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  return names;
}

// ---- golden strings ----

TEST(RtspGolden, DigestInBothForms) {
  // The last argument selects the legacy form, whose response hash is in upper case; the other
  // form uses lower case. The user name is passed in by the caller and is part of the hash, so the
  // two responses differ in more than their case.
  EXPECT_EQ(digest_authorization("iTunes", "raop", "5ca1ab1e0ddba11", "hunter2", "ANNOUNCE",
                                 "rtsp://10.77.0.10/3735928559", true),
            R"(Digest username="iTunes", realm="raop", nonce="5ca1ab1e0ddba11", uri="rtsp://10.77.0.10/3735928559", )"
            R"(response="0CD75266F195157700184F3A4A938B1C")");
  EXPECT_EQ(digest_authorization("", "raop", "5ca1ab1e0ddba11", "hunter2", "ANNOUNCE",
                                 "rtsp://10.77.0.10/3735928559", false),
            R"(Digest username="", realm="raop", nonce="5ca1ab1e0ddba11", uri="rtsp://10.77.0.10/3735928559", )"
            R"(response="c6e091dfd195abbb02eec30b684716f8")");
}

TEST(RtspGolden, AnnounceSdpAndKeyLines) {
  EXPECT_EQ(announce_sdp(3735928559, boost::asio::ip::make_address("10.77.0.10"),
                         boost::asio::ip::make_address("10.77.0.21"), ""),
            "v=0\r\n"
            "o=iTunes 3735928559 0 IN IP4 10.77.0.10\r\n"
            "s=iTunes\r\n"
            "c=IN IP4 10.77.0.21\r\n"
            "t=0 0\r\n"
            "m=audio 0 RTP/AVP 96\r\n"
            "a=rtpmap:96 AppleLossless\r\n"
            "a=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n");

  // Without encryption there are no key lines at all, not empty ones, and the SDP ends after its
  // `fmtp` line.
  EXPECT_EQ(sdp_key_lines(Cipher{}).value(), "");
  Cipher mfi;
  mfi.mode = CipherMode::AesMfi;
  mfi.wrapped_key.fill(0xAB);
  mfi.iv.fill(0x01);
  // Base64 is written without its `=` padding: 16 bytes would give 24 characters with padding and
  // give 22 here.
  EXPECT_EQ(sdp_key_lines(mfi).value(), "a=mfiaeskey:q6urq6urq6urq6urq6urqw\r\na=aesiv:AQEBAQEBAQEBAQEBAQEBAQ\r\n");
  // The key and its wrapping are random, so only the shape can be checked. 342 characters are the
  // unpadded Base64 of 256 bytes, the size of a block wrapped with a 2048-bit RSA key.
  const auto rsa = sdp_key_lines(random_rsa_cipher());
  ASSERT_TRUE(rsa) << rsa.error().chain();
  EXPECT_TRUE(std::regex_match(*rsa, std::regex("a=rsaaeskey:[A-Za-z0-9+/]{342}\r\na=aesiv:[A-Za-z0-9+/]{22}\r\n")))
      << *rsa;
}

// ---- request layout ----

TEST(RtspRequest, AnnounceLayoutAndIdentity) {
  // With an empty script all requests are answered with success.
  FakeRaopReceiver fake({});
  auto connection = open(fake);
  ASSERT_TRUE(connection.announce(Cipher{}));
  ASSERT_TRUE(connection.options_keepalive());
  ASSERT_TRUE(fake.wait_for_requests(2));
  const auto requests = fake.requests();
  const RaopRequest& announce = requests[0];

  const std::string client_instance = announce.header("Client-Instance").value_or("");
  const std::string dacp_id = announce.header("DACP-ID").value_or("");
  const std::string active_remote = announce.header("Active-Remote").value_or("");
  // The identity values are chosen by the connection, so the test checks their form first and then
  // puts the values it saw into the expected text below.
  EXPECT_TRUE(std::regex_match(client_instance, std::regex("[0-9A-F]{16}"))) << client_instance;
  EXPECT_TRUE(std::regex_match(dacp_id, std::regex("[0-9A-F]{16}"))) << dacp_id;
  EXPECT_NE(client_instance, dacp_id);
  ASSERT_TRUE(std::regex_match(active_remote, std::regex("[0-9]{1,10}"))) << active_remote;
  // Up to ten digits could still exceed 32 bits, so the range is checked as well as the pattern.
  EXPECT_LT(std::stoull(active_remote), 4294967296ull);

  const std::string uri = fmt::format("rtsp://127.0.0.1/{}", connection.session_id());
  EXPECT_LT(connection.session_id(), 4294967296ull);
  EXPECT_EQ(connection.request_uri(), uri);
  // The SDP is built again from the session id, so the announced body and the request URI must
  // agree on the same id.
  const std::string sdp = announce_sdp(connection.session_id(), kLoopback, kLoopback, "");
  // Compared as raw text, which fixes the order of the headers and the line ends, not just their
  // values. The keepalive below must repeat the same identity values with the next CSeq.
  EXPECT_EQ(announce.raw, fmt::format("ANNOUNCE {} RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: {}\r\nClient-Instance: {}\r\n"
                                      "DACP-ID: {}\r\nActive-Remote: {}\r\nContent-Type: application/sdp\r\n"
                                      "Content-Length: {}\r\n\r\n{}",
                                      uri, kRtspUserAgent, client_instance, dacp_id, active_remote, sdp.size(), sdp));
  // The keepalive: no Session line even when asked for none, no Content-Length for no body.
  EXPECT_EQ(requests[1].raw, fmt::format("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: {}\r\nClient-Instance: {}\r\n"
                                         "DACP-ID: {}\r\nActive-Remote: {}\r\n\r\n",
                                         kRtspUserAgent, client_instance, dacp_id, active_remote));
  EXPECT_TRUE(connection.announced());
}

TEST(RtspRequest, SetupRecordVolumeAndMetadataCarryTheirHeaders) {
  // Only the first two answers are scripted. The four volume requests and the metadata request
  // after them get the default success.
  FakeRaopReceiver fake({
      reply_with(200, "OK",
                 "Session: 1A2B;timeout=60\r\nTransport: RTP/AVP/UDP;unicast;mode=record;server_port=6000-6001;"
                 "control_port=6001;timing_port=6002\r\nAudio-Latency: 11025\r\n"),
      reply_with(200, "OK", "Audio-Latency: 11025\r\n"),
  });
  auto connection = open(fake);
  auto setup = connection.setup(50001, 50002);
  ASSERT_TRUE(setup) << setup.error().chain();
  // The first port of the range 6000-6001 is taken as the server port.
  EXPECT_EQ(setup->server_port, 6000);
  EXPECT_EQ(setup->control_port, 6001);
  EXPECT_EQ(setup->timing_port, 6002);
  EXPECT_EQ(setup->audio_latency, 11025u);
  // The session is cut at the semicolon, so the `timeout` parameter is not sent back with later
  // requests.
  EXPECT_EQ(connection.session(), "1A2B");
  auto latency = connection.record(4660, 305419896);
  ASSERT_TRUE(latency);
  EXPECT_EQ(*latency, 11025u);
  // Volumes are written with six decimals whatever the value, as the bodies checked below show, so
  // whole numbers such as -30 also get a fraction.
  for (const float db : {-6.060606f, -30.0f, 0.0f, -144.0f}) ASSERT_TRUE(connection.set_volume(db));
  ASSERT_TRUE(connection.set_metadata({}, 77));
  ASSERT_TRUE(fake.wait_for_requests(7));
  const auto requests = fake.requests();

  EXPECT_EQ(requests[0].header("Transport"),
            "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=50001;timing_port=50002");
  // SETUP is the request that obtains the session, so it cannot carry one yet.
  EXPECT_EQ(requests[0].header("Session"), std::nullopt);
  EXPECT_EQ(header_names(requests[1]), (std::vector<std::string>{"CSeq", "User-Agent", "Client-Instance", "DACP-ID",
                                                                 "Active-Remote", "Session", "Range", "RTP-Info"}));
  EXPECT_EQ(requests[1].header("Session"), "1A2B");
  EXPECT_EQ(requests[1].header("Range"), "npt=0-");
  EXPECT_EQ(requests[1].header("RTP-Info"), "seq=4660;rtptime=305419896");
  EXPECT_EQ(requests[2].method, "SET_PARAMETER");
  EXPECT_EQ(requests[2].header("Content-Type"), "text/parameters");
  EXPECT_EQ(requests[2].body, "volume: -6.060606\r\n");
  EXPECT_EQ(requests[3].body, "volume: -30.000000\r\n");
  EXPECT_EQ(requests[4].body, "volume: 0.000000\r\n");
  EXPECT_EQ(requests[5].body, "volume: -144.000000\r\n");
  // Metadata: Session whenever known, its own headers, and a Content-Length even for nothing.
  EXPECT_EQ(header_names(requests[6]),
            (std::vector<std::string>{"CSeq", "User-Agent", "Client-Instance", "DACP-ID", "Active-Remote", "Session",
                                      "RTP-Info", "Content-Type", "Content-Length"}));
  // Metadata gives only the time it applies to, whereas RECORD above also gives a sequence number.
  EXPECT_EQ(requests[6].header("RTP-Info"), "rtptime=77");
  EXPECT_EQ(requests[6].header("Content-Type"), "application/x-dmap-tagged");
  EXPECT_EQ(requests[6].header("Content-Length"), "0");
  EXPECT_EQ(requests[6].cseq(), 7u);
}

TEST(RtspRequest, StatusFailuresLeaveTheConnectionUsable) {
  // The reason with the control character is written as two literals because a hex escape takes in
  // as many hex digits as follow it: `\x01Error` would swallow the `E`.
  FakeRaopReceiver fake({reply_with(501, "Not Implemented"), reply_with(404, "Not Found"),
                         reply_with(453, "Not Enough Bandwidth"), reply_with(500, "Internal\x01" "Error"),
                         reply_with(400, "Bad Request"), reply_with(401, "Unauthorized")});
  auto connection = open(fake);
  // A 501 counts as success for the keepalive: the receiver does not know the method, but it has
  // answered and is alive. The 404 that follows is an error.
  EXPECT_TRUE(connection.options_keepalive());
  EXPECT_EQ(connection.options_keepalive().error().chain(), "OPTIONS keepalive → 404 Not Found");
  EXPECT_EQ(connection.setup(1, 2).error().chain(), "SETUP failed: 453 Not Enough Bandwidth");
  // A reason from the receiver is shown with its control characters escaped.
  EXPECT_EQ(connection.record(1, 2).error().chain(), "RECORD failed: 500 Internal\\u{1}Error");
  EXPECT_EQ(connection.set_volume(-3).error().chain(), "SET_PARAMETER volume failed: 400 Bad Request");
  // Metadata never answers a challenge.
  EXPECT_EQ(connection.set_metadata({}, 0).error().chain(), "SET_PARAMETER metadata → 401 Unauthorized");
  // The script is used up here, so this gets a plain success and shows that five refused requests
  // in a row did not harm the connection.
  EXPECT_TRUE(connection.options_keepalive());
  EXPECT_FALSE(connection.poisoned());
}

// ---- Digest ----

std::string challenge(std::string params) { return "WWW-Authenticate: " + std::move(params) + "\r\n"; }

TEST(RtspDigest, AnswersOneChallengeQuotedOrNot) {
  struct Case {
    std::string header;
    bool legacy;
  };
  // The second challenge has values without quotes, no space after a comma and a parameter the
  // client does not use. The third gives the nonce twice, and the later value is the one that
  // counts.
  for (const Case& c : {Case{R"(Digest realm="raop", nonce="abc123")", false},
                        Case{"Digest realm=raop,nonce=abc123, opaque=\"x\"", false},
                        Case{R"(Digest nonce="old", realm="raop", nonce="abc123")", true}}) {
    // Only the first request is challenged. The calls below make three requests in total: the
    // refused one, its repeat with credentials, and the volume change.
    FakeRaopReceiver fake({reply_with(401, "Unauthorized", challenge(c.header))});
    auto connection = open(fake, "hunter2", c.legacy);
    ASSERT_TRUE(connection.options_keepalive()) << c.header;
    ASSERT_TRUE(connection.set_volume(-10)) << c.header;
    ASSERT_TRUE(fake.wait_for_requests(3));
    const auto requests = fake.requests();
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
    // The repeat is a request of its own with a fresh CSeq, so its answer cannot be confused with
    // the 401.
    EXPECT_EQ(requests[1].cseq(), 2u);
    // The legacy form also brings its own user name; the other form sends an empty one.
    const std::string user = c.legacy ? "iTunes" : "";
    EXPECT_EQ(requests[1].header("Authorization"),
              digest_authorization(user, "raop", "abc123", "hunter2", "OPTIONS", "*", c.legacy));
    // Later requests keep answering the challenge, for their own method and URI.
    EXPECT_EQ(requests[2].cseq(), 3u);
    // Method and URI are part of the hash, so the header of the earlier request cannot be reused;
    // it is computed again from the stored realm and nonce.
    EXPECT_EQ(requests[2].header("Authorization"),
              digest_authorization(user, "raop", "abc123", "hunter2", "SET_PARAMETER", connection.request_uri(),
                                   c.legacy));
    // Position 5 comes right after the five headers that open each request, from CSeq to
    // Active-Remote.
    EXPECT_EQ(header_names(requests[2])[5], "Authorization");
  }
}

TEST(RtspDigest, RefusalsNameTheReceiverAndNeverThePassword) {
  const std::string refused = "authentication failed for 127.0.0.1 — wrong AirPlay password?";
  struct Case {
    std::vector<RaopResponder> script;
    std::optional<std::string> password;
    std::string error;
    // How many requests the receiver must see. Two means the client tried its password once; one
    // means it found nothing it could answer and did not repeat the request.
    std::size_t requests;
  };
  const auto digest = challenge(R"(Digest realm="raop", nonce="abc")");
  // Without a password the client gives up at once and says so. With one, a second 401 ends the
  // attempt, so a wrong password is not sent in a loop. The remaining cases cannot be answered at
  // all: another scheme, no challenge header, no nonce, an empty realm and a realm with a control
  // character.
  const Case cases[] = {
      {{reply_with(401, "Unauthorized", digest)}, std::nullopt,
       "127.0.0.1 is password-protected — a password is required", 1},
      {{reply_with(401, "Unauthorized", digest), reply_with(401, "Unauthorized", digest)}, "wrong-one", refused, 2},
      {{reply_with(401, "Unauthorized", challenge(R"(Basic realm="raop")"))}, "hunter2", refused, 1},
      {{reply_with(401, "Unauthorized")}, "hunter2", refused, 1},
      {{reply_with(401, "Unauthorized", challenge(R"(Digest realm="raop")"))}, "hunter2", refused, 1},
      {{reply_with(401, "Unauthorized", challenge(R"(Digest realm="", nonce="abc")"))}, "hunter2", refused, 1},
      // A realm with a CR in it would add a line to the next request: it counts as missing.
      {{reply_with(401, "Unauthorized", challenge("Digest realm=\"raop\rX-Injected: 1\", nonce=\"abc\""))}, "hunter2",
       refused, 1},
  };
  for (const Case& c : cases) {
    FakeRaopReceiver fake(c.script);
    auto connection = open(fake, c.password);
    auto result = connection.options_keepalive();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), c.error);
    if (c.password) {
      // The error text may end up in logs or on screen, so it must not contain the password that
      // was tried.
      EXPECT_EQ(result.error().chain().find(*c.password), std::string::npos);
    }
    ASSERT_TRUE(fake.wait_for_requests(c.requests));
    EXPECT_EQ(fake.requests().size(), c.requests);
    // The connection stays usable.
    EXPECT_FALSE(connection.poisoned());
    // This request gets the default success, as the script holds nothing beyond the refusals. It
    // also gives a stored bad realm the chance to show up in a later request, which the loop below
    // looks for.
    EXPECT_TRUE(connection.options_keepalive());
    for (const RaopRequest& request : fake.requests()) {
      EXPECT_EQ(request.raw.find("X-Injected"), std::string::npos) << request.raw;
    }
  }
}

// ---- the response rules over a socket ----

RaopResponder pieces(std::vector<std::string> parts, std::chrono::milliseconds pause = std::chrono::milliseconds(30),
                     bool close_after = false) {
  // The request is ignored, so the CSeq in `parts` is fixed text and must match by itself. The
  // tests use 1, the number of the first request on a new connection.
  return [parts = std::move(parts), pause, close_after](const RaopRequest&) {
    return RaopReply{parts, pause, close_after};
  };
}

TEST(RtspExchange, DiscardsThreeStaleAnswersButNotFour) {
  const auto stale_then_current = [](int stale) {
    return [stale](const RaopRequest& request) {
      std::string all;
      // Stale answers carry the CSeq of the request before and a body of their own. The client has
      // to read past that body too, or `late` would be taken for the start of the next answer.
      for (int i = 0; i < stale; ++i) all += rtsp_reply(200, "OK", request.cseq() - 1, "", "late");
      all += rtsp_reply(200, "OK", request.cseq());
      return RaopReply{{all}};  // all in one write: the answers share segments
    };
  };
  // The first request gets a plain answer so that the next ones have a real earlier CSeq to be
  // stale against.
  FakeRaopReceiver fake({reply_with(200, "OK"), stale_then_current(3), stale_then_current(4)});
  auto connection = open(fake);
  ASSERT_TRUE(connection.options_keepalive());
  auto three = connection.options_keepalive();
  ASSERT_TRUE(three) << three.error().chain();
  auto four = connection.options_keepalive();
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().chain(), "RTSP connection desynced: >3 stale responses in a row");
  EXPECT_TRUE(connection.poisoned());
  // Poisoned: nothing more is written.
  EXPECT_EQ(connection.options_keepalive().error().chain(),
            "RTSP connection is poisoned (an earlier request failed mid-response)");
  EXPECT_EQ(connection.set_metadata({}, 0).error().chain(), "RTSP connection is poisoned");
  // Three requests reached the receiver. The two calls made after the poisoning failed before
  // writing anything, so a fourth does not come.
  EXPECT_FALSE(fake.wait_for_requests(4));
}

TEST(RtspExchange, HeadBoundaryBodyRulesAndTheBodyCap) {
  const std::string head_start = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nX-Fill: ";
  // Filled up to exactly the limit, with the blank line that ends the head still to come.
  const std::string full_head = head_start + std::string(kMaxRtspHeadBytes - head_start.size(), 'a');
  struct Case {
    RaopResponder responder;
    std::string error;  // empty: success
    std::string body;
  };
  const Case cases[] = {
      {pieces({full_head, "\r\n\r\n"}), "", ""},
      {pieces({full_head + "a", "\r\n\r\n"}), "reading RTSP response: RTSP response headers too large (65540 bytes, no end)", ""},
      {pieces({"RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 10\r\n\r\nabc"}, {}, true),
       "reading RTSP response: RTSP body short read: got 3 of 10 bytes", ""},
      {pieces({"RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 5\r\n\r\nhel", "loEXTRA"}), "", "hello"},
      {pieces({"RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 2000000\r\n\r\n"}),
       "reading RTSP response: RTSP response body too large (2000000 bytes)", ""},
      {pieces({"RTSP/1.0 200 OK\r\nCSeq: 1\r\n"}, {}, true),
       "reading RTSP response: RTSP connection closed while waiting for response", ""},
  };
  for (const Case& c : cases) {
    FakeRaopReceiver fake({c.responder});
    auto connection = open(fake);
    // A new connection is opened for each case, so this request has CSeq 1, as the scripted
    // answers expect.
    auto response = connection.request("OPTIONS", "*", {}, {}, false);
    if (c.error.empty()) {
      ASSERT_TRUE(response) << response.error().chain();
      EXPECT_EQ(text(response->body), c.body);
      EXPECT_TRUE(connection.options_keepalive());  // the extra bytes are gone, not read as an answer
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().chain(), c.error);
      // After these errors it is unknown where the next answer would begin in the stream, so the
      // connection must not be used again.
      EXPECT_TRUE(connection.poisoned());
    }
  }
}

TEST(RtspExchange, ReceiveTimeOutPoisons) {
  // An answer without parts: the request is taken, nothing is sent back and the connection stays
  // open, so only the time-out can end the wait.
  FakeRaopReceiver fake({pieces({})});
  RtspConnectConfig config{kLoopback, fake.port(), kLoopback, std::chrono::milliseconds(100), std::nullopt, false};
  auto connection = RtspConnection::connect(std::move(config));
  ASSERT_TRUE(connection);
  auto response = connection->options_keepalive();
  ASSERT_FALSE(response);
  // Only the outermost text is compared here; the whole chain for a time-out is checked in the
  // next test.
  EXPECT_EQ(response.error().texts().front(), "reading RTSP response");
  EXPECT_TRUE(connection->poisoned());
}

// The time-out bounds the whole answer, not each receive: one that trickles in a byte at a
// time, each well within the time-out, still fails once the time-out has passed since the
// request, with the receive time-out's own text, and poisons the connection.
TEST(RtspExchange, AWholeAnswerIsDueWithinTheTimeOut) {
  FakeRaopReceiver fake({testing::trickle(std::chrono::milliseconds(40))});
  // At 40 ms a byte, about seven bytes arrive within the 300 ms. A time-out that started again
  // with each receive would not run out here.
  RtspConnectConfig config{kLoopback, fake.port(), kLoopback, std::chrono::milliseconds(300), std::nullopt, false};
  auto connection = RtspConnection::connect(std::move(config));
  ASSERT_TRUE(connection);
  auto response = connection->options_keepalive();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().chain(), "reading RTSP response: Connection timed out");
  EXPECT_TRUE(connection->poisoned());
}

TEST(RtspConnect, RefusedConnectionNamesTheAddress) {
  std::uint16_t port = 0;
  {
    // The fake is started only to obtain a port and is destroyed at the end of this block, so
    // nothing listens there when the client connects.
    FakeRaopReceiver gone({});
    port = gone.port();
  }
  RtspConnectConfig config{kLoopback, port, kLoopback, std::chrono::seconds(1), std::nullopt, false};
  auto connection = RtspConnection::connect(std::move(config));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().chain(), fmt::format("connecting RTSP control TCP to 127.0.0.1:{}: connect: Connection refused", port));
}

// ---- SETUP and RECORD answers ----

TEST(RtspSetup, TransportVariants) {
  struct Case {
    std::string transport;
    // Server, control and timing port, in this order.
    std::optional<std::array<std::uint16_t, 3>> ports;  // none: fails
  };
  const Case cases[] = {
      {"RTP/AVP/UDP;unicast;mode=record;server_port=6000-6001;control_port=6001;timing_port=6002", {{6000, 6001, 6002}}},
      {"RTP/AVP/UDP;unicast;mode=record;server_port=6000", {{6000, 6000, 6000}}},
      {"server_port=6000;control_port=x;timing_port=70000", {{6000, 6000, 6000}}},
      {"server_port=6000;control_port=0;timing_port=0", {{6000, 6000, 6000}}},
      {"server_port=1;server_port=6000;control_port=5;control_port=bad", {{6000, 6000, 6000}}},
      {" server_port =+6003; control_port=6004", {{6003, 6004, 6003}}},
      {"server_port= 6000", std::nullopt},
      {"server_port=0-6001;control_port=6001", std::nullopt},
      {"RTP/AVP/UDP;unicast", std::nullopt},
  };
  for (const Case& c : cases) {
    RtspResponse response;
    // The header map is filled by hand here, so the name has to be in lower case, the form in
    // which it is looked up.
    response.headers["transport"] = c.transport;
    auto reply = setup_reply(response);
    if (!c.ports) {
      ASSERT_FALSE(reply) << c.transport;
      EXPECT_EQ(reply.error().chain(), "SETUP: no server_port in transport");
      continue;
    }
    ASSERT_TRUE(reply) << c.transport;
    EXPECT_EQ(reply->server_port, (*c.ports)[0]) << c.transport;
    EXPECT_EQ(reply->control_port, (*c.ports)[1]) << c.transport;
    EXPECT_EQ(reply->timing_port, (*c.ports)[2]) << c.transport;
  }
  EXPECT_EQ(setup_reply(RtspResponse{}).error().chain(), "SETUP response missing Transport header");
}

TEST(RtspSetup, AudioLatencyIsReadInSixtyFourBitsAndCappedAtTenSeconds) {
  // Ten seconds at 44100 Hz are 441000 frames; one more is refused, not cut down to the limit. The
  // two large values are 2^32 and 2^32 + 11025: read in 32 bits they would turn into a believable
  // 0 and 11025.
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"11025", 11025}, {" +0 ", 0}, {"441000", 441000}, {"441001", std::nullopt},
      {"4294967296", std::nullopt}, {"4294978321", std::nullopt}, {"-1", std::nullopt}, {"fast", std::nullopt}};
  for (const auto& [value, expected] : cases) {
    RtspResponse response;
    response.headers["audio-latency"] = value;
    EXPECT_EQ(audio_latency(response), expected) << value;
  }
  // A missing header gives no value, which callers can tell apart from a reported latency of 0.
  EXPECT_EQ(audio_latency(RtspResponse{}), std::nullopt);
}

TEST(RtspSetup, SessionWithControlCharactersIsNotTaken) {
  const std::string transport = "Transport: server_port=6000\r\n";
  // The space before the semicolon is not part of the session and is trimmed off.
  FakeRaopReceiver fake({reply_with(200, "OK", "Session: good ; timeout=60\r\n" + transport),
                         reply_with(200, "OK", "Session: evil\rX-Injected: 1\r\n" + transport)});
  auto connection = open(fake);
  ASSERT_TRUE(connection.setup(1, 2));
  EXPECT_EQ(connection.session(), "good");
  // The second SETUP succeeds although its session is unusable: the bad value is ignored and the
  // one from before stays in force. Sent back, the carriage return could start a header line of
  // its own.
  ASSERT_TRUE(connection.setup(1, 2));
  EXPECT_EQ(connection.session(), "good");
  ASSERT_TRUE(connection.options_challenge());
  ASSERT_TRUE(fake.wait_for_requests(3));
  const RaopRequest challenge_request = fake.requests()[2];
  EXPECT_EQ(challenge_request.header("Session"), "good");
  // 22 characters are 16 bytes in Base64 without padding.
  EXPECT_TRUE(std::regex_match(challenge_request.header("Apple-Challenge").value_or(""),
                               std::regex("[A-Za-z0-9+/]{22}")));
}

// ---- /auth-setup and ANNOUNCE 403 ----

// Plays the receiver's side of /auth-setup: answers its own public key (cut to `length`
// bytes) and keeps the secret it computes.
struct AuthSetupPeer {
  // Size of the answer: 31 cuts the key short, 32 is the key alone and 40 adds filler after it.
  std::size_t length = 32;
  // Held through a shared pointer because the responder outlives the call that makes it and works
  // on copies. Copying the pointer lets the test read what the responder stored.
  std::shared_ptr<std::optional<SecretBytes<32>>> secret = std::make_shared<std::optional<SecretBytes<32>>>();

  RaopResponder responder() const {
    return [length = length, secret = secret](const RaopRequest& request) {
      // A new key pair is made for each request, so a secret belongs to one exchange and a later
      // one overwrites it.
      const X25519KeyPair own = x25519_key_pair();
      if (request.body.size() == 33) {
        std::array<std::uint8_t, 32> sender{};
        // The body is one leading byte followed by the sender's 32-byte public key, hence the
        // offset.
        std::memcpy(sender.data(), request.body.data() + 1, 32);
        if (auto shared = x25519_shared_secret(own.scalar, sender)) *secret = std::move(*shared);
      }
      std::string body(reinterpret_cast<const char*>(own.public_key.data()), own.public_key.size());
      // Shortens the key or pads it with `z`, depending on `length`.
      body.resize(length, 'z');
      return RaopReply{{rtsp_reply(200, "OK", request.cseq(), "Content-Type: application/octet-stream\r\n", body)}};
    };
  }
};

TEST(RtspAuthSetup, SharedSecretMatchesTheReceiversAndShortAnswersFail) {
  for (const std::size_t length : {31u, 32u, 40u}) {
    AuthSetupPeer peer{length};
    FakeRaopReceiver fake({peer.responder()});
    auto connection = open(fake);
    auto secret = connection.auth_setup();
    ASSERT_TRUE(fake.wait_for_requests(1));
    const RaopRequest request = fake.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.uri, "/auth-setup");
    EXPECT_EQ(header_names(request), (std::vector<std::string>{"CSeq", "User-Agent", "Client-Instance", "DACP-ID",
                                                               "Active-Remote", "Content-Type", "Content-Length"}));
    EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
    ASSERT_EQ(request.body.size(), 33u);
    // The byte in front of the key is fixed at 1.
    EXPECT_EQ(request.body[0], '\x01');
    if (length < 32) {
      ASSERT_FALSE(secret);
      // Receiver keys are 32 bytes, so 31 cannot be used, and the connection reports that instead
      // of computing with a partial key.
      EXPECT_EQ(secret.error().chain(), "auth-setup response too short (31B, need ≥32 for the receiver pubkey)");
      continue;
    }
    ASSERT_TRUE(secret) << secret.error().chain();
    ASSERT_TRUE(peer.secret->has_value());
    // Both sides computed the secret on their own, so equality shows that the client sent the
    // public key matching its private one and read the receiver's key from the first 32 bytes.
    // With 40 bytes the filler must have been ignored.
    EXPECT_TRUE(std::ranges::equal(secret->span(), (*peer.secret)->span())) << length;
  }
}

TEST(RtspAuthSetup, FailuresCarryTheirContext) {
  FakeRaopReceiver fake({reply_with(403, "Forbidden"), reply_with(401, "Unauthorized")});
  auto connection = open(fake);
  EXPECT_EQ(connection.auth_setup().error().chain(), "auth-setup → 403 Forbidden");
  // No password is set and the 401 brings no challenge, and the text is the refusal, not the one
  // saying that a password is required.
  EXPECT_EQ(connection.auth_setup().error().chain(),
            "sending /auth-setup: authentication failed for 127.0.0.1 — wrong AirPlay password?");
}

TEST(RtspAnnounce, Forbidden403LeadsToAuthSetupAndOneResend) {
  AuthSetupPeer peer;
  // The first three answers serve the first announcement and the last three the second. Both are
  // refused and go through auth-setup; then the first is accepted and the second is refused again.
  FakeRaopReceiver fake({reply_with(403, "Forbidden"), peer.responder(), reply_with(200, "OK"),
                         reply_with(403, "Forbidden"), peer.responder(), reply_with(403, "Forbidden")});
  auto connection = open(fake);
  ASSERT_TRUE(connection.announce(Cipher{}));
  // A second 403 after auth-setup is final. Repeating the exchange once more would loop for as
  // long as the receiver refuses.
  EXPECT_EQ(connection.announce(Cipher{}).error().chain(), "ANNOUNCE failed: 403 Forbidden");
  ASSERT_TRUE(fake.wait_for_requests(6));
  std::vector<std::string> methods;
  for (const RaopRequest& request : fake.requests()) methods.push_back(request.method);
  // The second call begins with a plain ANNOUNCE and runs auth-setup again, so an earlier
  // successful exchange does not spare it.
  EXPECT_EQ(methods, (std::vector<std::string>{"ANNOUNCE", "POST", "ANNOUNCE", "ANNOUNCE", "POST", "ANNOUNCE"}));
  // The resend carries the same SDP, so the session id is unchanged by the detour.
  EXPECT_EQ(fake.requests()[2].body, fake.requests()[0].body);
}

TEST(RtspAnnounce, AuthSetupFailureAfter403CarriesItsContext) {
  FakeRaopReceiver fake({reply_with(403, "Forbidden"), reply_with(404, "Not Found")});
  auto connection = open(fake);
  // The error names both steps, which tells this failure apart from an announcement that was
  // itself refused. No resend is tried when auth-setup fails.
  EXPECT_EQ(connection.announce(Cipher{}).error().chain(), "auth-setup after ANNOUNCE 403: auth-setup → 404 Not Found");
  // Stays false, and with it no TEARDOWN is owed when the connection is dropped.
  EXPECT_FALSE(connection.announced());
}

// ---- TEARDOWN ----

std::size_t teardowns(const FakeRaopReceiver& fake) {
  const auto requests = fake.requests();
  return static_cast<std::size_t>(
      std::ranges::count_if(requests, [](const RaopRequest& r) { return r.method == "TEARDOWN"; }));
}

TEST(RtspTeardown, SentOnceAndOnlyAfterAnnounce) {
  {
    // The inner block drops the connection while the fake is still alive, so a TEARDOWN sent on
    // destruction can be received and counted.
    FakeRaopReceiver fake({});
    {
      auto connection = open(fake);
      ASSERT_TRUE(connection.announce(Cipher{}));
      connection.teardown();
      // The second call finds the session already closed and writes nothing, and neither does the
      // destructor after it.
      connection.teardown();
    }  // dropped: no second TEARDOWN
    ASSERT_TRUE(fake.wait_for_requests(2));
    EXPECT_EQ(teardowns(fake), 1u);
  }
  {
    FakeRaopReceiver fake({});
    {
      auto connection = open(fake);
      ASSERT_TRUE(connection.announce(Cipher{}));
      // The duty to tear down moves with the connection. Here no explicit call is made, so the one
      // TEARDOWN counted comes from the destructor of `moved`.
      RtspConnection moved = std::move(connection);  // the moved-from one sends nothing
    }
    ASSERT_TRUE(fake.wait_for_requests(2));
    EXPECT_EQ(teardowns(fake), 1u);
    // SETUP was not run, so no session is known and the header is left out, not sent empty.
    EXPECT_EQ(fake.requests()[1].header("Session"), std::nullopt);
  }
  {
    FakeRaopReceiver fake({reply_with(500, "Oops")});
    { auto connection = open(fake); EXPECT_FALSE(connection.announce(Cipher{})); }
    ASSERT_TRUE(fake.wait_for_requests(1));
    // Waits for a second request and expects none: the announcement was refused, so there is
    // nothing to tear down when the connection is dropped.
    EXPECT_FALSE(fake.wait_for_requests(2));
    EXPECT_EQ(teardowns(fake), 0u);
  }
}

}  // namespace
}  // namespace corvane::airplay
