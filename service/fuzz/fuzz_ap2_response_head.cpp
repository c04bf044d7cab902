// AirPlay 2 RTSP response heads as a receiver sends them (the bytes before the blank
// line): the status line, the headers and the content length.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "airplay/ap2/ap2_rtsp_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  auto response = corvane::ap2::parse_ap2_response_head(head);
  if (!response) return 0;
  for (const auto& [name, value] : response->headers) {
    // Names are lower-cased and neither names nor values carry line breaks.
    for (const char c : name) {
      if (c >= 'A' && c <= 'Z') __builtin_trap();
    }
    if (name.find('\n') != std::string::npos || value.find('\n') != std::string::npos) __builtin_trap();
  }
  (void)corvane::airplay::content_length(*response);
  return 0;
}
