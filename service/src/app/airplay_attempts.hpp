// How the controller reaches an AirPlay receiver: the attempts of a selection, in order,
// from what the receiver announced under its id and, when that is only its AirPlay 1
// side, under a second id at the same address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "airplay/discovery.hpp"

namespace corvane {

enum class AirplayAttemptKind { AirPlay2, Raop };

// "AirPlay 2" or "AirPlay/RAOP".
std::string_view attempt_kind_name(AirplayAttemptKind kind);

struct AirplayAttempt {
  AirplayAttemptKind kind;
  airplay::AirplayDevice device;
  friend bool operator==(const AirplayAttempt&, const AirplayAttempt&) = default;
};

// The attempts for device `d`, given every device discovered (`all`). AirPlay 2 runs on d
// itself when it can, else on the first device at d's address that can; AirPlay/RAOP on d
// when it supports it. The order: AirPlay 2 first for "AudioAccessory" models, for
// receivers without usable RAOP and where only AirPlay 2 will do; AirPlay/RAOP first
// otherwise.
std::vector<AirplayAttempt> airplay_attempts(const airplay::AirplayDevice& d,
                                             const std::vector<airplay::AirplayDevice>& all);

// The debug line of a selection: "AirPlay select {name}: transport=... et=[..]".
std::string airplay_select_debug_line(const airplay::AirplayDevice& d);

// The failure text when no attempt applies.
std::string no_airplay_path_message(const airplay::AirplayDevice& d);

}  // namespace corvane
