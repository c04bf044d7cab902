// The AirPlay 2 requests outside pairing: every body as libplist (an independent reader)
// decodes it, with key order, types and values in one table; the answer readers; and the
// requests on the wire against a scripted receiver, with their error texts.
#include "airplay/ap2/ap2_requests.hpp"

#include <plist/plist.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "airplay/ap2/ap2_rtsp.hpp"
#include "airplay/ap2/bplist.hpp"
#include "airplay/ap2/fake_ap2_receiver.hpp"
#include "support/log_capture.hpp"

namespace corvane::ap2 {
namespace {

using namespace std::chrono_literals;
using test::FakeAp2Receiver;
using test::FakePeer;
using test::FakeRequest;

using test::kLoopback;

// libplist's reading of a body in a compact form: dicts as {key:value,...} in file order,
// arrays as [..], strings quoted, integers as u64, booleans, data as <hex>.
std::string describe(plist_t node) {
  // The type alone picks the branch, and containers call back into this function for their
  // children, so one call renders a whole tree of any depth.
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      std::string out = "{";
      plist_dict_iter it = nullptr;
      // libplist allocates the iterator here and leaves it to the caller, which is why it is
      // released with free after the loop.
      plist_dict_new_iter(node, &it);
      for (bool first = true;; first = false) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        // The end of a dict shows as a key left null. Both pointers are reset on each turn, so a
        // stale key cannot keep the loop going.
        if (key == nullptr) break;
        // The key is the caller's copy and is freed below. The value still belongs to the dict and
        // must not be freed here.
        out += (first ? "" : ",") + std::string(key) + ":" + describe(value);
        std::free(key);
      }
      std::free(it);
      return out + "}";
    }
    case PLIST_ARRAY: {
      std::string out = "[";
      for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        // Items are borrowed from the array, like dict values. The comma goes before each item but
        // the first, so an empty array reads as [].
        out += (i ? "," : "") + describe(plist_array_get_item(node, i));
      }
      return out + "]";
    }
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      std::string out = "\"" + std::string(text) + "\"";
      std::free(text);
      return out;
    }
    // The u prefix keeps an integer apart from a string or a boolean of the same look: 7002 reads
    // as u7002, the string as "7002".
    case PLIST_UINT: {
      std::uint64_t value = 0;
      plist_get_uint_val(node, &value);
      return fmt::format("u{}", value);
    }
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value ? "true" : "false";
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      std::string out = "<";
      // char may be signed, so without the cast a byte of 0x80 or more would be formatted as a
      // negative number instead of two hex digits.
      for (std::uint64_t i = 0; i < length; ++i) out += fmt::format("{:02x}", static_cast<std::uint8_t>(bytes[i]));
      std::free(bytes);
      return out + ">";
    }
    // Reals, dates and other node types come out as a question mark, which matches none of the
    // expected texts and so fails the comparison.
    default:
      return "?";
  }
}

// Turns a finished body into the text the table compares. Bytes that libplist cannot parse leave
// node null and give "unreadable", so a broken writer fails a comparison instead of crashing the
// test.
std::string libplist_reading(const std::vector<std::uint8_t>& bytes) {
  plist_t node = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &node);
  if (node == nullptr) return "unreadable";
  std::string out = describe(node);
  // Freeing the root frees the children too, so the text has to be complete before this point.
  plist_free(node);
  return out;
}

// Bytes 0 to 31 in order: a key that is cut, shifted or reversed on its way into a body shows up
// at once in the hex text.
Key32 counting_key() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return Key32(std::span<const std::uint8_t, 32>(bytes));
}

// The reading of counting_key() as describe() prints it; the two have to change together.
constexpr std::string_view kShk = "<000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f>";

