/*
 * Turns values into text for messages, logs and markup, and examines text byte by byte. UTF-8 is
 * handled in two ways: utf8_sequence_at checks a sequence strictly for is_valid_utf8 and
 * utf8_lossy, which take arbitrary bytes, while trimming and prefixing rely on the lead byte
 * through sequence_length or decode_at and expect valid input. Functions that return a string_view
 * give a part of their argument, which must outlive the result.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace corvane {
namespace {

// The bytes are taken as unsigned, so those of 0x80 and above are not mistaken for negative values
// below 0x20 and UTF-8 passes through unchanged.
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
  // Padded to `digits` first, since leading zeros carry the place value: 50000 with 6 digits is
  // "050000" and then "05". A value of 0 ends up empty, which tells with_unit to leave out the
  // point.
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
  // The largest unit with a whole part of at least 1 is taken, and nothing is rounded: 12500000 ns
  // is 12 ms with a rest of 500000, giving "12.5ms".
  if (ns >= 1'000'000'000) return sign + with_unit(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return sign + with_unit(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return sign + with_unit(ns / 1'000, ns % 1'000, 3, "µs");
  return sign + fmt::format("{}ns", ns);
}

std::string sanitize_for_log(std::string_view text, std::size_t max_bytes) {
  std::string out;
  bool cut = false;
  if (text.size() > max_bytes) {
    // The cut comes before escaping, so that no escape is split; `max_bytes` therefore counts
    // input bytes, and escapes and the "…" come on top.
    text = utf8_cut(text, max_bytes);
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

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence that starts with `lead` (1 for anything unexpected).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// C2 A0, for instance, gives (0x02 << 6) | 0x20 = 0xA0, the no-break space. The marker bits are
// masked off unchecked, and the caller must keep at + length within the text.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  switch (length) {
    case 2: return static_cast<char32_t>(((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F));
    case 3: return static_cast<char32_t>(((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F));
    case 4:
      return static_cast<char32_t>(((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                                   (byte(3) & 0x3F));
    default: return byte(0);
  }
}

// The multi-byte sequence that starts at bytes[i] (a byte of 0x80 or above): its length as
// the lead byte announces it (0 for a byte that cannot lead) and how many of its bytes are
// present and well-formed (Unicode table 3-7: the second byte's range depends on the lead).
struct Utf8Sequence {
  std::size_t length = 0;
  // Starts at 1 for the lead byte itself, so that utf8_lossy moves on even past a byte that cannot
  // lead.
  std::size_t valid = 1;
};

Utf8Sequence utf8_sequence_at(std::string_view bytes, std::size_t i) {
  const auto lead = static_cast<unsigned char>(bytes[i]);
  Utf8Sequence sequence;
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 could only begin overlong forms of ASCII, and F5 and above code points beyond
  // U+10FFFF; they match no branch, as continuation bytes do, and keep length 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    sequence.length = 2;
  } else if (lead == 0xE0) {
    sequence.length = 3;
    // A second byte under A0 would spell a code point below U+0800, which two bytes can hold.
    low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    sequence.length = 3;
  } else if (lead == 0xED) {
    sequence.length = 3;
    // ED A0 80 would be U+D800, the first surrogate.
    high = 0x9F;
  } else if (lead == 0xF0) {
    sequence.length = 4;
    // Under 90 the code point would be below U+10000, an overlong form.
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    sequence.length = 4;
  } else if (lead == 0xF4) {
    sequence.length = 4;
    // F4 90 80 80 would be U+110000, just past the last code point.
    high = 0x8F;
  }
  while (sequence.valid < sequence.length && i + sequence.valid < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i + sequence.valid]);
    const bool fits = sequence.valid == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!fits) break;
    ++sequence.valid;
  }
  return sequence;
}

}  // namespace

std::string escape_markup(std::string_view text, std::string_view apostrophe) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += apostrophe; break;
      default: out += c;
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    const Utf8Sequence sequence = utf8_sequence_at(bytes, i);
    // A complete sequence is copied; a cut one (its maximal valid prefix) becomes one U+FFFD.
    if (sequence.length != 0 && sequence.valid == sequence.length) {
      out.append(bytes.substr(i, sequence.length));
    } else {
      out += kReplacement;
    }
    // For E2 82 41 the lead announces 3 bytes but only 2 fit, so one U+FFFD is written and the
    // scan goes on at 41, which stays an "A".
    i += sequence.valid;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Sequence sequence = utf8_sequence_at(bytes, i);
    if (sequence.length == 0 || sequence.valid != sequence.length) return false;
    i += sequence.length;
  }
  return true;
}

std::string_view trim_unicode_start(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // Clamped to what is left, so a sequence cut off by the end of the text is not read past it.
    const std::size_t length = std::min(sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
    if (!is_unicode_space(decode_at(text, at, length))) break;
    at += length;
  }
  return text.substr(at);
}

std::string_view trim_unicode(std::string_view text) {
  text = trim_unicode_start(text);
  std::size_t end = text.size();
  while (end > 0) {
    // Characters can be found from the back because a byte of the form 10xxxxxx never starts one:
    // for a trailing E2 80 83 the walk stops at E2 and decodes U+2003.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_unicode_space(decode_at(text, start, end - start))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    // Counts code points, so a letter followed by a combining accent uses up two.
    at += std::min(sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
  }
  return text.substr(0, at);
}

std::string_view utf8_cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[length] is the first byte left out; it exists because the text is longer than max_bytes.
  // For "aé" (61 C3 A9) and a limit of 2 it is A9, so the cut moves back to 1 and leaves "a".
  std::size_t length = max_bytes;
  // Step back over continuation bytes to the start of the character that does not fit.
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  return text.substr(0, length);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Plain range checks, unlike std::tolower, do not depend on the locale.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_text(std::span<const std::uint8_t> bytes, HexCase letters) {
  const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const std::uint8_t byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0f];
  }
  return out;
}

std::string hex_digits(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Other characters are dropped, not refused: "00:ff-10" gives "00ff10", and the count of
    // digits left may be odd.
    if (is_hex_digit(c)) out += c;
  }
  return out;
}

}  // namespace corvane
