// Bytes as the wire formats pass them around, and unsigned integers as they write them:
// big-endian (network order), most significant byte first, in 1 to 8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane {

using Bytes = std::vector<std::uint8_t>;

// The low `n` bytes of `value`, appended to `out`.
inline void append_be(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The low `n` bytes of `value`, written at `at`.
inline void store_be(std::uint8_t* at, std::uint64_t value, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * (n - 1 - i)));
}

// The bytes (at most 8) read as one number.
inline std::uint64_t load_be(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (const std::uint8_t b : bytes) value = value << 8 | b;
  return value;
}

}  // namespace corvane
