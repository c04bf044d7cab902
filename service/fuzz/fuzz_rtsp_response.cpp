// Bytes as an AirPlay receiver sends them on the RTSP control connection: every response
// they hold, read one after another as one exchange reads them, each within its limits,
// with AirPlay 1's rules and then with AirPlay 2's.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "airplay/ap2/ap2_rtsp_wire.hpp"
#include "airplay/rtsp_wire.hpp"

namespace {

void check(const corvane::airplay::RtspResponse& response, std::size_t max_body) {
  if (response.body.size() > max_body) __builtin_trap();
  for (const auto& [name, value] : response.headers) {
    for (const char c : name) {
      if (c >= 'A' && c <= 'Z') __builtin_trap();  // names are lower-cased
    }
    if (value.find('\n') != std::string::npos) __builtin_trap();  // the head is split at LF
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Segments of at most 700 bytes: a size that no limit is a multiple of.
  airplay::TextSource source(bytes, 700);
  airplay::ResponseReader reader;
  for (int i = 0; i < 64; ++i) {
    auto response = reader.next(source);
    if (!response) break;
    check(*response, airplay::kMaxRtspBodyBytes);
  }
  airplay::TextSource ap2_source(bytes, 700);
  airplay::RtspReader ap2_reader(ap2::kAp2ReadLimits, &ap2::parse_ap2_response_head);
  for (int i = 0; i < 64; ++i) {
    auto response = ap2_reader.next(ap2_source);
    if (!response) {
      (void)ap2::ap2_read_error(std::move(response.error()));
      break;
    }
    check(*response, ap2::kAp2ReadLimits.max_body_bytes);
  }
  return 0;
}
