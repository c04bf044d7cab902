// The AirPlay 2 RTSP connection against a scripted receiver on loopback: request layout
// and CSeq, heads and bodies cut anywhere, the transport faults (oversized heads and
// bodies, a close mid-body, time-outs, sealed frames cut or forged) and the connection
// falling out of step after them, TEARDOWN on drop, and transient pair-setup with an SRP
// server of the test's own.
#include "airplay/ap2/ap2_rtsp.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "airplay/ap2/bplist.hpp"
#include "airplay/ap2/fake_ap2_receiver.hpp"
#include "airplay/ap2/srp_server.hpp"
#include "airplay/ap2/tlv8.hpp"

namespace corvane::ap2 {
namespace {

using namespace std::chrono_literals;
using test::FakeAp2Receiver;
using test::FakePeer;
using test::FakeRequest;
using test::SrpServer;
using test::connect_to;
using test::kLoopback;


// The smallest exchange, without extra headers, content type or body. The tests below use it to
// get one response, or to learn whether the connection still takes requests.
Result<Ap2RtspResponse> get_info(Ap2RtspConnection& connection) {
  return connection.request("GET", "/info", {}, std::nullopt, {});
}

// A key of one repeated byte, so that different fill values give visibly different keys for the
// two directions.
Key32 key_filled(std::uint8_t value) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(value);
  return Key32(std::span<const std::uint8_t, 32>(bytes));
}

TEST(Ap2RtspWire, RequestLayout) {
  // The middle argument holds CSeq, client instance and Active-Remote. The instance is written
  // twice, as Client-Instance and as DACP-ID, and the extra headers follow in the order given.
  // Content-Length is present even without a body.
  const auto bytes = build_request("GET", "/info", {7, "00000000000000AB", "12345"}, {{"X-A", "1"}, {"X-B", "2"}},
                                   std::nullopt, {});
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "GET /info RTSP/1.0\r\nCSeq: 7\r\nUser-Agent: AirPlay/665.13.1\r\nClient-Instance: 00000000000000AB\r\n"
            "DACP-ID: 00000000000000AB\r\nActive-Remote: 12345\r\nX-A: 1\r\nX-B: 2\r\nContent-Length: 0\r\n\r\n");
  const std::vector<std::uint8_t> body{1, 2, 3};
  const auto with_body = build_request("POST", "/pair-setup", {1, "A", "B"}, {}, "application/octet-stream", body);
  const std::string text(with_body.begin(), with_body.end());
  // Content-Type comes right before Content-Length, and the body follows the blank line unchanged.
  // The length is counted from the body, so the caller gives none.
  EXPECT_NE(text.find("Active-Remote: B\r\nContent-Type: application/octet-stream\r\nContent-Length: 3\r\n\r\n\x01\x02\x03"),
            std::string::npos);
}

