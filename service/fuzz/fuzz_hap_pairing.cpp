// The pairing messages a receiver answers with, through the handlers that read them: PIN
// pair-setup M2 (SRP challenge) and M6, pair-verify M2 and M4. The input is split in two at
// its first byte, so that one run can reach M4 after an M2.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "airplay/ap2/hap_pairing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::ap2;
  if (size == 0) return 0;
  const std::size_t cut = std::min<std::size_t>(data[0], size - 1);
  const std::span<const std::uint8_t> first(data + 1, cut);
  const std::span<const std::uint8_t> second(data + 1 + cut, size - 1 - cut);
  const corvane::PairingCredentials credentials{"c0ffee00-0000-0000-0000-000000000000", std::string(64, '1'),
                                                "02:4C:41:42:00:16", std::string(64, '2')};
  {
    PairVerifyState state(credentials, Key32::random());
    (void)pair_verify_handle_m2(state, first);
    (void)pair_verify_handle_m4(state, second);
  }
  auto pin = PinPairSetupState::create("1234", credentials.controller_id, credentials.controller_seed_hex);
  if (pin) {
    (void)pin_handle_m6(*pin, second);
    if (size < 1024) (void)pin_handle_m2(*pin, first);  // a 3072-bit exponentiation per run
  }
  return 0;
}
