// The shared facilities: errors with context chains, channels, quoting, hex digits, addresses.
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Each context() wraps what was there before, so the last one added is the outermost. The plain
// form prints that one alone, and the "#" form prints all of them from the outermost to the root
// cause.
TEST(Error, PlainFormShowsOutermostAlternateShowsChain) {
  const Error error = Error("connection refused").context("fetching description").context("SSDP discovery");
  EXPECT_EQ(fmt::format("{}", error), "SSDP discovery");
  EXPECT_EQ(fmt::format("{:#}", error), "SSDP discovery: fetching description: connection refused");
  EXPECT_EQ(error.root_cause(), "connection refused");

  Result<int> failed = fail("bad value {}", 7);
  // A failed result gains the context, while a successful one passes through with its value
  // unchanged.
  EXPECT_EQ(fmt::format("{:#}", with_context(failed, "parsing").error()), "parsing: bad value 7");
  EXPECT_EQ(with_context(Result<int>(3), "parsing").value(), 3);
}

TEST(Clock, UnixSecondsAreWholeAndNeverBefore1970) {
  using std::chrono::system_clock;
  const system_clock::time_point epoch;
  EXPECT_EQ(unix_seconds_of(epoch), 0u);
  // Fractions are dropped, not rounded: 1999 ms is still second 1.
  EXPECT_EQ(unix_seconds_of(epoch + 1999ms), 1u);
  EXPECT_EQ(unix_seconds_of(epoch + 1'700'000'000s + 999ms), 1'700'000'000u);
  EXPECT_EQ(unix_seconds_of(epoch - 1ms), 0u);
  // The result is unsigned, so a time before the epoch must be held at 0; a negative count would
  // otherwise wrap to a huge number.
  EXPECT_EQ(unix_seconds_of(epoch - 86400s * 365), 0u);
  // The system's reading is today's, within the second the two readings are apart.
  const std::uint64_t system = Clock::system().unix_seconds();
  // The subtraction is unsigned as well: if the later reading were the smaller one, the difference
  // would wrap and fail the check.
  EXPECT_LE(unix_seconds_of(system_clock::now()) - system, 1u);
  EXPECT_GT(system, 1'600'000'000u);
}

TEST(Channel, BoundedNonBlockingSendAndClosing) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  // With both slots taken, try_send reports Full at once instead of waiting. The refused 3 is not
  // queued, and it is sent again after recv() has freed a slot.
  EXPECT_EQ(tx.try_send(3), TrySend::Full);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(tx.try_send(3), TrySend::Sent);

  // An empty result alone does not say whether to try again, so the reason comes back through this
  // argument: Timeout while a sender is left, Closed once none is.
  Recv why{};
  EXPECT_EQ(rx.recv_timeout(1ms, &why), 2);
  EXPECT_EQ(rx.recv_timeout(1ms, &why), 3);
  EXPECT_EQ(rx.recv_timeout(1ms, &why), std::nullopt);
  EXPECT_EQ(why, Recv::Timeout);

  {
    auto copy = tx;  // a second sender keeps the channel open
    EXPECT_EQ(copy.try_send(4), TrySend::Sent);
  }
  // The copy has been destroyed, but its value is still delivered, and the original sender keeps
  // the channel open.
  EXPECT_EQ(rx.recv(), 4);
  { auto gone = std::move(tx); }
  // Every sender gone: what was queued is still read, then closed.
  EXPECT_EQ(rx.recv_timeout(1ms, &why), std::nullopt);
  EXPECT_EQ(why, Recv::Closed);
  EXPECT_TRUE(rx.is_closed());
}

// With nobody left to read, try_send reports Closed and the blocking send returns false instead of
// waiting for room.
TEST(Channel, DroppedReceiverClosesForSenders) {
  auto [tx, rx] = make_channel<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(1), TrySend::Closed);
  EXPECT_FALSE(tx.send(1));
}

TEST(Channel, OverwrittenReceiverClosesForItsSenders) {
  auto [tx, rx] = make_channel<int>(4);
  auto [other_tx, other_rx] = make_channel<int>(4);
  // Move assignment has to let go of the receiver it replaces. Otherwise senders of the first
  // channel would go on filling a queue that is never read.
  rx = std::move(other_rx);
  EXPECT_EQ(tx.try_send(1), TrySend::Closed);  // the first channel's receiver is gone
  EXPECT_EQ(other_tx.try_send(2), TrySend::Sent);
  EXPECT_EQ(rx.try_recv(), 2);
}

