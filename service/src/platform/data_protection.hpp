// Secrets stored for the current user, in place of the Windows per-user data protection:
// ChaCha20-Poly1305 under a 32-byte key that lives in a key file of the user's data
// directory (mode 0600, in a folder of mode 0700). The file alone does not reveal a sealed
// value; a value sealed by another user or machine does not open here.
//
// A sealed value is text: the marker "corvane-sealed:v1:" followed by the base64 of
// nonce (12 bytes) || ciphertext || tag (16 bytes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace corvane {

inline constexpr std::string_view kSealedMarker = "corvane-sealed:v1:";

bool is_sealed(std::string_view text);

// The user's key file: {data directory}/keys/secrets.key. None without a data directory.
std::optional<std::filesystem::path> user_key_file();

class SecretKey {
 public:
  // The key in `key_file`; created (exclusively, from the system's random source) when the
  // file does not exist yet. Its folder is made private to the user.
  static Result<SecretKey> open_or_create(const std::filesystem::path& key_file);
  // The key in `key_file`, which must exist.
  static Result<SecretKey> open(const std::filesystem::path& key_file);

  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept = default;  // the key moves; the source is wiped
  SecretKey& operator=(SecretKey&&) = delete;

  Result<std::string> seal(std::string_view plain) const;
  // Fails for text without the marker, malformed text, and values that do not authenticate
  // under this key.
  Result<std::string> unseal(std::string_view sealed) const;

 private:
  SecretKey() = default;
  SecretBytes<32> key_;
};

}  // namespace corvane
