// TLV8 encoding and decoding with fragments and separators, the pairing response check in
// both wordings, and the hex form of 32-byte keys.
#include "airplay/ap2/tlv8.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace corvane::ap2 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins pieces into one message. Mind the brackets in the calls: {3, 255} is two bytes, a type and
// a length, while Bytes(255, 1) is 255 bytes of value 1.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Tlv8, EncodesFragmentsOfAtMost255Bytes) {
  // One item for each length that matters: 384 splits into 255 + 129, exactly 255 stays one
  // fragment with no empty one after it, an empty value still gets its header, and type 0 is
  // encoded like the others.
  const std::vector<TlvItem> items{{3, Bytes(384, 0xaa)}, {2, Bytes(255, 1)}, {6, {}}, {0, {0}}};
  const Bytes out = tlv8_encode(items);
  // Each fragment costs two bytes of header: 257 + 131 for the first item, 257 for the second,
  // then 2 and 3, which makes 650.
  ASSERT_EQ(out.size(), 2 + 255 + 2 + 129 + 2 + 255 + 2 + 3);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 255);
  // The second fragment starts at 2 + 255 = 257 and repeats the type of the first.
  EXPECT_EQ(out[257], 3);
  EXPECT_EQ(out[258], 129);
  EXPECT_EQ(out[2 + 255 + 2 + 129], 2);
  EXPECT_EQ(out[2 + 255 + 2 + 129 + 1], 255);
  EXPECT_EQ(Bytes(out.end() - 5, out.end()), (Bytes{6, 0, 0, 1, 0}));
}

TEST(Tlv8, DecodesAsThePairingMessagesNeed) {
  // An empty message is not an error; it decodes to an empty map.
  EXPECT_EQ(tlv8_decode({})->size(), 0u);

  // Neighbouring fragments of one type are joined into a single 384-byte value, and encoding that
  // value again gives the same bytes.
  const Bytes fragments = cat({{3, 255}, Bytes(255, 1), {3, 129}, Bytes(129, 2)});
  auto joined = tlv8_decode(fragments);
  ASSERT_TRUE(joined);
  ASSERT_NE(joined->find(TlvType::PublicKey), nullptr);
  EXPECT_EQ(joined->find(TlvType::PublicKey)->size(), 384u);
  EXPECT_EQ(tlv8_encode(std::vector<TlvItem>{{3, *joined->find(TlvType::PublicKey)}}), fragments);

  // The item of type 0xff between them ends the run, so the second part is a value of its own. It
  // replaces the first, and only its 129 bytes remain.
  auto separated = tlv8_decode(cat({{3, 255}, Bytes(255, 1), {0xff, 0}, {3, 129}, Bytes(129, 2)}));
  ASSERT_TRUE(separated);
  EXPECT_EQ(*separated->find(TlvType::PublicKey), Bytes(129, 2));

  // Reads as 6:[2], 7:[5], 6:[4]. The two State items are not neighbours, so they are not joined
  // and the later one wins.
  auto later = tlv8_decode(Bytes{6, 1, 2, 7, 1, 5, 6, 1, 4});
  ASSERT_TRUE(later);
  EXPECT_EQ(*later->find(TlvType::State), Bytes{4});
  EXPECT_EQ(*later->find(TlvType::Error), Bytes{5});

  // An item of length 0 is present with an empty value, which find tells apart from a missing one
  // by a non-null pointer. A type without a name, here 0x42, is kept and found by its number.
  auto empty_value = tlv8_decode(Bytes{1, 0, 0x42, 1, 9});
  ASSERT_TRUE(empty_value);
  ASSERT_NE(empty_value->find(TlvType::Identifier), nullptr);
  EXPECT_TRUE(empty_value->find(TlvType::Identifier)->empty());
  EXPECT_EQ(*empty_value->find(0x42), Bytes{9});
}

TEST(Tlv8, RefusesTruncatedInput) {
  auto lone = tlv8_decode(Bytes{7});
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().chain(), "TLV8 truncated: type 0x07 with no length byte");
  // The header promises 0x10 = 16 bytes but 10 follow. The message gives both numbers and the
  // type.
  auto short_value = tlv8_decode(cat({{2, 0x10}, Bytes(10, 0)}));
  ASSERT_FALSE(short_value);
  EXPECT_EQ(short_value.error().chain(), "TLV8 truncated: type 0x02 wants 16 bytes, 10 left");
}

