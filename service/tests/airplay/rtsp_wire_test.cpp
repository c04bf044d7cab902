#include "airplay/rtsp_wire.hpp"

#include <cstring>
#include <deque>
#include <string>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace corvane::airplay {
namespace {

// Bytes as the network would split them: each read returns at most the rest of the current
// segment; after the last one the stream ends (or times out).
class SegmentSource : public RtspSource {
 public:
  explicit SegmentSource(std::deque<std::string> segments, bool time_out_at_end = false)
      : segments_(std::move(segments)), time_out_at_end_(time_out_at_end) {}
  Result<std::size_t> read_some(std::span<char> buffer) override {
    ++reads;
    largest_read = std::max(largest_read, buffer.size());
    if (segments_.empty()) {
      if (time_out_at_end_)
        return std::unexpected(Error(boost::system::error_code(boost::asio::error::timed_out).message()));
      return 0;
    }
    std::string& front = segments_.front();
    const std::size_t n = std::min(buffer.size(), front.size());
    std::memcpy(buffer.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) segments_.pop_front();
    return n;
  }
  int reads = 0;
  std::size_t largest_read = 0;

 private:
  std::deque<std::string> segments_;
  bool time_out_at_end_;
};

std::string body_of(const RtspResponse& response) { return std::string(response.body.begin(), response.body.end()); }

TEST(RtspWire, ParsesStatusHeadersAndBody) {
  struct Case {
    std::string bytes;
    unsigned status;
    std::string reason;
    std::string body;
  };
  const Case cases[] = {
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", 200, "OK", ""},
      {"RTSP/1.0 453 Not Enough Bandwidth\r\n\r\n", 453, "Not Enough Bandwidth", ""},
      {"RTSP/1.0 200\r\n\r\n", 200, "", ""},
      {"RTSP/1.0 +200 OK\r\n\r\n", 200, "OK", ""},
      // Header names in any case; a body longer than its length is cut.
      {"RTSP/1.0 200 OK\r\nContent-length: 5\r\n\r\nhelloEXTRA", 200, "OK", "hello"},
      {"RTSP/1.0 200 OK\r\ncontent-length:  +3 \r\n\r\nabc", 200, "OK", "abc"},
      // No length (or one that is no number): no body, whatever follows.
      {"RTSP/1.0 200 OK\r\n\r\nstray bytes", 200, "OK", ""},
      {"RTSP/1.0 200 OK\r\nContent-Length: many\r\n\r\nabc", 200, "OK", ""},
      // Bare LF line ends inside the head.
      {"RTSP/1.0 200 OK\nContent-Length: 2\n\r\n\r\nhi", 200, "OK", "hi"},
  };
  for (const Case& c : cases) {
    auto response = parse_response(c.bytes);
    ASSERT_TRUE(response) << c.bytes << ": " << response.error().chain();
    EXPECT_EQ(response->status, c.status) << c.bytes;
    EXPECT_EQ(response->reason, c.reason) << c.bytes;
    EXPECT_EQ(body_of(*response), c.body) << c.bytes;
  }
}

TEST(RtspWire, HeaderLinesWithoutColonAreSkippedAndTheLastOfANameWins) {
  auto response = parse_response(
      "RTSP/1.0 200 OK\r\nno colon here\r\n  Session :  1A2B;timeout=60  \r\nsession: second\r\nX-Empty:\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->headers.size(), 2u);
  ASSERT_NE(response->header("session"), nullptr);
  EXPECT_EQ(*response->header("session"), "second");
  EXPECT_EQ(*response->header("x-empty"), "");
  EXPECT_EQ(response->header("Session"), nullptr);  // lookups take lower-case names
}

TEST(RtspWire, BadHeadsFailWithTheirReason) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"\r\n\r\n", "empty status line"},
      {"RTSP/1.0\r\n\r\n", "status line missing code"},
      {"RTSP/1.0 abc OK\r\n\r\n", "parsing status code abc: not an unsigned 16-bit decimal number"},
      {"RTSP/1.0 70000 OK\r\n\r\n", "parsing status code 70000: not an unsigned 16-bit decimal number"},
      {"RTSP/1.0 -1 OK\r\n\r\n", "parsing status code -1: not an unsigned 16-bit decimal number"},
      {"RTSP/1.0 200 \xff\r\n\r\n", "RTSP response headers were not UTF-8"},
      {"", "RTSP connection closed while waiting for response"},
      {"RTSP/1.0 200 OK\r\n", "RTSP connection closed while waiting for response"},
      {"RTSP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", "RTSP body short read: got 3 of 10 bytes"},
      {"RTSP/1.0 200 OK\r\nContent-Length: 1048577\r\n\r\n", "RTSP response body too large (1048577 bytes)"},
  };
  for (const Case& c : cases) {
    auto response = parse_response(c.bytes);
    ASSERT_FALSE(response) << c.bytes;
    EXPECT_EQ(response.error().chain(), c.error);
  }
}

TEST(RtspWire, AnnouncedBodyAboveOneMebibyteIsRefusedBeforeReadingIt) {
  // The cap is checked against the announced length: no byte of the body is waited for.
  SegmentSource source({"RTSP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n"}, /*time_out_at_end=*/true);
  auto response = ResponseReader().next(source);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().chain(), "RTSP response body too large (99999999999 bytes)");

  // Exactly 1 MiB is still taken.
  const std::string body(kMaxRtspBodyBytes, 'b');
  auto full = parse_response("RTSP/1.0 200 OK\r\nContent-Length: 1048576\r\n\r\n" + body);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->body.size(), kMaxRtspBodyBytes);
}

TEST(RtspWire, HeadLimitIsTheSameHoweverTheBytesAreSplit) {
  const std::string status = "RTSP/1.0 200 OK\r\nX-Fill: ";
  // A head of exactly 64 KiB, its terminator in a later segment: accepted.
  const std::string head = status + std::string(kMaxRtspHeadBytes - status.size(), 'a');
  ASSERT_EQ(head.size(), kMaxRtspHeadBytes);
  SegmentSource fits({head, "\r\n\r\n"});
  auto ok = ResponseReader().next(fits);
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_EQ(ok->header("x-fill")->size(), kMaxRtspHeadBytes - status.size());
  EXPECT_LE(fits.largest_read, kRtspReadChunk);

  // One byte more fails, in one segment or many.
  for (const std::deque<std::string>& segments :
       {std::deque<std::string>{head + "a\r\n\r\n"}, std::deque<std::string>{head, "a", "\r\n\r\n"}}) {
    SegmentSource source(segments);
    auto too_long = ResponseReader().next(source);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().chain(), "RTSP response headers too large (65540 bytes, no end)");
  }
  // A peer that sends head bytes for ever is cut off once they cannot fit any more.
  SegmentSource endless({std::string(200000, 'x')});
  auto endless_result = ResponseReader().next(endless);
  ASSERT_FALSE(endless_result);
  EXPECT_EQ(endless_result.error().chain(), "RTSP response headers too large (65540 bytes, no end)");
}

TEST(RtspWire, ReaderKeepsBytesOfTheNextResponseAndReportsTimeOuts) {
  SegmentSource source({"RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 2\r\n\r\nhiRTSP/1.0 201 Created\r\nCSeq: 2\r\n",
                        "\r\n"},
                       /*time_out_at_end=*/true);
  ResponseReader reader;
  auto first = reader.next(source);
  auto second = reader.next(source);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(body_of(*first), "hi");
  EXPECT_EQ(second->status, 201);
  auto third = reader.next(source);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().chain(), boost::system::error_code(boost::asio::error::timed_out).message());
}

}  // namespace
}  // namespace corvane::airplay
