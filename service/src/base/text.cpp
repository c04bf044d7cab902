/*
 * Turns raw text and durations into the printable form used in messages. One escaper serves both
 * text functions: debug_quote passes it the whole text, while sanitize_for_log passes only control
 * bytes, so quotes and backslashes stay as they are there. Nothing here keeps state between calls.
 */
#include "base/text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace corvane {
namespace {

void append_escaped(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

// Digits of a fraction with trailing zeros removed ("500000" -> "5").
std::string fraction(std::int64_t value, int digits) {
  // The padding keeps each digit's place: 50 of 1000 is "050", then "05". Zero ends up empty, and
  // with_unit then drops the point.
  std::string text = fmt::format("{:0{}}", value, digits);
  while (!text.empty() && text.back() == '0') text.pop_back();
  return text;
}

std::string with_unit(std::int64_t whole, std::int64_t rest, int digits, std::string_view unit) {
  const std::string frac = fraction(rest, digits);
  return frac.empty() ? fmt::format("{}{}", whole, unit) : fmt::format("{}.{}{}", whole, frac, unit);
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text);
  out += '"';
  return out;
}

std::string debug_duration(std::chrono::nanoseconds duration) {
  std::int64_t ns = duration.count();
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  // The largest unit that fits wins: 12'500'000 ns has whole 12 and rest 500'000, giving "12.5ms".
  if (ns >= 1'000'000'000) return sign + with_unit(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return sign + with_unit(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return sign + with_unit(ns / 1'000, ns % 1'000, 3, "µs");
  return sign + fmt::format("{}ns", ns);
}

std::string sanitize_for_log(std::string_view text, std::size_t max_bytes) {
  std::string out;
  bool cut = false;
  if (text.size() > max_bytes) {
    // Steps back while the first dropped byte is a continuation byte, so no character is split:
    // "aé" cut to 2 bytes leaves "a".
    std::size_t length = max_bytes;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    text = text.substr(0, length);
    cut = true;
  }
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      append_escaped(out, std::string_view(reinterpret_cast<const char*>(&c), 1));
    } else {
      out += static_cast<char>(c);
    }
  }
  if (cut) out += "…";
  return out;
}

}  // namespace corvane