TEST(Channel, BlockingReceiveWakesOnSend) {
  auto [tx, rx] = make_channel<int>(1);
  // The thread takes over the only sender, which goes away when the thread ends. A sender left in
  // the test body would make the last recv() wait forever.
  std::thread producer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send(42);
  });
  EXPECT_EQ(rx.recv(), 42);
  producer.join();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Text, DebugQuoteAndDuration) {
  EXPECT_EQ(debug_quote("uuid:RINCON_1"), "\"uuid:RINCON_1\"");
  // Quotes and backslashes are escaped, and a control character without a short form is written as
  // its code point in hex.
  EXPECT_EQ(debug_quote("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
  // The largest unit that gives at least 1 is chosen and trailing zeros are dropped, so 1500 µs
  // reads as 1.5ms and 999 ns stays in ns.
  const std::pair<std::chrono::nanoseconds, const char*> durations[] = {
      {0ns, "0ns"}, {999ns, "999ns"}, {250us, "250µs"}, {1500us, "1.5ms"},
      {12345678ns, "12.345678ms"}, {1500ms, "1.5s"}, {2s, "2s"}};
  for (const auto& [d, text] : durations) EXPECT_EQ(debug_duration(d), text);
  // Line breaks are escaped so that foreign text cannot start a new log line. Text over the limit
  // is cut and marked with an ellipsis.
  EXPECT_EQ(sanitize_for_log("Kitchen\r\nX", 64), "Kitchen\\r\\nX");
  EXPECT_EQ(sanitize_for_log("abcdef", 3), "abc…");
}

TEST(Text, Utf8CheckAndLossyReading) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // A well-formed start that breaks off becomes one replacement, while bytes that can never belong
  // together are replaced one by one. After E0 the next byte must be at least A0, so E0 80 AF
  // gives three replacements.
  const std::vector<Case> cases{
      {"", true, ""},
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xB5", true, "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xB5"},
      {"\xEF\xBF\xBD", true, r},
      {"a\xFF" "b", false, "a" + r + "b"},
      {"\xC0\xAF", false, r + r},            // overlong
      {"\xE0\x80\xAF", false, r + r + r},   // overlong, three bytes
      {"\xED\xA0\x80", false, r + r + r},   // surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"\xE2\x80", false, r},                // cut at the end: one replacement
      {"\xE2\x80x", false, r + "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << debug_quote(c.bytes);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << debug_quote(c.bytes);
  }
}

// Linux allows 15 bytes and a terminator for a thread name. In the third case "corvane-rtp:K" is
// 13 bytes and the two of ü end exactly at 15, so it is kept whole.
TEST(Thread, KernelNameIsCutToFifteenBytesOnACharacterBoundary) {
  EXPECT_EQ(kernel_thread_name("corvane-airplay-rtp:Kitchen"), "corvane-airplay");
  EXPECT_EQ(kernel_thread_name("corvane-audio"), "corvane-audio");
  EXPECT_EQ(kernel_thread_name("corvane-rtp:Küche"), "corvane-rtp:Kü");  // ü is two bytes
  std::string seen;
  auto thread = spawn_thread("corvane-test-thread-name", [&] { seen = std::string(current_thread_name()); });
  ASSERT_TRUE(thread);
  // The join must come before seen is read, because the thread writes it by reference. The name
  // read back is the full one, not the kernel's cut form.
  thread->join();
  EXPECT_EQ(seen, "corvane-test-thread-name");
}

TEST(Base64, RoundTripsAndRejectsNonCanonicalText) {
  struct Case {
    std::string bytes;
    std::string text;
    std::string unpadded;
  };
  // The last case passes its length, since a string built from the literal alone would stop at the
  // zero byte.
  for (const Case& c : {Case{"", "", ""}, Case{"f", "Zg==", "Zg"}, Case{"fo", "Zm8=", "Zm8"}, Case{"foo", "Zm9v", "Zm9v"},
                        Case{"foob", "Zm9vYg==", "Zm9vYg"}, Case{std::string("\xff\x00\xfe", 3), "/wD+", "/wD+"}}) {
    const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(base64_encode(bytes), c.text);
    EXPECT_EQ(base64_encode(bytes, Base64Padding::Omit), c.unpadded);
    EXPECT_EQ(base64_decode(c.text), bytes) << c.text;
  }
  // Decoding accepts one spelling per value. "Zg" lacks its padding, so text encoded with Omit may
  // be refused here, and "Zh==" has a spare bit set that decoding to "f" would silently lose.
  for (const char* bad : {"Zg=", "Zg", "Zh==", "Zm9=v", "Zm 9v", "Zm9v\n", "=Zg=", "Z===", "Zm8*"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

TEST(Text, Utf8Validation) {
  for (const char* good : {"", "plain", "caf\xc3\xa9", "\xe2\x80\x94", "\xf0\x9f\x8e\xb5"}) {
    EXPECT_TRUE(is_valid_utf8(good)) << good;
  }
  // Covers stray bytes, cut sequences, overlong forms, surrogates and values above U+10FFFF.
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80", "a\xe2\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(Text, AsciiCaseInsensitiveEquality) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"NOTIFY", "notify", true}, {"Content-Type", "content-type", true}, {"", "", true},
      {"abc", "abd", false}, {"abc", "ab", false}, {"ÄB", "äb", false},  // only A to Z fold
      {"localhosT", "localhost", true}};
  for (const auto& [a, b, equal] : cases) EXPECT_EQ(ascii_iequals(a, b), equal) << a << " / " << b;
}

// Everything that is not a hex digit is dropped, including other letters, so separators need no
// special handling.
TEST(Text, HexDigitsKeepOrderAndCase) {
  EXPECT_EQ(hex_digits("02:4c:41:42:00:16"), "024c41420016");
  EXPECT_EQ(hex_digits("xyz-G"), "");
  EXPECT_EQ(hex_digits("aF9-Zb"), "aF9b");
}

TEST(Text, HexTextWritesTwoDigitsAByteInEitherCase) {
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_text(bytes), "000fa0ff");
  EXPECT_EQ(hex_text(bytes, HexCase::Upper), "000FA0FF");
  EXPECT_EQ(hex_text({}), "");
}

// Only ::ffff:0:0/96 is unwrapped, so an IPv4 peer compares equal whether it was seen through an
// IPv4 or an IPv6 socket.
TEST(Net, CanonicalFormMapsOnlyIpv4MappedAddresses) {
  const auto ip = [](const char* text) { return boost::asio::ip::make_address(text); };
  EXPECT_EQ(canonical_ip(ip("::ffff:192.0.2.1")), ip("192.0.2.1"));
  EXPECT_EQ(canonical_ip(ip("::192.0.2.1")), ip("::192.0.2.1"));  // IPv4-compatible form is not mapped
  EXPECT_EQ(canonical_ip(ip("2001:db8::1")), ip("2001:db8::1"));
  EXPECT_EQ(canonical_ip(ip("192.0.2.1")), ip("192.0.2.1"));
}

// append_be grows the vector, while store_be writes in place and needs room for the given width.
// load_be takes its width from the span, and an empty span reads as 0.
TEST(Bytes, BigEndianInAnyWidth) {
  std::vector<std::uint8_t> out;
  append_be(out, 0x0102, 2);
  append_be(out, 0x0A0B0C0D0E0Full, 6);  // the low 6 bytes
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x01, 0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));
  std::array<std::uint8_t, 4> at{};
  store_be(at.data(), 0xDEADBEEF, 4);
  EXPECT_EQ(at, (std::array<std::uint8_t, 4>{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(load_be(at), 0xDEADBEEFull);
  EXPECT_EQ(load_be(std::span(out).subspan(2, 6)), 0x0A0B0C0D0E0Full);
  EXPECT_EQ(load_be({}), 0u);
}

// Without brackets the colons of an IPv6 address could not be told from the one before the port.
TEST(Net, UrlHostsPutIpv6InBrackets) {
  const auto ip = [](const char* text) { return boost::asio::ip::make_address(text); };
  EXPECT_EQ(url_host(ip("192.0.2.1")), "192.0.2.1");
  EXPECT_EQ(url_host(ip("fe80::1")), "[fe80::1]");
  EXPECT_EQ((SocketAddress{ip("::1"), 7000}).to_string(), "[::1]:7000");
}

}  // namespace
}  // namespace corvane