// Expected text of a stream SETUP body. Control port 6001, sample rate 44100 and connection ID 77
// are fixed in it, so callers must build their bodies with the same port and ID. Doubled braces
// are fmt's escape for single ones.
std::string stream_text(std::uint64_t format, std::uint64_t ct, std::uint32_t max, std::uint32_t min, std::uint64_t spf,
                        std::uint64_t type) {
  return fmt::format(
      "{{streams:[{{audioFormat:u{},audioMode:\"default\",controlPort:u6001,ct:u{},isMedia:true,latencyMax:u{},"
      "latencyMin:u{},shk:{},spf:u{},sr:u44100,type:u{},supportsDynamicStreamID:false,streamConnectionID:u77}}]}}",
      format, ct, max, min, kShk, spf, type);
}

TEST(Ap2Requests, BodiesAsLibplistReadsThem) {
  const auto key = counting_key();
  const auto local = boost::asio::ip::make_address("10.77.0.10");
  const auto local6 = boost::asio::ip::make_address("fe80::1:2");
  // The largest value a signed 64-bit integer can hold, 9223372036854775807, to show that the
  // clock ID passes through at that edge unchanged.
  const std::uint64_t clock_id = (std::uint64_t{1} << 63) - 1;
  // The PTP body holds this same dict twice, once as timingPeerInfo and once as the single entry
  // of timingPeerList, so it is written once here.
  const std::string peer =
      "{Addresses:[\"10.77.0.10\"],ClockID:u9223372036854775807,DeviceType:u0,ID:\"A1B2\","
      "SupportsClockPortMatchingOverride:false}";
  // One IPv4 and one IPv6 address: the body lists both as plain strings in the order given, the
  // IPv6 one without brackets.
  const std::vector<IpAddress> peers{boost::asio::ip::make_address("10.77.0.22"), local6};
  struct Case {
    std::string what;
    std::vector<std::uint8_t> body;
    std::string expected;
  };
  // Latencies are in frames at 44100 Hz. In these rows latencyMax is the requested latency but at
  // least 88200, and latencyMin is the requested latency but at most 11025. So 3000 ms gives
  // 132300 and 11025, 20 ms gives 88200 and 882, and 5000 frames give 88200 and 5000. The anchor
  // rows put the timeline ID under two keys, and the half-second fraction, 2^63, must stay
  // unsigned although it is past the signed 64-bit range.
  const std::vector<Case> cases{
      {"timing NTP", timing_ntp_body("AA:BB", "U-1", 6002),
       "{deviceID:\"AA:BB\",sessionUUID:\"U-1\",timingProtocol:\"NTP\",timingPort:u6002}"},
      {"timing PTP", timing_ptp_body("AA:BB", "U-1", local, clock_id, "A1B2"),
       "{deviceID:\"AA:BB\",sessionUUID:\"U-1\",timingProtocol:\"PTP\",timingPeerInfo:" + peer + ",timingPeerList:[" +
           peer + "]}"},
      {"buffered AAC", stream_setup_body(key, 6001, buffered_stream_params(true), 77),
       stream_text(0x400000, 4, 88200, 11025, 1024, 103)},
      {"buffered ALAC", stream_setup_body(key, 6001, buffered_stream_params(false), 77),
       stream_text(0x40000, 2, 88200, 11025, 352, 103)},
      {"realtime 2000 ms", stream_setup_body(key, 6001, realtime_stream_params(2000), 77),
       stream_text(0x40000, 2, 88200, 11025, 352, 96)},
      {"realtime 3000 ms", stream_setup_body(key, 6001, realtime_stream_params(3000), 77),
       stream_text(0x40000, 2, 132300, 11025, 352, 96)},
      {"realtime 20 ms", stream_setup_body(key, 6001, realtime_stream_params(20), 77),
       stream_text(0x40000, 2, 88200, 882, 352, 96)},
      {"latency 22050", stream_setup_body(key, 6001, {96, 2, 352, 0x40000, 22050}, 77),
       stream_text(0x40000, 2, 88200, 11025, 352, 96)},
      {"latency 100000", stream_setup_body(key, 6001, {96, 2, 352, 0x40000, 100000}, 77),
       stream_text(0x40000, 2, 100000, 11025, 352, 96)},
      {"latency 5000", stream_setup_body(key, 6001, {96, 2, 352, 0x40000, 5000}, 77),
       stream_text(0x40000, 2, 88200, 5000, 352, 96)},
      {"peers", peers_body(peers), "[\"10.77.0.22\",\"fe80::1:2\"]"},
      {"anchor 0.5 s", rate_anchor_body(1, 4000, split_network_time(500'000'000), 0x1122334455667788),
       "{rate:u1,rtpTime:u4000,networkTimeSecs:u0,networkTimeFrac:u9223372036854775808,"
       "networkTimeTimelineID:u1234605616436508552,networkTimeId:u1234605616436508552}"},
      {"anchor 3.25 s", rate_anchor_body(1, 0xFFFFFFFF, split_network_time(3'250'000'000), 7),
       "{rate:u1,rtpTime:u4294967295,networkTimeSecs:u3,networkTimeFrac:u4611686018427387904,"
       "networkTimeTimelineID:u7,networkTimeId:u7}"},
      {"flush", flush_buffered_body(1234, 0xFFFFFFFF), "{flushUntilSeq:u1234,flushUntilTS:u4294967295}"},
  };
  // The comparison is on whole texts, so a changed key order fails just as a wrong value does.
  for (const auto& c : cases) EXPECT_EQ(libplist_reading(c.body), c.expected) << c.what;
  // The volume travels as a text parameter and not as a plist: six decimals and a closing CRLF.
  EXPECT_EQ(volume_body(-30.0f), "volume: -30.000000\r\n");
  // Eight characters of name, colon and space, ten of number and two of line end make 20.
  EXPECT_EQ(volume_body(-30.0f).size(), 20u);
  EXPECT_EQ(volume_body(-144.0f), "volume: -144.000000\r\n");
}

// The fraction counts units of 2^-64 s, so half a second is 2^63 and a quarter is 2^62. Whole
// seconds go to secs and leave the fraction untouched.
TEST(Ap2Requests, NetworkTimeFraction) {
  EXPECT_EQ(split_network_time(500'000'000).frac, 0x8000000000000000u);
  EXPECT_EQ(split_network_time(3'250'000'000).secs, 3u);
  EXPECT_EQ(split_network_time(3'250'000'000).frac, 0x4000000000000000u);
  // The exact quotient is 18446744073.709..., so rounding to nearest would end in 074: the
  // division has to truncate.
  EXPECT_EQ(split_network_time(1).frac, 18446744073u);  // floor(2^64 / 10^9)
  // The largest fraction a nanosecond count can give. It needs more digits than a double's 53-bit
  // mantissa holds, so this value fails if the conversion goes through floating point.
  EXPECT_EQ(split_network_time(999'999'999).frac, 18446744055262807542u);  // floor((10^9 - 1) × 2^64 / 10^9)
}

std::vector<std::uint8_t> plist_bytes(const PlistValue& value) { return write_binary_plist(value); }

// The two readers treat bad input differently. The timing reader has no error and answers port 0
// for whatever it cannot use, while the stream reader fails when there is no usable data port.
TEST(Ap2Requests, AnswerReaders) {
  EXPECT_EQ(timing_setup_reply({}), (TimingSetupReply{0, 0}));
  EXPECT_EQ(timing_setup_reply(plist_bytes(PlistValue(PlistDict{{"eventPort", 7001}, {"timingPort", 7002}}))),
            (TimingSetupReply{7001, 7002}));
  // A negative or over-large port is absent.
  EXPECT_EQ(timing_setup_reply(plist_bytes(PlistValue(PlistDict{{"eventPort", -5}, {"timingPort", 65536}}))),
            (TimingSetupReply{0, 0}));
  // 2^63 does not fit a signed 64-bit integer; it too must count as absent instead of wrapping to
  // some other port.
  EXPECT_EQ(timing_setup_reply(plist_bytes(PlistValue(PlistDict{{"eventPort", PlistValue(std::uint64_t{1} << 63)}}))),
            (TimingSetupReply{0, 0}));
  // A plist that parses but has no dict at its root gives the same zeros as bytes that do not
  // parse.
  EXPECT_EQ(timing_setup_reply(plist_bytes(PlistValue(PlistArray{}))), (TimingSetupReply{0, 0}));
  const std::vector<std::uint8_t> junk{'n', 'o'};
  EXPECT_EQ(timing_setup_reply(junk), (TimingSetupReply{0, 0}));

  // Wraps one stream dict as the single entry of streams[], so the cases below need to spell out
  // just the ports.
  const auto stream = [](PlistDict first) {
    return plist_bytes(PlistValue(PlistDict{{"streams", PlistValue(PlistArray{PlistValue(first)})}}));
  };
  auto only_data = stream_setup_reply(stream({{"dataPort", 7002}}));
  ASSERT_TRUE(only_data);
  // Without a controlPort the reader falls back to the data port, so 7002 appears twice.
  EXPECT_EQ(*only_data, (StreamSetupReply{7002, 7002}));
  auto both = stream_setup_reply(stream({{"dataPort", 7002}, {"controlPort", 7003}}));
  EXPECT_EQ(*both, (StreamSetupReply{7002, 7003}));
  // 70000 is past 65535 and is handled like a missing control port: it falls back to the data port
  // and is not an error.
  auto bad_control = stream_setup_reply(stream({{"dataPort", 7002}, {"controlPort", 70000}}));
  EXPECT_EQ(*bad_control, (StreamSetupReply{7002, 7002}));
  struct Failure {
    std::vector<std::uint8_t> body;
    std::string error;
  };
  // The rows go from the outside in: unparsable bytes, a wrong root, no streams[], an empty list
  // or an entry that is no dict, then a dataPort that is missing, negative, a string, zero or too
  // large. A valid controlPort does not make up for a bad dataPort.
  const std::vector<Failure> failures{
      {junk, "parsing SETUP(stream) plist response: "},
      {plist_bytes(PlistValue(PlistArray{})), "SETUP response not a dict"},
      {plist_bytes(PlistValue(PlistDict{})), "SETUP response missing streams[]"},
      {plist_bytes(PlistValue(PlistDict{{"streams", PlistValue(PlistArray{})}})), "SETUP response streams[0] missing"},
      {plist_bytes(PlistValue(PlistDict{{"streams", PlistValue(PlistArray{PlistValue(1)})}})),
       "SETUP response streams[0] missing"},
      {stream({{"controlPort", 7003}}), "SETUP response missing dataPort"},
      {stream({{"dataPort", -1}}), "SETUP response missing dataPort"},
      {stream({{"dataPort", "7002"}}), "SETUP response missing dataPort"},
      // No port to send to: a session on it would die at its first packet.
      {stream({{"dataPort", 0}, {"controlPort", 7003}}), "SETUP response missing dataPort"},
      {stream({{"dataPort", 70000}}), "SETUP response missing dataPort"},
  };
  for (const auto& f : failures) {
    auto result = stream_setup_reply(f.body);
    ASSERT_FALSE(result) << f.error;
    // A prefix is compared because the first row's text ends where the plist parser's own reason
    // begins.
    EXPECT_TRUE(result.error().chain().starts_with(f.error)) << result.error().chain();
  }
}

// Content-Length is taken from the body, since the client reads exactly that many bytes and would
// misread the next answer if the count were off. Building the string from iterators keeps zero
// bytes inside a binary plist.
std::string ok(std::span<const std::uint8_t> body = {}) {
  return fmt::format("RTSP/1.0 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(),
                     std::string(body.begin(), body.end()));
}

TEST(Ap2Requests, OnTheWire) {
  // Filled by the receiver's script while the test is still sending, so it is read only after
  // fake.join().
  std::vector<FakeRequest> seen;
  FakeAp2Receiver fake([&](FakePeer& peer) {
    const auto info =
        plist_bytes(PlistValue(PlistDict{{"model", "Lab"}, {"audioFormats", PlistValue(PlistArray{PlistValue(1)})}}));
    // One answer for each call below, in call order: info, timing, stream, then six empty ones for
    // record, volume, peers, anchor, flush and feedback. A call added in the middle needs its
    // answer at the same place.
    const std::vector<std::string> answers{
        ok(info),
        ok(plist_bytes(PlistValue(PlistDict{{"eventPort", 7010}, {"timingPort", 0}}))),
        ok(plist_bytes(PlistValue(PlistDict{
            {"streams", PlistValue(PlistArray{PlistValue(PlistDict{{"dataPort", 7020}, {"controlPort", 7021}})})}}))),
        ok(),
        ok(),
        ok(),
        ok(),
        ok(),
        ok(),
    };
    for (const auto& a : answers) {
      auto request = peer.read_request();
      if (!request) return;
      seen.push_back(*request);
      peer.send(a);
    }
  });
  // The capture starts before the connection is made, so that the lines logged by the calls below
  // are in it.
  corvane::test::LogCapture log;
  auto connection = Ap2RtspConnection::connect(kLoopback, fake.port(), kLoopback, 2s);
  ASSERT_TRUE(connection);
  auto& c = **connection;
  ASSERT_TRUE(c.get_info());
  auto timing = c.setup_timing_ptp(42, "ID");
  ASSERT_TRUE(timing);
  // The receiver answered timingPort 0, which comes through as 0 and does not fail the SETUP.
  EXPECT_EQ(*timing, (TimingSetupReply{7010, 0}));
  auto stream = c.setup_buffered_stream(counting_key(), 6001, true);
  ASSERT_TRUE(stream) << stream.error().chain();
  EXPECT_EQ(*stream, (StreamSetupReply{7020, 7021}));
  ASSERT_TRUE(c.record());
  ASSERT_TRUE(c.set_volume_db(-30.0f));
  const std::vector<IpAddress> peers{kLoopback};
  ASSERT_TRUE(c.set_peers(peers));
  // 3.25 s in nanoseconds, which the log line checked below shows split into secs=3 and a quarter
  // as the fraction 0x4000000000000000.
  ASSERT_TRUE(c.set_rate_anchor_time(1, 10, 3'250'000'000, 0xab));
  ASSERT_TRUE(c.flush_buffered(5, 6));
  ASSERT_TRUE(c.feedback());
  connection->reset();
  fake.join();
  ASSERT_EQ(seen.size(), 9u);
  // The session number follows this prefix and differs between connections, so request lines are
  // checked by their start.
  const std::string url = "rtsp://127.0.0.1/" ;
  EXPECT_EQ(seen[0].line(), "GET /info RTSP/1.0");
  EXPECT_NE(seen[0].head.find("X-Apple-ProtocolVersion: 1\r\n"), std::string::npos);
  // Entry i belongs to seen[i + 1], because seen[0] is GET /info. An empty type means that the
  // request has no body and must carry no Content-Type at all.
  const std::vector<std::pair<std::string, std::string>> lines{
      {"SETUP", "application/x-apple-binary-plist"},    {"SETUP", "application/x-apple-binary-plist"},
      {"RECORD", ""},                                   {"SET_PARAMETER", "text/parameters"},
      {"SETPEERS", "application/x-apple-binary-plist"}, {"SETRATEANCHORTIME", "application/x-apple-binary-plist"},
      {"FLUSHBUFFERED", "application/x-apple-binary-plist"}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(seen[i + 1].line().starts_with(lines[i].first + " " + url)) << seen[i + 1].line();
    EXPECT_EQ(seen[i + 1].has_header("Content-Type"), !lines[i].second.empty()) << seen[i + 1].line();
    if (!lines[i].second.empty()) {
      EXPECT_NE(seen[i + 1].head.find("Content-Type: " + lines[i].second), std::string::npos);
    }
  }
  EXPECT_EQ(std::string(seen[4].body.begin(), seen[4].body.end()), "volume: -30.000000\r\n");
  EXPECT_EQ(seen[8].line(), "POST /feedback RTSP/1.0");
  // The receiver sent no srcvers, so the line says none; the key count covers model and
  // audioFormats.
  EXPECT_EQ(log.count("AP2 /info: model=\"Lab\" srcvers=none (2 keys)"), 1) << log.text();
  EXPECT_EQ(log.count("AP2 /info audioFormats: [1]"), 1) << log.text();
  EXPECT_EQ(log.count("AP2 SETRATEANCHORTIME: rate=1 rtpTime=10 secs=3 frac=0x4000000000000000 "
                      "timeline=0x00000000000000ab"),
            1)
      << log.text();
  // The audio key never reaches the log.
  EXPECT_EQ(log.text().find("000102030405"), std::string::npos);
}

// A refusal with a complete answer leaves the connection usable, so all ten requests run over a
// single one. Each must name itself in its error.
TEST(Ap2Requests, ErrorTexts) {
  FakeAp2Receiver fake([](FakePeer& peer) {
    while (peer.read_request()) peer.send("RTSP/1.0 500 Internal Server Error\r\nContent-Length: 2\r\n\r\nab");
  });
  // Declared after the receiver and so destroyed before it: the close makes read_request() fail
  // and ends the script's loop.
  auto connection = Ap2RtspConnection::connect(kLoopback, fake.port(), kLoopback, 2s);
  ASSERT_TRUE(connection);
  auto& c = **connection;
  const std::string tail = "500 Internal Server Error";
  // 6162 is the hex of the two body bytes "ab". Of the requests here, the stream SETUP and
  // SETRATEANCHORTIME add this summary to their error; the others stop at the status.
  const std::string summary = " (body 2B: 6162)";
  const std::vector<IpAddress> peers{kLoopback};
  // The lambda is called on the spot, so the requests go out in order while the table is built,
  // and the finished table can be const.
  const std::vector<std::pair<Result<void>, std::string>> cases = [&] {
    std::vector<std::pair<Result<void>, std::string>> out;
    // The SETUP calls return values of different types. Dropping the value and keeping the error
    // lets them share one table with the calls that return nothing.
    const auto drop = [](auto result) -> Result<void> {
      if (!result) return std::unexpected(result.error());
      return {};
    };
    out.emplace_back(c.get_info(), "GET /info → " + tail);
    out.emplace_back(drop(c.setup_timing_ntp(1)), "SETUP(timing) → " + tail);
    out.emplace_back(drop(c.setup_timing_ptp(1, "x")), "SETUP(timing/PTP) → " + tail);
    // The 96 in the expected text is the stream type of the realtime parameters.
    out.emplace_back(drop(c.setup_stream(counting_key(), 1, realtime_stream_params(2000))),
                     "SETUP(stream type 96) → " + tail + summary);
    out.emplace_back(c.record(), "RECORD → " + tail);
    out.emplace_back(c.set_volume_db(-1), "SET_PARAMETER(volume) → " + tail);
    out.emplace_back(c.set_peers(peers), "SETPEERS → " + tail);
    out.emplace_back(c.set_rate_anchor_time(1, 1, 1, 1), "SETRATEANCHORTIME → " + tail + summary);
    out.emplace_back(c.flush_buffered(1, 1), "FLUSHBUFFERED → " + tail);
    out.emplace_back(c.feedback(), "/feedback → " + tail);
    return out;
  }();
  for (const auto& [result, error] : cases) {
    ASSERT_FALSE(result) << error;
    EXPECT_EQ(result.error().chain(), error);
  }
}

// The /info answer is only needed for the log: a body that does not parse leaves the call
// successful and writes no line with this prefix.
TEST(Ap2Requests, InfoThatIsNoPlistLogsNothing) {
  FakeAp2Receiver fake([](FakePeer& peer) {
    if (peer.read_request()) peer.send("RTSP/1.0 200 OK\r\nContent-Length: 4\r\n\r\njunk");
  });
  corvane::test::LogCapture log;
  auto connection = Ap2RtspConnection::connect(kLoopback, fake.port(), kLoopback, 2s);
  ASSERT_TRUE(connection);
  EXPECT_TRUE((*connection)->get_info());
  EXPECT_EQ(log.count("AP2 /info"), 0);
}

}  // namespace
}  // namespace corvane::ap2
