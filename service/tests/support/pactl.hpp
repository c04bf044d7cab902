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

// Every sink's description by sink name; the environment names the server (PULSE_SERVER).
inline std::map<std::string, std::string> sink_descriptions(const std::map<std::string, std::string>& env) {
  const auto listed = run("/usr/bin/pactl", {"list", "sinks"}, env, std::chrono::seconds(10));
  std::map<std::string, std::string> out;
  for (std::size_t at = 0; (at = listed.out.find("\tName: ", at)) != std::string::npos;) {
    const auto name_end = listed.out.find('\n', at);
    const std::string name = listed.out.substr(at + 7, name_end - at - 7);
    const auto line = listed.out.find("\tDescription: ", name_end);
    if (line == std::string::npos) break;
    const auto from = line + 14;
    out[name] = listed.out.substr(from, listed.out.find('\n', from) - from);
    at = from;
  }
  return out;
}

inline std::optional<std::string> sink_description(const std::map<std::string, std::string>& env,
                                                   const std::string& sink) {
  const auto all = sink_descriptions(env);
  const auto it = all.find(sink);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

inline std::size_t module_count(const std::map<std::string, std::string>& env) {
  const auto listed = run("/usr/bin/pactl", {"list", "short", "modules"}, env, std::chrono::seconds(10));
  return static_cast<std::size_t>(std::ranges::count(listed.out, '\n'));
}

}  // namespace corvane::test