TEST(Ap2RtspWire, ResponseHeads) {
  struct Case {
    std::string head;
    std::string error;  // empty: parses
    std::uint16_t status = 0;
    std::string reason;
    std::uint64_t length = 0;
  };
  // The reader is lenient with headers and strict with the status. Names match in any case, a bare
  // LF ends a line, a line without a colon is skipped, the later of two equal headers wins, and an
  // unreadable Content-Length counts as 0. The status must fit 16 bits, so 70000 fails, and a
  // second space after the version makes the code field empty.
  const Case cases[] = {
      {"RTSP/1.0 200 OK", "", 200, "OK"},
      {"RTSP/1.0 470 Connection Authorization Required", "", 470, "Connection Authorization Required"},
      {"RTSP/1.0 +200", "", 200, ""},
      {"RTSP/1.0 200 OK\r\nCONTENT-LENGTH:   12  \r\nServer: x", "", 200, "OK", 12},
      {"RTSP/1.0 200 OK\nContent-Length: +5", "", 200, "OK", 5},
      {"RTSP/1.0 200 OK\r\nContent-Length: twelve", "", 200, "OK", 0},
      {"RTSP/1.0 200 OK\r\nno colon here\r\ncontent-length: 1\r\nContent-Length: 2", "", 200, "OK", 2},
      {"", "empty RTSP status line"},
      {"RTSP/1.0", "status line missing code"},
      {"RTSP/1.0 abc OK", "parsing status code abc: not an unsigned 16-bit decimal number"},
      {"RTSP/1.0 70000 Big", "parsing status code 70000: not an unsigned 16-bit decimal number"},
      {"RTSP/1.0  200 OK", "parsing status code : not an unsigned 16-bit decimal number"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ap2_response_head(c.head);
    // A non-empty error text marks the rows that must fail; their status, reason and length stay
    // at the defaults and are not looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed) << c.head;
      EXPECT_EQ(parsed.error().chain(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << c.head << ": " << parsed.error().chain();
    EXPECT_EQ(parsed->status, c.status) << c.head;
    EXPECT_EQ(parsed->reason, c.reason) << c.head;
    EXPECT_EQ(content_length(*parsed), c.length) << c.head;
  }
  // Names are stored in lower case and trimmed like the values, so lookups in the map have to use
  // the lower-case form.
  auto headers = parse_ap2_response_head("RTSP/1.0 200 OK\r\n  Server :  AirTunes/366.0 \r\n");
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->headers.at("server"), "AirTunes/366.0");
}

// AirPlay 2's limits on the reader both generations share: a head of 1 MiB is taken and one
// byte more refused however the bytes are split, a body over 1 MiB is refused before it is
// read, and an end of the stream reads as a closed connection.
TEST(Ap2RtspWire, ReaderHoldsTheAirPlay2LimitsAndWords) {
  const std::string status = "RTSP/1.0 200 OK\r\nX-Fill: ";
  // Fills the head up to exactly the limit. The blank line that ends it does not count, so this
  // head is accepted and one more "a" is refused.
  const std::string head = status + std::string(kAp2ReadLimits.max_head_bytes - status.size(), 'a');
  struct Case {
    std::string bytes;
    std::size_t segment;
    std::string error;  // empty: read
  };
  // Both sides of the head limit run once in one piece and once in pieces of 700 bytes, since a
  // limit tested only on arrival of a full head could differ between the two. The 1048577-byte row
  // supplies no body at all, so the refusal must come from the header alone.
  const Case cases[] = {
      {head + "\r\n\r\n", SIZE_MAX, ""},
      {head + "\r\n\r\n", 700, ""},
      {head + "a\r\n\r\n", SIZE_MAX, "AP2 RTSP response headers too large"},
      {head + "a\r\n\r\n", 700, "AP2 RTSP response headers too large"},
      {"RTSP/1.0 200 OK\r\nContent-Length: 1048577\r\n\r\n", SIZE_MAX,
       "AP2 RTSP response body too large (1048577 bytes)"},
      {"RTSP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123", SIZE_MAX, "AP2 RTSP: connection closed"},
      {"RTSP/1.0 200 OK\r\n", SIZE_MAX, "AP2 RTSP: connection closed"},
      {"\r\n\r\n", SIZE_MAX, "empty RTSP status line"},
  };
  for (const auto& c : cases) {
    airplay::TextSource source(c.bytes, c.segment);
    // The head parser is passed in: the reader does the collecting and limits, and the parser
    // decides what a valid status line is.
    airplay::RtspReader reader(kAp2ReadLimits, &parse_ap2_response_head);
    auto response = reader.next(source);
    if (c.error.empty()) {
      ASSERT_TRUE(response) << c.segment;
      // The fill value is all that follows the status text, so its size shows that no byte was
      // lost or doubled between segments.
      EXPECT_EQ(response->header("x-fill")->size(), head.size() - status.size());
      continue;
    }
    ASSERT_FALSE(response) << c.error;
    // The shared reader's errors become AirPlay 2 wording in ap2_read_error(), so the texts are
    // compared after that step.
    EXPECT_EQ(ap2_read_error(std::move(response.error())).chain(), c.error);
  }
}

// The summary keeps error messages short: nothing for an empty body, readable text for a plist in
// binary or XML form, and hex for other bytes.
TEST(Ap2RtspWire, BodySummary) {
  EXPECT_EQ(body_summary({}), "");
  std::vector<std::uint8_t> junk(100, 0xab);
  std::string hex;
  // 64 bytes give 128 hex digits. The summary stops there and adds an ellipsis, while the count in
  // front still tells the full 100 bytes.
  for (int i = 0; i < 64; ++i) hex += "ab";
  EXPECT_EQ(body_summary(junk), " (body 100B: " + hex + "…)");
  const std::vector<std::uint8_t> small{1, 2};
  EXPECT_EQ(body_summary(small), " (body 2B: 0102)");
  // A negative status has to keep its sign; read as unsigned it would appear as a huge number.
  const auto plist = write_binary_plist(PlistValue(PlistDict{{"status", PlistValue(std::int64_t{-1})}}));
  EXPECT_EQ(body_summary(plist), R"( (body: {"status": -1}))");
  const std::string xml = "<?xml version=\"1.0\"?><plist><dict><key>a</key><string>b</string></dict></plist>";
  EXPECT_EQ(body_summary(std::vector<std::uint8_t>(xml.begin(), xml.end())), R"( (body: {"a": "b"}))");
}

TEST(Ap2RtspWire, IdentityForms) {
  EXPECT_EQ(format_device_id(std::array<std::uint8_t, 6>{0x3f, 0x0a, 0x91, 0xc2, 0x7b, 0xe4}), "3F:0A:91:C2:7B:E4");
  // Padded with zeros to 16 upper-case digits, so a small number has the same length as a large
  // one.
  EXPECT_EQ(airplay::format_client_instance(0xABC), "0000000000000ABC");
  std::array<std::uint8_t, 16> uuid{};
  // Multiples of 17 are 0x00, 0x11 and so on up to 0xFF for index 15, which makes the byte order
  // and the places of the dashes easy to read off.
  for (std::size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(format_uuid(uuid), "00112233-4455-6677-8899-AABBCCDDEEFF");
}

TEST(Ap2Rtsp, CountsCSeqAndCarriesItsIdentities) {
  std::vector<FakeRequest> seen;
  FakeAp2Receiver fake([&](FakePeer& peer) {
    // The loop runs until the client closes, so a request sent while the connection is being
    // dropped would be recorded as well.
    while (auto request = peer.read_request()) {
      seen.push_back(*request);
      peer.send("RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    }
  });
  auto connection = connect_to(fake, 5s, boost::asio::ip::make_address("192.168.1.10"));
  // Six hex pairs and five colons make 17, a 64-bit number makes 16 digits, and a UUID has 32
  // digits and four dashes.
  EXPECT_EQ(connection->device_id().size(), 17u);
  EXPECT_EQ(connection->client_instance().size(), 16u);
  EXPECT_EQ(connection->session_uuid().size(), 36u);
  // The URL names the local address handed to connect_to(), although the socket itself runs over
  // loopback.
  EXPECT_EQ(connection->session_url(), fmt::format("rtsp://192.168.1.10/{}", connection->session_number()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(get_info(*connection));
  connection.reset();  // never paired: no TEARDOWN
  fake.join();
  // Exactly the three requests made above: a TEARDOWN on reset would be a fourth.
  ASSERT_EQ(seen.size(), 3u);
  // The count starts at 1 and goes up by one with each request, so the third carries 3.
  EXPECT_NE(seen[0].head.find("\r\nCSeq: 1\r\n"), std::string::npos);
  EXPECT_NE(seen[2].head.find("\r\nCSeq: 3\r\n"), std::string::npos);
  EXPECT_FALSE(seen[0].has_header("Content-Type"));
  EXPECT_NE(seen[0].head.find("Content-Length: 0"), std::string::npos);
}

TEST(Ap2Rtsp, SessionUrlOfAnIpv6Address) {
  FakeAp2Receiver fake([](FakePeer&) {});
  auto connection = connect_to(fake, 5s, boost::asio::ip::make_address("fe80::1"));
  // An IPv6 address needs brackets in a URL, or its colons would read as the start of a port.
  EXPECT_EQ(connection->session_url(), fmt::format("rtsp://[fe80::1]/{}", connection->session_number()));
}

TEST(Ap2Rtsp, AssemblesSplitResponsesAndKeepsEarlyBytes) {
  FakeAp2Receiver fake([](FakePeer& peer) {
    if (!peer.read_request()) return;
    // Head cut inside the blank line, body cut in two.
    for (std::string_view piece : {"RTSP/1.0 200 OK\r\nCONTENT-LENGTH:  10 \r\n\r", "\n01234", "56789"}) {
      peer.send_raw(piece);
      // The pause lets the client take each piece in a read of its own; sent back to back, the
      // pieces could arrive joined and the test would show nothing.
      std::this_thread::sleep_for(20ms);
    }
    if (!peer.read_request()) return;
    // Two responses at once: the second waits in the buffer for the next request.
    peer.send_raw("RTSP/1.0 200 First\r\nContent-Length: 1\r\n\r\nARTSP/1.0 404 Second\r\ncontent-length: 2\r\n\r\nBC");
    // Nothing is sent for the third request, as its answer went out with the one before. Waiting
    // for it keeps the socket open until the client has written it.
    peer.read_request();
  });
  auto connection = connect_to(fake);
  auto first = get_info(*connection);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(std::string(first->body.begin(), first->body.end()), "0123456789");
  auto second = get_info(*connection);
  ASSERT_TRUE(second);
  // The bytes after this response's one-byte body belong to the next answer and have to stay in
  // the reader.
  EXPECT_EQ(second->reason, "First");
  auto third = get_info(*connection);
  ASSERT_TRUE(third);
  // This can only come from the bytes kept earlier, since the receiver sent nothing after the
  // second request.
  EXPECT_EQ(third->status, 404);
  EXPECT_EQ(std::string(third->body.begin(), third->body.end()), "BC");
}

// Each fault, then the out-of-step refusal of the next request.
TEST(Ap2Rtsp, TransportFaultsLeaveTheConnectionOutOfStep) {
  struct Case {
    const char* what;
    std::function<void(FakePeer&)> answer;
    std::string error;
    // Long enough not to matter in the rows about closes and limits; the two time-out rows set
    // their own shorter value.
    std::chrono::milliseconds timeout = 5s;
  };
  // The trickled answer has 38 bytes, so at 40 ms a byte it would take about 1.5 s. No single gap
  // comes near 300 ms, and the row fails only because the time-out covers the whole exchange.
  const Case cases[] = {
      {"close mid-body",
       [](FakePeer& peer) { peer.send_raw("RTSP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123"); },
       "AP2 RTSP: connection closed"},
      {"close before the head ends", [](FakePeer& peer) { peer.send_raw("RTSP/1.0 200 OK\r\n"); },
       "AP2 RTSP: connection closed"},
      {"body over 1 MiB",
       [](FakePeer& peer) { peer.send_raw("RTSP/1.0 200 OK\r\nContent-Length: 1048577\r\n\r\n"); },
       "AP2 RTSP response body too large (1048577 bytes)"},
      {"head over 1 MiB",
       [](FakePeer& peer) {
         peer.send_raw("RTSP/1.0 200 OK\r\n");
         const std::string filler(64 * 1024, 'x');
         // 17 lines of 64 KiB come to 1114112 bytes before their names are counted, past the limit
         // of 1048576, and no blank line ever ends the head.
         for (int i = 0; i < 17; ++i) peer.send_raw("X-Filler: " + filler + "\r\n");
         std::this_thread::sleep_for(500ms);
       },
       "AP2 RTSP response headers too large"},
      {"bad status line", [](FakePeer& peer) { peer.send_raw("RTSP/1.0\r\n\r\n"); }, "status line missing code"},
      {"silence",
       [](FakePeer& peer) {
         peer.send_raw("RTSP/1.0 200 OK\r\n");
         // The socket stays open well past the 200 ms time-out. Were the script to return at once,
         // the close would end the read and give a different error.
         std::this_thread::sleep_for(600ms);
       },
       "AP2 RTSP: read timed out after 200ms", 200ms},
      // Each byte well within the time-out, the whole answer not: the time-out counts from
      // the request.
      {"trickle",
       [](FakePeer& peer) { peer.trickle("RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 40ms); },
       "AP2 RTSP: read timed out after 300ms", 300ms},
  };
  for (const auto& c : cases) {
    // A fresh receiver and connection for each row, because a connection that has failed once
    // takes no further requests.
    FakeAp2Receiver fake([&](FakePeer& peer) {
      if (peer.read_request()) c.answer(peer);
    });
    auto connection = connect_to(fake, c.timeout);
    auto response = get_info(*connection);
    ASSERT_FALSE(response) << c.what;
    EXPECT_EQ(response.error().chain(), c.error) << c.what;
    // After a fault nobody knows where the next response would begin in the stream, so a later
    // answer could be matched to the wrong request. The connection therefore refuses to go on.
    EXPECT_TRUE(connection->out_of_step());
    auto next = get_info(*connection);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().chain(), "AP2 RTSP connection out of step after an earlier failure");
    // The refused request used up no number: CSeq still stands at the one request that was sent.
    EXPECT_EQ(connection->cseq(), 1u);
  }
}

// The write side too: a receiver that takes a request a few bytes at a time holds it no
// longer than the time-out, counted from the request.
TEST(Ap2Rtsp, ARequestTakenInSlowlyFailsWithinTheTimeOut) {
  // The receiver keeps reading for up to 3 s, ten times the client's time-out, so the write keeps
  // making progress and is still cut off.
  FakeAp2Receiver fake([](FakePeer& peer) { peer.read_slowly(64 * 1024, 100ms, 3s); });
  auto connection = connect_to(fake, 300ms);
  const std::vector<std::uint8_t> body(8 * 1024 * 1024, 'b');  // far more than the sockets' buffers
  auto response = connection->request("POST", "/feedback", {}, std::nullopt, body);
  ASSERT_FALSE(response);
  // The text says write, not read: the request never got out whole, so waiting for an answer had
  // not begun.
  EXPECT_EQ(response.error().chain(), "AP2 RTSP: write timed out after 300ms");
  EXPECT_TRUE(connection->out_of_step());
}

TEST(Ap2Rtsp, AcceptsABodyOfExactlyOneMebibyte) {
  FakeAp2Receiver fake([](FakePeer& peer) {
    if (!peer.read_request()) return;
    // 1048576 is the limit itself and still allowed; the fault table above refuses 1048577.
    peer.send("RTSP/1.0 200 OK\r\nContent-Length: 1048576\r\n\r\n", std::vector<std::uint8_t>(1024 * 1024, 'z'));
  });
  auto connection = connect_to(fake);
  auto response = get_info(*connection);
  ASSERT_TRUE(response) << response.error().chain();
  EXPECT_EQ(response->body.size(), 1024u * 1024u);
}

TEST(Ap2Rtsp, ConnectFailureNamesTheReceiver) {
  // A port nothing listens on: take one and close it.
  std::uint16_t port = 0;
  { FakeAp2Receiver fake([](FakePeer&) {}); port = fake.port(); }
  auto connection = Ap2RtspConnection::connect(kLoopback, port, kLoopback, 1s);
  ASSERT_FALSE(connection);
  // Only the outer message is compared. The reason underneath comes from the system and its
  // wording depends on the platform.
  EXPECT_EQ(connection.error().message(), fmt::format("connecting AirPlay 2 RTSP to 127.0.0.1:{}", port));
}

TEST(Ap2Rtsp, SealedFramesInBothDirections) {
  std::vector<std::size_t> frames;
  std::uint64_t fake_write_counter = 0;
  bool teardown_seen = false;
  FakeAp2Receiver fake([&](FakePeer& peer) {
    // Both ends get the keys in the same order, the client's write key first; the receiver uses
    // them the other way round, reading with the first and writing with the second.
    peer.seal_with(key_filled(1), key_filled(2));
    auto request = peer.read_request();
    if (!request) return;
    // A body over 1024 bytes: the response spans two frames.
    peer.send("RTSP/1.0 200 OK\r\nContent-Length: 1500\r\n\r\n", std::vector<std::uint8_t>(1500, 'i'));
    // The counter goes up by one for each sealed frame. Head and body are 41 + 1500 = 1541 bytes,
    // which makes one frame of 1024 and one of 517.
    fake_write_counter = peer.write_key()->counter;
    auto teardown = peer.read_request();
    teardown_seen = teardown && teardown->line().starts_with("TEARDOWN rtsp://127.0.0.1/");
    // Copied out at the end of the script, because the peer is not reachable from the test
    // afterwards.
    frames = peer.frames_read_;
  });
  auto connection = connect_to(fake);
  // Installing keys by hand makes the connection encrypted without a pairing, so frames can be
  // tested on their own.
  connection->install_keys(key_filled(1), key_filled(2));
  auto response = get_info(*connection);
  ASSERT_TRUE(response) << response.error().chain();
  EXPECT_EQ(response->body, std::vector<std::uint8_t>(1500, 'i'));
  // One frame written for the request and two read for the response. The counters feed the nonces,
  // so both ends must agree on them or the next frame will not open.
  EXPECT_EQ(connection->keys().write_key->counter, 1u);
  EXPECT_EQ(connection->keys().read_key->counter, 2u);
  connection.reset();  // encrypted: one TEARDOWN
  fake.join();
  EXPECT_EQ(fake_write_counter, 2u);
  EXPECT_TRUE(teardown_seen);
  // The GET and the TEARDOWN, each short enough for one frame.
  ASSERT_EQ(frames.size(), 2u);
}

// A sealed frame may open to nothing, or hold the end of one response and the next one
// whole: the reader still gets every byte, in order, and what the first response left of a
// frame waits for the second request.
TEST(Ap2Rtsp, SealedFramesCarryResponsesWhereverTheyEnd) {
  FakeAp2Receiver fake([](FakePeer& peer) {
    peer.seal_with(key_filled(3), key_filled(4));
    if (!peer.read_request()) return;
    // A reference, not a copy: the hand-made frame below must advance the peer's own counter, or
    // the frames sent after it would reuse its nonce and fail to open.
    CountedKey& key = *peer.write_key();
    // The two length bytes of a frame for zero bytes of text. They also go into the seal as
    // authenticated data, as they travel in the clear.
    const std::array<std::uint8_t, 2> no_length{0, 0};
    std::vector<std::uint8_t> empty_frame(no_length.begin(), no_length.end());
    const Bytes tag = aead_seal(key.key, counter_nonce(key.counter++), no_length, {});
    // There is no ciphertext, so the tag follows the length bytes directly.
    empty_frame.insert(empty_frame.end(), tag.begin(), tag.end());
    peer.send_raw(empty_frame);
    // The first head alone; its body byte and the second response in the next frame, of
    // which the first read takes only that byte.
    peer.send("RTSP/1.0 200 First\r\nContent-Length: 1\r\n\r\n");
    peer.send("ARTSP/1.0 404 Second\r\ncontent-length: 2\r\n\r\nBC");
    // Holds the connection open until the second request has arrived; its answer is already on the
    // client's side.
    peer.read_request();
  });
  auto connection = connect_to(fake, 2s);
  connection->install_keys(key_filled(3), key_filled(4));
  auto first = get_info(*connection);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->reason, "First");
  EXPECT_EQ(std::string(first->body.begin(), first->body.end()), "A");
  auto second = get_info(*connection);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(std::string(second->body.begin(), second->body.end()), "BC");
  // The empty frame, the first head, and the frame with the rest make three. An empty frame counts
  // like any other.
  EXPECT_EQ(connection->keys().read_key->counter, 3u);
}

TEST(Ap2Rtsp, SealedFrameFaults) {
  struct Case {
    const char* what;
    std::function<void(FakePeer&)> answer;
    std::string error;
  };
  // The first three rows cut or slow a frame down and the last one alters it. The error tells them
  // apart: a time-out, an end inside a frame, and a failed authentication.
  const Case cases[] = {
      {"frame cut by the time-out",
       [](FakePeer& peer) {
         std::vector<std::uint8_t> sealed = seal_control(*peer.write_key(),
                                                         std::vector<std::uint8_t>(40, 'r'));
         // 20 bytes include the two length bytes but not the 40 bytes of text they announce, so
         // the client knows the size and keeps waiting for the rest.
         peer.send_raw(std::span(sealed).first(20));
         std::this_thread::sleep_for(600ms);
       },
       "AP2 RTSP: read timed out after 300ms"},
      {"frame cut by a close",
       [](FakePeer& peer) {
         std::vector<std::uint8_t> sealed = seal_control(*peer.write_key(),
                                                         std::vector<std::uint8_t>(40, 'r'));
         // The script returns right after the cut piece and the socket closes. An end within a
         // frame has its own text, unlike a close between plain reads.
         peer.send_raw(std::span(sealed).first(20));
       },
       "AP2 RTSP: unexpected end of stream inside a sealed frame"},
      {"frame trickled",
       [](FakePeer& peer) {
         const std::string answer = "RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
         // The 38 bytes of text alone would take over 1.5 s at this pace, and the length and tag
         // come on top, so the time-out has to span the reads within one frame.
         peer.trickle(seal_control(*peer.write_key(), std::vector<std::uint8_t>(answer.begin(), answer.end())), 40ms);
       },
       "AP2 RTSP: read timed out after 300ms"},
      {"forged frame",
       [](FakePeer& peer) {
         std::vector<std::uint8_t> sealed = seal_control(*peer.write_key(),
                                                         std::vector<std::uint8_t>(40, 'r'));
         // Byte 5 lies behind the two length bytes, in the ciphertext. The frame is thus read at
         // its full length and fails only at the tag; counter 0 names it as the first frame.
         sealed[5] ^= 1;
         peer.send_raw(sealed);
       },
       "control block auth failed (counter 0)"},
  };
  for (const auto& c : cases) {
    FakeAp2Receiver fake([&](FakePeer& peer) {
      peer.seal_with(key_filled(5), key_filled(6));
      if (peer.read_request()) c.answer(peer);
    });
    auto connection = connect_to(fake, 300ms);
    connection->install_keys(key_filled(5), key_filled(6));
    auto response = get_info(*connection);
    ASSERT_FALSE(response) << c.what;
    EXPECT_EQ(response.error().chain(), c.error) << c.what;
    // A sealed connection falls out of step like a plain one: after a lost frame, the counters and
    // the stream position can no longer be relied on.
    EXPECT_EQ(get_info(*connection).error().chain(), "AP2 RTSP connection out of step after an earlier failure");
  }
}

// The head alone. The TLV bytes are passed to send() separately, and length must be their size.
std::string tlv_response(std::size_t length) {
  return fmt::format("RTSP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n", length);
}

TEST(Ap2RtspPairing, TransientPairSetupSealsTheConnection) {
  SrpServer server;
  std::vector<FakeRequest> seen;
  std::vector<std::size_t> sealed_frames;
  FakeAp2Receiver fake([&](FakePeer& peer) {
    auto m1 = peer.read_request();
    if (!m1) return;
    seen.push_back(*m1);
    const auto m2 = server.m2();
    peer.send(tlv_response(m2.size()), m2);
    auto m3 = peer.read_request();
    if (!m3) return;
    seen.push_back(*m3);
    // The false asks for a correct server proof; the failure table below passes true to get a
    // wrong one.
    const auto m4 = server.m4(m3->body, false);
    peer.send(tlv_response(m4.size()), m4);
    const auto keys = derive_control_keys(server.session_key());
    // Sealing starts after M4 has gone out in the clear. Switching earlier would seal M4 itself,
    // which the client still reads as plain bytes.
    peer.seal_with(keys.write_key, keys.read_key);
    auto info = peer.read_request();
    if (!info) return;
    seen.push_back(*info);
    peer.send("RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    // Taken before the TEARDOWN is read, so it counts the GET alone.
    sealed_frames = peer.frames_read_;
    if (auto teardown = peer.read_request()) seen.push_back(*teardown);
  });
  auto connection = connect_to(fake);
  auto result = connection->pair_setup_transient();
  ASSERT_TRUE(result) << result.error().chain();
  auto* paired = std::get_if<TransientPaired>(&*result);
  ASSERT_NE(paired, nullptr);
  // The shared key is the first 32 bytes of the SRP session key, not the whole of it.
  EXPECT_EQ(Bytes(paired->shared_key.data(), paired->shared_key.data() + 32),
            Bytes(server.session_key().begin(), server.session_key().begin() + 32));
  ASSERT_TRUE(connection->encrypted());
  // Pairing itself used no sealed frame, so both ends start from 0 with the first request after
  // it.
  EXPECT_EQ(connection->keys().write_key->counter, 0u);
  ASSERT_TRUE(get_info(*connection));
  EXPECT_EQ(connection->keys().write_key->counter, 1u);
  connection.reset();
  fake.join();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].line(), "POST /pair-setup RTSP/1.0");
  EXPECT_TRUE(seen[0].has_header("X-Apple-HKP"));
  // Three TLV items, each as type, length and value; the first is State 1, which marks the message
  // as M1.
  EXPECT_EQ(seen[0].body, (std::vector<std::uint8_t>{6, 1, 1, 0, 1, 0, 19, 1, 0x10}));
  // A TLV8 length is one byte, so the 384-byte public key is split into 255 and 129, each with a
  // two-byte header. The 64-byte proof has its own header, and State takes 3, for 457 in all.
  EXPECT_EQ(seen[1].body.size(), 2u + 255 + 2 + 129 + 2 + 64 + 3);
  EXPECT_EQ(seen[2].line(), "GET /info RTSP/1.0");
  EXPECT_EQ(sealed_frames.size(), 1u);
  EXPECT_TRUE(seen[3].line().starts_with("TEARDOWN "));
}

TEST(Ap2RtspPairing, TransientPairSetupFailures) {
  struct Case {
    const char* what;
    std::function<void(FakePeer&, SrpServer&)> script;
    std::string error;  // empty: NeedsPin
  };
  // Plays the receiver up to M2 with the real SRP server and returns false if no request came, so
  // that a script can stop there.
  const auto answer_m2 = [](FakePeer& peer, SrpServer& server) {
    if (!peer.read_request()) return false;
    const auto m2 = server.m2();
    peer.send(tlv_response(m2.size()), m2);
    return true;
  };
  // Answers M1 with items chosen by the row instead of the server's. Type 6 is State, 7 is Error,
  // 2 is the salt and 3 the public key.
  const auto answer_m2_with = [](FakePeer& peer, std::vector<TlvItem> items) {
    if (!peer.read_request()) return;
    const auto m2 = tlv8_encode(items);
    peer.send(tlv_response(m2.size()), m2);
  };
  // The rows follow the exchange from M1 to M4. A 470 is an outcome only as the answer to M1,
  // where it means that a PIN is needed; the same status after M3 is an error.
  const Case cases[] = {
      {"470 to M1", [](FakePeer& peer, SrpServer&) {
         if (peer.read_request()) peer.send("RTSP/1.0 470 Connection Authorization Required\r\nContent-Length: 0\r\n\r\n");
       }, ""},
      {"500 to M1", [](FakePeer& peer, SrpServer&) {
         if (peer.read_request()) peer.send("RTSP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
       }, "pair-setup M1 → 500 Internal Server Error"},
      {"M2 with Error 2", [&](FakePeer& peer, SrpServer&) { answer_m2_with(peer, {{6, {2}}, {7, {2}}}); },
       "pair-setup M2→M3: pair-setup: device returned error 2 (authentication — the receiver refused PIN-less pairing "
       "(it may require an AirPlay password, or one-time PIN device verification))"},
      {"M2 with a 15-byte salt",
       [&](FakePeer& peer, SrpServer&) { answer_m2_with(peer, {{6, {2}}, {2, Bytes(15, 1)}, {3, Bytes(384, 2)}}); },
       "pair-setup M2→M3: pair-setup M2 Salt is 15 bytes, expected 16"},
      {"M2 without salt and key", [&](FakePeer& peer, SrpServer&) { answer_m2_with(peer, {{6, {2}}}); },
       "pair-setup M2→M3: pair-setup M2 missing Salt"},
      {"M2 truncated", [&](FakePeer& peer, SrpServer&) {
         if (!peer.read_request()) return;
         // A single byte is a type without its length, the shortest input that a TLV reader has to
         // refuse.
         peer.send(tlv_response(1), std::vector<std::uint8_t>{6});
       }, "pair-setup M2→M3: decoding pair-setup M2: TLV8 truncated: type 0x06 with no length byte"},
      {"M2 with B = N", [&](FakePeer& peer, SrpServer&) {
         // N mod N is 0, and SRP requires the client to give up when B is a multiple of N, because
         // the shared secret would then no longer depend on the password.
         answer_m2_with(peer, {{6, {2}}, {2, Bytes(16, 1)}, {3, hap_srp_group().n}});
       }, "pair-setup M2→M3: SRP processing server M2: SRP: server public B ≡ 0 mod N (invalid)"},
      {"470 to M3", [&](FakePeer& peer, SrpServer& server) {
         // The order matters: M2 is sent first, and only then can the request that is read be M3.
         if (answer_m2(peer, server) && peer.read_request()) {
           peer.send("RTSP/1.0 470 Connection Authorization Required\r\nContent-Length: 0\r\n\r\n");
         }
       }, "pair-setup M3 → 470 Connection Authorization Required"},
      {"M4 with a wrong proof", [&](FakePeer& peer, SrpServer& server) {
         if (!answer_m2(peer, server)) return;
         auto m3 = peer.read_request();
         if (!m3) return;
         const auto m4 = server.m4(m3->body, true);
         peer.send(tlv_response(m4.size()), m4);
       }, "pair-setup M4: pair-setup M4 server proof failed — the receiver rejected PIN-less transient pairing (it may "
          "require an AirPlay password, or one-time PIN device verification)"},
      {"M4 with State 2", [&](FakePeer& peer, SrpServer& server) {
         // M3 is read and dropped, since the answer does not depend on it.
         if (!answer_m2(peer, server) || !peer.read_request()) return;
         // State 2 in place of 4, with no proof at all: the error names the state, so that is
         // checked before the proof is looked for.
         const auto m4 = tlv8_encode(std::vector<TlvItem>{{6, {2}}});
         peer.send(tlv_response(m4.size()), m4);
       }, "pair-setup M4: pair-setup: expected State=4, got 2"},
  };
  for (const auto& c : cases) {
    SrpServer server;
    bool closed_without_teardown = false;
    FakeAp2Receiver fake([&](FakePeer& peer) {
      c.script(peer, server);
      // True only if the client closes without sending another byte. A failed pairing leaves no
      // session to end, so no TEARDOWN may come.
      closed_without_teardown = peer.closed_without_more(5s);
    });
    auto connection = connect_to(fake);
    auto result = connection->pair_setup_transient();
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.what << ": " << result.error().chain();
      EXPECT_TRUE(std::holds_alternative<TransientNeedsPin>(*result)) << c.what;
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().chain(), c.error) << c.what;
    }
    // Holds for the PIN outcome as well: the keys are installed only by a pairing that completes.
    EXPECT_FALSE(connection->encrypted()) << c.what;
    // The drop has to come before the join, because the script is waiting for this close; the flag
    // it sets is read after the join.
    connection.reset();
    fake.join();
    EXPECT_TRUE(closed_without_teardown) << c.what;
  }
}

}  // namespace
}  // namespace corvane::ap2
