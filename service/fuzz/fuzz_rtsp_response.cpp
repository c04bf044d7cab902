// Bytes as an AirPlay 1 receiver sends them on the RTSP control connection: every response
// they hold, read one after another as one exchange reads them, each within its limits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "airplay/rtsp_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Segments of at most 700 bytes: a size that no limit is a multiple of.
  corvane::http::StringSource source(std::string_view(reinterpret_cast<const char*>(data), size), 700);
  corvane::airplay::ResponseReader reader;
  for (int i = 0; i < 64; ++i) {
    auto response = reader.next(source);
    if (!response) break;
    if (response->body.size() > corvane::airplay::kMaxRtspBodyBytes) __builtin_trap();
    for (const auto& [name, value] : response->headers) {
      for (const char c : name) {
        if (c >= 'A' && c <= 'Z') __builtin_trap();  // names are lower-cased
      }
      if (value.find('\n') != std::string::npos) __builtin_trap();  // the head is split at LF
    }
  }
  return 0;
}
