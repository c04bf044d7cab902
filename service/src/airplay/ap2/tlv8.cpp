/*
 * Converts pairing messages between item lists and TLV8 bytes, and judges a decoded response by
 * its State and Error items. A reply's bytes go through tlv8_decode into a TlvMap, which
 * check_pairing_response then reads. Malformed input is reported as an error and yields no partial
 * map. Two independent helpers write a UUID and read a 32-byte hex key.
 */
#include "airplay/ap2/tlv8.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace corvane::ap2 {

// Neighbouring items of one type look like fragments of one value and are joined by tlv8_decode,
// so a caller must put a separator between them.
std::vector<std::uint8_t> tlv8_encode(std::span<const TlvItem> items) {
  std::vector<std::uint8_t> out;
  for (const auto& item : items) {
    std::span<const std::uint8_t> value = item.value;
    // The fragment loop writes nothing for an empty value, so its type and zero length are written
    // here; a separator without a value takes this path.
    if (value.empty()) {
      out.push_back(item.type);
      out.push_back(0);
      continue;
    }
    while (!value.empty()) {
      // The length field is one byte. A 300-byte value becomes fragments of 255 and 45 bytes, and
      // a 510-byte value becomes two of 255 with no empty one after them.
      const std::size_t n = std::min<std::size_t>(value.size(), 255);
      out.push_back(item.type);
      out.push_back(static_cast<std::uint8_t>(n));
      out.insert(out.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n));
      value = value.subspan(n);
    }
  }
  return out;
}

Result<TlvMap> tlv8_decode(std::span<const std::uint8_t> bytes) {
  TlvMap map;
  std::size_t offset = 0;
  int previous = -1;  // the type of the item before, or -1 after a separator and at the start
  while (offset < bytes.size()) {
    const std::uint8_t type = bytes[offset];
    if (bytes.size() - offset < 2) return fail("TLV8 truncated: type 0x{:02x} with no length byte", type);
    const std::size_t length = bytes[offset + 1];
    // At least two bytes remain after the check above, so this unsigned subtraction cannot wrap.
    const std::size_t left = bytes.size() - offset - 2;
    if (length > left) return fail("TLV8 truncated: type 0x{:02x} wants {} bytes, {} left", type, length, left);
    const auto value = bytes.subspan(offset + 2, length);
    if (type == static_cast<std::uint8_t>(TlvType::Separator)) {
      // The separator is not stored; it just ends the run. Type 1 with "a", a separator and type 1
      // with "b" leave "b" alone in the map.
      previous = -1;
    } else {
      // The entry is created even for a zero length, so find can tell an empty item from an absent
      // one.
      auto& stored = map.items()[type];
      // Adjacent items of one type are joined, while a later run replaces the earlier value: for
      // types 3, 3, 6, 3 the last item alone remains under 3.
      if (previous != type) stored.clear();
      stored.insert(stored.end(), value.begin(), value.end());
      previous = type;
    }
    offset += 2 + length;
  }
  return map;
}

std::string_view pairing_error_description(std::uint8_t code, ResponseWording wording) {
  const bool transient = wording == ResponseWording::Transient;
  switch (code) {
    case 2:
      return transient ? "authentication — the receiver refused PIN-less pairing (it may require an AirPlay "
                         "password, or one-time PIN device verification)"
                       : "authentication (wrong PIN)";
    case 3:
      return transient ? "backoff (too many attempts, wait)" : "backoff (too many attempts — wait)";
    case 4:
      return "max peers — the device's pairing list is full; remove old pairings on the device and try again";
    case 5:
      return transient ? "max tries (too many wrong attempts — the receiver locked out)"
                       : "max tries (receiver locked out)";
    case 6:
      return "unavailable";
    case 7:
      return "busy (another sender is pairing)";
    default:
      return "unknown";
  }
}

Result<void> check_pairing_response(const TlvMap& response, std::uint8_t expected_state, ResponseWording wording) {
  const std::string_view prefix = wording == ResponseWording::Transient ? "pair-setup" : "pairing";
  const auto* state = response.find(TlvType::State);
  if (state == nullptr || state->empty()) return fail("{}: response missing State", prefix);
  // State is tested before Error, so a reply with both an unexpected State and an error code is
  // reported as a State mismatch.
  if ((*state)[0] != expected_state) return fail("{}: expected State={}, got {}", prefix, expected_state, (*state)[0]);
  const auto* error = response.find(TlvType::Error);
  // An absent Error item, an empty one and code 0 all count as success.
  if (error != nullptr && !error->empty() && (*error)[0] != 0) {
    return fail("{}: device returned error {} ({})", prefix, (*error)[0],
                pairing_error_description((*error)[0], wording));
  }
  return {};
}

std::string format_uuid(std::span<const std::uint8_t, 16> bytes) {
  const auto group = [&](std::size_t at, std::size_t n) { return hex_text(bytes.subspan(at, n), HexCase::Upper); };
  return fmt::format("{}-{}-{}-{}-{}", group(0, 4), group(4, 2), group(6, 2), group(8, 2), group(10, 6));
}

Result<std::array<std::uint8_t, 32>> decode_hex32(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Non-ASCII text is refused along with a wrong length, because 64 bytes of UTF-8 can be fewer
  // than 64 characters.
  if (text.size() != 64 || !ascii) return fail("expected 64 hex chars, got {} bytes", text.size());
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    // The offset reported is that of the pair: a bad character at index 5 gives offset 4.
    if (high < 0 || low < 0) return fail("bad hex at offset {}", 2 * i);
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

}  // namespace corvane::ap2
