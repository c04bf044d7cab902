// The body of a GENA NOTIFY (LastChange events and group property sets), and the header
// reading of a SUBSCRIBE answer: any bytes a host on the network can send.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "upnp/gena.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto update = corvane::gena::parse_notify(bytes)) {
    // An update always reports something.
    if (!update->volume && !update->mute) __builtin_trap();
  }
  if (auto timeout = corvane::gena::header_value(bytes, "TIMEOUT")) {
    (void)corvane::gena::renewal_period(corvane::gena::read_timeout(*timeout));
  }
  if (auto sid = corvane::gena::header_value(bytes, "SID")) {
    // A value never spans lines.
    if (sid->find('\n') != std::string::npos) __builtin_trap();
  }
  const auto period = corvane::gena::renewal_period(corvane::gena::read_timeout(bytes));
  if (period < corvane::gena::kMinRenewalPeriod || period > corvane::gena::kMaxRenewalPeriod) __builtin_trap();
  return 0;
}
