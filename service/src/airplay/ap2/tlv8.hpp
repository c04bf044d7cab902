// TLV8, the item format of the pairing messages (type byte, length byte, value; values
// over 255 bytes as consecutive fragments of one type), the check of a pairing response's
// State and Error items, the 36-character form of a UUID and the hex form of 32-byte keys
// (written with `hex_text`).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace corvane::ap2 {

// Item types of the pairing exchanges (names as the pairing standard gives them).
enum class TlvType : std::uint8_t {
  Method = 0,
  Identifier = 1,
  Salt = 2,
  PublicKey = 3,
  Proof = 4,
  EncryptedData = 5,
  State = 6,
  Error = 7,
  Signature = 10,
  Flags = 19,
  Separator = 255,
};

struct TlvItem {
  std::uint8_t type;
  std::vector<std::uint8_t> value;
};

// A decoded message: item type to value. The order of the items is not kept.
class TlvMap {
 public:
  const std::vector<std::uint8_t>* find(TlvType type) const { return find(static_cast<std::uint8_t>(type)); }
  const std::vector<std::uint8_t>* find(std::uint8_t type) const {
    const auto it = items_.find(type);
    return it == items_.end() ? nullptr : &it->second;
  }
  std::size_t size() const { return items_.size(); }
  std::map<std::uint8_t, std::vector<std::uint8_t>>& items() { return items_; }

 private:
  std::map<std::uint8_t, std::vector<std::uint8_t>> items_;
};

std::vector<std::uint8_t> tlv8_encode(std::span<const TlvItem> items);
Result<TlvMap> tlv8_decode(std::span<const std::uint8_t> bytes);

// Which texts the response check uses: transient pair-setup's, or those of pair-verify and
// PIN pair-setup.
enum class ResponseWording { Transient, HomeKit };

// The State must equal `expected_state`; an Error other than 0 fails with its description.
Result<void> check_pairing_response(const TlvMap& response, std::uint8_t expected_state, ResponseWording wording);

// The description of an Error item's code in the chosen wording.
std::string_view pairing_error_description(std::uint8_t code, ResponseWording wording);

// 16 bytes as upper-case hex in groups of 4, 2, 2, 2 and 6 bytes joined by "-".
std::string format_uuid(std::span<const std::uint8_t, 16> bytes);
Result<std::array<std::uint8_t, 32>> decode_hex32(std::string_view text);

}  // namespace corvane::ap2
