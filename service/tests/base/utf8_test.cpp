#include <gtest/gtest.h>

#include "base/text.hpp"

namespace corvane {
namespace {

TEST(Utf8, LossyReplacesEachMaximalInvalidSequence) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x8E\xB5", "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong: two bytes, two replacements
      {"\xE2\x82", "\xEF\xBF\xBD"},                          // a cut sequence is one replacement
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF0\x9F\x8E", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, TrimUnicodeWhiteSpaceAndPrefixes) {
  EXPECT_EQ(trim_unicode(" \t\r\n\v\f\xC2\x85\xC2\xA0x y\xE2\x80\x80\xE2\x80\xA8\xE3\x80\x80"), "x y");
  EXPECT_EQ(trim_unicode("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(trim_unicode_start("  x  "), "x  ");
  EXPECT_EQ(utf8_prefix("\xC3\xBC" "abc", 2), "\xC3\xBC" "a");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  // Cut by bytes where a character begins: a four-byte character that does not fit goes whole.
  EXPECT_EQ(utf8_cut("ab\xF0\x9F\x8E\xB5", 5), "ab");
  EXPECT_EQ(utf8_cut("ab\xF0\x9F\x8E\xB5", 6), "ab\xF0\x9F\x8E\xB5");
  EXPECT_EQ(utf8_cut("abc", 0), "");
  EXPECT_EQ(ascii_lower("KÜche ABC"), "kÜche abc");
}

}  // namespace
}  // namespace corvane
