// Bytes written as hex digits in a test, the way published test vectors give them: every
// character that is no hex digit (spaces, line breaks) is passed over, and two digits make
// a byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/text.hpp"

namespace corvane::test {

inline Bytes hex_bytes(std::string_view text) {
  const std::string digits = hex_digits(text);
  Bytes out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(hex_value(digits[i]) << 4 | hex_value(digits[i + 1])));
  }
  return out;
}

}  // namespace corvane::test
