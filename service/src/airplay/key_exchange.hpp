// How the audio of an AirPlay 1 session is encrypted, and the key material for it.
//
// Three modes: plain audio; an AES-128 key wrapped with RSA-OAEP under the public key whose
// private half AirPlay 1 receivers hold ("aes-rsa"); an AES-128 key masked with a key
// derived from an X25519 agreement made in the /auth-setup request ("aes-mfi"). The
// /auth-setup request itself is `RtspConnection::auth_setup` (rtsp.hpp); the X25519 steps
// it needs are in crypto.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace corvane::airplay {

enum class CipherMode { None, AesRsa, AesMfi };

// "none", "aes-rsa", "aes-mfi" (as log lines write them).
std::string_view cipher_mode_name(CipherMode mode);

// A session's audio cipher: made once per handshake, then shared read-only with the RTP
// sender. The key is wiped when the cipher goes.
struct Cipher {
  CipherMode mode = CipherMode::None;
  SecretBytes<16> key;                  // AES-128 key of the audio (unused for None)
  std::array<std::uint8_t, 16> iv{};    // AES-CBC IV of every audio packet (unused for None)
  std::array<std::uint8_t, 16> wrapped_key{};  // AesMfi: the key as the receiver gets it
};

// The receiver public key: a 2048-bit modulus (padded base64 of its big-endian bytes) and
// the exponent 65537. Protocol fact: every AirPlay 1 receiver holds the private half.
inline constexpr std::string_view kReceiverRsaModulus =
    "59dE8qLieItsH1WgjrcFRKj6eUWqi+bGLOX1HL3U3GhC/j0Qg90u3sG/1CUtwC5vOYvfDmFI6oSFXi5ELabWJmT2dKHzBJKa3k9ok+8t9ucRqMd6"
    "DZHJ2YCCLlDRKSKv6kDqnw4UwPdpOMXziC/AMj3Z/lUVX1G7WSHCAWKf1zNS1eLvqr+boEjXuBOitnZ/bDzPHrTOZz0Dew0uowxf/+sG+NCK3eQJ"
    "VxqcaJ/vEHKIVd2M+5qL71yJQ+87X6oV3eaYvt3zWZYD6z5vYTcrtij2VZ9Zmni/UAaHqn9JdsBWLUEpVviYnhimNVvYFZeCXg/IdTQ+x4IRdiXN"
    "v5hEew==";
inline constexpr std::string_view kReceiverRsaExponent = "AQAB";

// The cipher a receiver's `et` list (its advertised encryption types) allows: plain audio
// when it has 0, else aes-rsa when it has 1, else "no compatible encryption mode for {}
// (advertised et=[..])" with the receiver's name.
Result<Cipher> cipher_for_et(std::string_view receiver_name, std::span<const std::uint8_t> et);

// aes-rsa with a fresh random key and IV.
Cipher random_rsa_cipher();

// RSA-OAEP (SHA-1, MGF1 with SHA-1, empty label) of the key under the receiver public key
// given as base64 texts; the ciphertext has the modulus length (256 bytes for the receiver's).
Result<std::vector<std::uint8_t>> rsa_wrap_key(std::span<const std::uint8_t, 16> key,
                                               std::string_view modulus_base64 = kReceiverRsaModulus,
                                               std::string_view exponent_base64 = kReceiverRsaExponent);

// The first 16 bytes of SHA-1 over the label's bytes followed by the 32 secret bytes.
SecretBytes<16> derive_label_key(std::string_view label, std::span<const std::uint8_t, 32> secret);

// aes-mfi from an /auth-setup shared secret S: a fresh random key and IV, and
// wrapped_key = key XOR AES-128(derive_label_key("AES-KEY", S), derive_label_key("AES-IV", S)).
Cipher mfi_cipher(const SecretBytes<32>& secret);

}  // namespace corvane::airplay
