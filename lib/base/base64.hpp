// Standard base64 (RFC 4648 alphabet), written with or without its "=" padding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

enum class Base64Padding { Keep, Omit };

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Padding padding = Base64Padding::Keep);

// None unless the text is canonical padded base64 (no white space, no stray characters).
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace corvane
