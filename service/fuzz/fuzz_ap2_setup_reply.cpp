// The answers of the AirPlay 2 timing and stream SETUPs as a receiver sends them: the
// readers never fail on the timing answer and only fail with their own texts on the
// stream answer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "airplay/ap2/ap2_requests.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::ap2;
  const std::span<const std::uint8_t> body(data, size);
  (void)timing_setup_reply(body);
  (void)stream_setup_reply(body);
  return 0;
}
