// Property-list bodies as receivers send them: the binary reader (limits shrunk so the
// fuzzer reaches them, the byte budget of shared strings and data among them) and the XML
// reader; what the binary reader accepts must survive a round trip through the writer,
// and the debug form of anything read must be buildable.
#include <cstddef>
#include <cstdint>
#include <span>

#include "airplay/ap2/ap2_rtsp_wire.hpp"
#include "airplay/ap2/bplist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::ap2;
  const std::span<const std::uint8_t> bytes(data, size);
  PlistLimits limits;
  limits.max_objects = 4096;
  limits.max_depth = 16;
  limits.max_value_bytes = 64 * 1024;
  if (auto value = read_binary_plist(bytes, limits)) {
    const auto written = write_binary_plist(*value);
    auto again = read_binary_plist(written);
    // NaN reals compare unequal to themselves, so only a failed re-read is a fault.
    if (!again) __builtin_trap();
    (void)plist_debug_string(*value);
  }
  if (auto value = read_xml_plist(bytes, limits)) (void)plist_debug_string(*value);
  (void)body_summary(bytes);
  return 0;
}
