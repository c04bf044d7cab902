// Formatting helpers for texts that quote values the way the program's messages do.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

// The bytes of a text, as they go on the wire or into a hash (a view: the text must outlive it).
inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A debug-quoted text: `"Kitchen \"A\""`, with \\, \", \n, \r, \t, \0 and \u{..} escapes
// for other control characters.
std::string debug_quote(std::string_view text);

// A duration the way the messages show elapsed times: "0ns", "250µs", "12.5ms", "1.5s".
std::string debug_duration(std::chrono::nanoseconds duration);

// A text from the network made safe to log or show: control characters escaped as in
// debug_quote (without the quotes), and cut to at most `max_bytes` bytes with "…".
std::string sanitize_for_log(std::string_view text, std::size_t max_bytes = 256);

// &, <, >, " and ' as entities, the ampersand first so that nothing is escaped twice; the
// apostrophe's entity is the caller's (HTML's "&#39;", XML's "&apos;").
std::string escape_markup(std::string_view text, std::string_view apostrophe);

// Bytes read as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 with Unicode white space (the White_Space property: tab to carriage return,
// blank, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// removed from both ends, or from the start only.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);

// The first at most `count` characters of valid UTF-8.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// The first at most `max_bytes` bytes of UTF-8, cut where a character begins (a character
// is never split).
std::string_view utf8_cut(std::string_view text, std::size_t max_bytes);

// A copy with the letters A to Z turned to lower case; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Equal when the texts differ only in the case of A to Z (header names, methods, tokens).
// Boost.Beast's iequals of this Boost release reads one byte past the end of its inputs
// when they differ in case at the last byte, so this one is ours.
bool ascii_iequals(std::string_view a, std::string_view b);

// ASCII hex digits: whether `c` is one (either case), its value (-1 when it is none), and
// the characters of `text` that are, in order and case.
bool is_hex_digit(char c);
int hex_value(char c);
std::string hex_digits(std::string_view text);

// Bytes as hex digits, two a byte, most significant first ("00ff10").
enum class HexCase { Lower, Upper };
std::string hex_text(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::Lower);

// The whole text as an unsigned number in `base` (digits only, no "0x") with an optional
// leading "+" (no white space, no other sign); none when it is anything else or does not
// fit in T.
template <class T>
std::optional<T> parse_plus_unsigned(std::string_view text, int base) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The same in decimal.
template <class T>
std::optional<T> parse_plus_decimal(std::string_view text) {
  return parse_plus_unsigned<T>(text, 10);
}

}  // namespace corvane
