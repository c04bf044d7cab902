/*
 * Chooses the connection paths to try for a receiver, in order, and words that choice for logs and
 * errors. airplay_attempts first settles which device, if any, can serve AirPlay 2, then appends
 * the usable paths. Its two lambdas add nothing when their path is unavailable, so the list may
 * come back empty.
 */
#include "app/airplay_attempts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace corvane {
namespace {

using airplay::AirplayDevice;

template <class T>
std::string optional_text(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string list_text(const std::vector<std::uint8_t>& list) { return fmt::format("[{}]", fmt::join(list, ", ")); }

bool audio_accessory(const AirplayDevice& d) {
  return d.model && d.model->size() >= 14 && d.model->starts_with("AudioAccessory");
}

}  // namespace

std::string_view attempt_kind_name(AirplayAttemptKind kind) {
  return kind == AirplayAttemptKind::AirPlay2 ? "AirPlay 2" : "AirPlay/RAOP";
}

std::vector<AirplayAttempt> airplay_attempts(const AirplayDevice& d, const std::vector<AirplayDevice>& all) {
  std::optional<AirplayDevice> v;
  if (d.supports_ap2()) {
    v = d;
  } else {
    for (const AirplayDevice& other : all) {
      if (other.address == d.address && other.supports_ap2()) {
        v = other;
        break;
      }
    }
  }
  const bool raop_ok = d.raop_supported();
  std::vector<AirplayAttempt> attempts;
  const auto ap2 = [&] {
    if (v) attempts.push_back({AirplayAttemptKind::AirPlay2, *v});
  };
  const auto raop = [&] {
    if (raop_ok) attempts.push_back({AirplayAttemptKind::Raop, d});
  };
  if (audio_accessory(d)) {
    ap2();
    raop();
  } else if (d.supports_ap2() && !raop_ok) {
    ap2();
  } else if (!v) {
    // Nothing at this address does AirPlay 2, so RAOP on d is the one path left, and without it
    // the list stays empty.
    raop();
  } else if (!raop_ok || v->needs_airplay2()) {
    // If d lacks RAOP here, v came from another entry and raop() adds nothing. needs_airplay2 is
    // asked of v, since v is the device the AirPlay 2 attempt would use.
    ap2();
    raop();
  } else {
    // Both paths work here: RAOP on d comes first, and AirPlay 2, possibly on another entry, is
    // the fallback.
    raop();
    ap2();
  }
  return attempts;
}

std::string airplay_select_debug_line(const AirplayDevice& d) {
  const auto protocol = d.protocol();
  return fmt::format("AirPlay select {}: transport={} supports_ap2={} features={} airplay_port={} raop_port={} et={}",
                     d.name, protocol ? fmt::format("Some({})", airplay::to_string(*protocol)) : std::string("None"),
                     d.supports_ap2(), optional_text(d.features), optional_text(d.airplay_port), d.raop_port,
                     list_text(d.et));
}

std::string no_airplay_path_message(const AirplayDevice& d) {
  return fmt::format(
      "{} doesn't advertise an AirPlay path we can use (codecs={}, et={}, features={}). If it's an Apple TV, make "
      "sure AirPlay is turned on in its settings.",
      d.name, list_text(d.cn), list_text(d.et), optional_text(d.features));
}

}  // namespace corvane
