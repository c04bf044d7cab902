// The AirPlay 2 senders' tests: their scripted audio and clock, a fixed stream key, and
// the opening of a sealed audio payload as a receiver does it.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "airplay/ap2/ap2_crypto.hpp"
#include "support/scripted_audio.hpp"

namespace corvane::ap2::test {

using corvane::testing::be16;
using corvane::testing::be32;
using corvane::testing::counting;
using corvane::testing::Instant;
using corvane::testing::le_bytes;
using corvane::testing::ScriptedAudio;

// A fixed stream key for the tests.
inline Key32 test_key() {
  Key32 key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}

// The payload of a packet whose header is `header` and sealed part `sealed` (ciphertext,
// tag, 8 nonce bytes), opened with `key`; also the packet counter its nonce carries.
struct Opened {
  std::optional<Bytes> plain;
  std::uint64_t counter = 0;
};
inline Opened open_audio(const Key32& key, std::span<const std::uint8_t> header, std::span<const std::uint8_t> sealed) {
  Opened out;
  if (sealed.size() < 24) return out;
  std::array<std::uint8_t, 12> nonce{};
  std::copy(sealed.end() - 8, sealed.end(), nonce.begin() + 4);
  for (int i = 7; i >= 0; --i) out.counter = out.counter << 8 | nonce[4 + static_cast<std::size_t>(i)];
  out.plain = aead_open(key, nonce, header.subspan(4, 8), sealed.first(sealed.size() - 8));
  return out;
}

}  // namespace corvane::ap2::test
