// What `pactl` (Debian's, of pulseaudio-utils) shows of a PulseAudio server: a sink's
// description as `pactl list sinks` prints it, and how many modules are loaded.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "support/process.hpp"

namespace corvane::test {

// The environment names the server (PULSE_SERVER).
inline std::optional<std::string> sink_description(const std::map<std::string, std::string>& env,
                                                   const std::string& sink) {
  const auto listed = run("/usr/bin/pactl", {"list", "sinks"}, env, std::chrono::seconds(10));
  const auto at = listed.out.find("\tName: " + sink + "\n");
  if (at == std::string::npos) return std::nullopt;
  const auto line = listed.out.find("\tDescription: ", at);
  if (line == std::string::npos) return std::nullopt;
  const auto from = line + 14;
  return listed.out.substr(from, listed.out.find('\n', from) - from);
}

inline std::size_t module_count(const std::map<std::string, std::string>& env) {
  const auto listed = run("/usr/bin/pactl", {"list", "short", "modules"}, env, std::chrono::seconds(10));
  return static_cast<std::size_t>(std::ranges::count(listed.out, '\n'));
}

}  // namespace corvane::test
