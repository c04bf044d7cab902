// Bytes that must not outlive their use: passwords, keys, private scalars, shared secrets.
//
// `Secret` (any length) and `SecretBytes<N>` (fixed length) wipe their bytes with
// OPENSSL_cleanse when they go, when they are cleared and when they are moved from. They
// are never copied by accident: a copy is an explicit `copy()`. Random ones come from the
// system's CSPRNG (getrandom), as does `fill_random` for any buffer; `wipe` clears a
// text that held one.
#pragma once

#include <sys/random.h>

#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// Fills `out` from the system's CSPRNG. A system without one cannot keep anything secret,
// so a failure ends the program rather than hand out predictable bytes.
inline void fill_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fputs("corvane: the system random source (getrandom) failed\n", stderr);
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
}

// Overwrites a text that held a secret (a password, a hex key) with zeros; its length stays.
inline void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

// An unsigned integer from the CSPRNG (its bytes taken big-endian).
template <class T>
T random_value() {
  std::array<std::uint8_t, sizeof(T)> bytes;
  fill_random(bytes);
  T value = 0;
  for (std::uint8_t b : bytes) value = static_cast<T>((value << 8) | b);
  return value;
}

// Any number of secret bytes on the heap.
class Secret {
 public:
  Secret() = default;
  // `size` zero bytes.
  explicit Secret(std::size_t size) : bytes_(size) {}
  explicit Secret(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  // The bytes of a text (a password).
  explicit Secret(std::string_view text) : bytes_(text.begin(), text.end()) {}
  static Secret random(std::size_t size) {
    Secret secret(size);
    fill_random(secret.bytes_);
    return secret;
  }

  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { clear(); }

  Secret copy() const { return Secret(std::span<const std::uint8_t>(bytes_)); }
  // Wipes the bytes and leaves the secret empty.
  void clear() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<std::uint8_t> span() { return bytes_; }
  std::span<const std::uint8_t> span() const { return bytes_; }
  // The bytes as a text (a password); valid while the secret is unchanged.
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

 private:
  // Never grown after construction, so no reallocation leaves an unwiped copy behind.
  std::vector<std::uint8_t> bytes_;
};

// Exactly N secret bytes, in place.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  static SecretBytes random() {
    SecretBytes secret;
    fill_random(secret.bytes_);
    return secret;
  }

  // A move copies the bytes and wipes the source.
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { clear(); }

  SecretBytes copy() const { return SecretBytes(span()); }
  // Sets every byte to zero.
  void clear() { OPENSSL_cleanse(bytes_.data(), N); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

}  // namespace corvane