TEST(Tlv8, ResponseCheck) {
  struct Case {
    Bytes message;
    ResponseWording wording;
    std::string error;  // empty: passes
  };
  // In the messages 6, 1, 2 is State = 2 and 7, 1, n is Error = n. An Error that is 0 or empty
  // passes. State is checked first: when it is missing, empty or wrong, that is reported even if
  // an error code is present too. The wording selects the prefix and, for code 2, the explanation.
  const Case cases[] = {
      {{6, 1, 2, 7, 1, 0}, ResponseWording::Transient, ""},
      {{6, 1, 2, 7, 0}, ResponseWording::HomeKit, ""},
      {{7, 1, 2}, ResponseWording::Transient, "pair-setup: response missing State"},
      {{6, 0}, ResponseWording::HomeKit, "pairing: response missing State"},
      {{6, 1, 4, 7, 1, 2}, ResponseWording::Transient, "pair-setup: expected State=2, got 4"},
      {{6, 1, 2, 7, 1, 2}, ResponseWording::Transient,
       "pair-setup: device returned error 2 (authentication — the receiver refused PIN-less pairing (it may require "
       "an AirPlay password, or one-time PIN device verification))"},
      {{6, 1, 2, 7, 1, 2}, ResponseWording::HomeKit, "pairing: device returned error 2 (authentication (wrong PIN))"},
      {{6, 1, 2, 7, 1, 1}, ResponseWording::HomeKit, "pairing: device returned error 1 (unknown)"},
      {{6, 1, 2, 7, 1, 3}, ResponseWording::HomeKit, "pairing: device returned error 3 (backoff (too many attempts — wait))"},
      {{6, 1, 2, 7, 1, 5}, ResponseWording::Transient,
       "pair-setup: device returned error 5 (max tries (too many wrong attempts — the receiver locked out))"},
      {{6, 1, 2, 7, 1, 200}, ResponseWording::Transient, "pair-setup: device returned error 200 (unknown)"},
  };
  for (const auto& c : cases) {
    auto map = tlv8_decode(c.message);
    ASSERT_TRUE(map);
    auto checked = check_pairing_response(*map, 2, c.wording);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().chain();
    } else {
      // Has to stop the test here, because the next line reads the error, which exists only on
      // failure.
      ASSERT_FALSE(checked) << c.error;
      EXPECT_EQ(checked.error().chain(), c.error);
    }
  }
  // Code 4 is not in the table; here it is only required to read the same in both wordings.
  EXPECT_EQ(pairing_error_description(4, ResponseWording::HomeKit),
            pairing_error_description(4, ResponseWording::Transient));
}

TEST(Tlv8, Hex32) {
  std::array<std::uint8_t, 32> bytes{};
  // Gives 1, 9, 17, 25, so the text starts 01 09 11 19, with leading zeros that must not be lost.
  // The last value is 31 * 8 + 1 = 249, which still fits a byte.
  for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i * 8 + 1);
  const std::string text = hex_text(bytes);
  EXPECT_EQ(text.substr(0, 8), "01091119");
  EXPECT_EQ(decode_hex32(text), bytes);
  std::string upper = text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(decode_hex32(upper), bytes);

  EXPECT_EQ(decode_hex32(text.substr(1)).error().chain(), "expected 64 hex chars, got 63 bytes");
  std::string bad = text;
  // The bad digit is at index 3, but the error names offset 2, where its pair of digits starts.
  bad[3] = 'g';
  EXPECT_EQ(decode_hex32(bad).error().chain(), "bad hex at offset 2");
  // 62 digits and one two-byte character make 64 bytes, so a count of bytes alone would let this
  // through. It is refused with the length message rather than as a bad digit at an offset.
  std::string non_ascii = text.substr(2) + "\xc3\xa9";
  EXPECT_EQ(decode_hex32(non_ascii).error().chain(), "expected 64 hex chars, got 64 bytes");
}

}  // namespace
}  // namespace corvane::ap2
