// The AirPlay 2 sender's cryptography on OpenSSL 3, beside the X25519 and digests that both
// generations share (airplay/crypto.hpp): the AEAD (ChaCha20-Poly1305, RFC 8439),
// HKDF-SHA-512 (RFC 5869) and Ed25519 (RFC 8032) primitives; the control-channel keys and
// their framing (1024-byte blocks, one nonce counter per direction); and the sealing of one
// audio payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"

namespace corvane::ap2 {

using Key32 = SecretBytes<32>;

inline constexpr std::size_t kAeadTagBytes = 16;
// Largest plaintext of one control frame this sender writes (protocol fact: receivers
// expect frames of at most 1024 bytes).
inline constexpr std::size_t kControlBlockBytes = 1024;

// 4 zero bytes, then the counter as unsigned 64-bit little-endian (control and audio alike).
std::array<std::uint8_t, 12> counter_nonce(std::uint64_t counter);

// ChaCha20-Poly1305: ciphertext followed by the 16-byte tag.
Bytes aead_seal(const Key32& key, std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                std::span<const std::uint8_t> plaintext);
// The plaintext, or none when the tag does not verify (or `sealed` is shorter than a tag).
std::optional<Bytes> aead_open(const Key32& key, std::span<const std::uint8_t, 12> nonce,
                               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed);

// HKDF-SHA-512 in one go (extract with `salt`, expand with `info`) to `length` bytes.
Secret hkdf_sha512(std::span<const std::uint8_t> ikm, std::string_view salt, std::string_view info,
                   std::size_t length);
template <std::size_t N>
SecretBytes<N> hkdf_sha512_fixed(std::span<const std::uint8_t> ikm, std::string_view salt, std::string_view info) {
  const Secret out = hkdf_sha512(ikm, salt, info, N);
  return SecretBytes<N>(std::span<const std::uint8_t, N>(out.data(), N));
}

// Ed25519 from a 32-byte seed. Only a verification result of exactly 1 counts as valid.
std::array<std::uint8_t, 32> ed25519_public_key(const Key32& seed);
std::array<std::uint8_t, 64> ed25519_sign(const Key32& seed, std::span<const std::uint8_t> message);
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

// One direction's key and its nonce counter; a counter value is never used twice with a key.
struct CountedKey {
  Key32 key;
  std::uint64_t counter = 0;
};

// The encryption state of one AirPlay 2 RTSP connection: absent keys mean plain RTSP.
struct ControlChannelKeys {
  std::optional<CountedKey> write_key;
  std::optional<CountedKey> read_key;
};

struct DerivedControlKeys {
  Key32 shared_key;  // the first 32 bytes of the secret (zero-filled when shorter)
  Key32 write_key;   // HKDF info "Control-Write-Encryption-Key"
  Key32 read_key;    // HKDF info "Control-Read-Encryption-Key"
};

// From a pairing secret (the SRP session key, or the X25519 shared secret of pair-verify).
DerivedControlKeys derive_control_keys(std::span<const std::uint8_t> secret);

// Replaces both keys (the old ones are wiped), each with counter 0.
void install_control_keys(ControlChannelKeys& keys, Key32 write_key, Key32 read_key);

// A whole message as frames of at most 1024 plaintext bytes: length (u16 LE, also the AAD),
// ciphertext, tag. An empty message gives nothing and uses no counter value.
Bytes seal_control(CountedKey& write_key, std::span<const std::uint8_t> message);

// Opens one frame of plaintext length `n` from the `frame` bytes that followed its length.
// A size mismatch leaves the counter; an authentication failure consumes it.
Result<Bytes> open_control_block(CountedKey& read_key, std::uint16_t n, std::span<const std::uint8_t> frame);

// One audio payload sealed for the RTP header `header`: ciphertext, tag, then the 8 nonce
// bytes (the packet counter, little-endian). The AAD is header bytes 4..11 (timestamp and
// SSRC). `packet_counter` is the stream's first sequence number plus the packets sent so
// far, 64 bits wide, so its low 16 bits equal the header's sequence number but it never
// wraps: a 16-bit nonce would repeat after 65536 packets (under 9 minutes of audio), and a
// repeated nonce under one key breaks ChaCha20-Poly1305.
Bytes seal_audio(const Key32& key, std::span<const std::uint8_t, 12> header, std::uint64_t packet_counter,
                 std::span<const std::uint8_t> payload);

}  // namespace corvane::ap2
