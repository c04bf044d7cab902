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
  namespace plist = corvane::plist;
  const std::span<const std::uint8_t> bytes(data, size);
  plist::ReadLimits limits;
  limits.max_objects = 4096;
  limits.max_depth = 16;
  limits.max_value_bytes = 64 * 1024;
  if (auto value = plist::read_binary(bytes, limits)) {
    const auto written = plist::write_binary(*value);
    auto again = plist::read_binary(written);
    // NaN reals compare unequal to themselves, so only a failed re-read is a fault.
    if (!again) __builtin_trap();
    (void)plist::debug_string(*value);
  }
  if (auto value = plist::read_xml(bytes, limits)) (void)plist::debug_string(*value);
  (void)corvane::ap2::body_summary(bytes);
  return 0;
}
