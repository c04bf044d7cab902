#include "ui/picker.hpp"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace corvane::picker {
namespace {

const log::Target kLog{"corvane::picker"};

constexpr std::chrono::milliseconds kSpeakerWait{5000};
constexpr std::chrono::milliseconds kPollPeriod{200};

// Names come from the network: shown with control characters escaped and capped.
std::string shown_name(const Renderer& renderer) { return sanitize_for_log(renderer.display_name(), 120); }

}  // namespace

std::vector<Renderer> wait_for_speakers(const RendererList& list, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (list.snapshot().empty() && std::chrono::steady_clock::now() - start < limit) {
    std::this_thread::sleep_for(kPollPeriod);
  }
  return list.snapshot();
}

std::string format_speakers(const std::vector<Renderer>& renderers) { return format_speakers(renderers, {}); }

std::string format_speakers(const std::vector<Renderer>& renderers, const std::vector<SpeakerEntry>& others) {
  if (renderers.empty() && others.empty()) return "(no speakers discovered yet)\n";
  std::string out = "\nDiscovered speakers:\n";
  std::size_t number = 0;
  for (const Renderer& renderer : renderers) {
    out += fmt::format("  [{}]  {}  ({})\n", ++number, shown_name(renderer), renderer.ip.to_string());
  }
  for (const SpeakerEntry& row : others) out += fmt::format("  [{}]  {}  ({})\n", ++number, row.label, row.ip);
  out += "\n";
  return out;
}

std::size_t print_speakers(const std::vector<Renderer>& renderers) {
  const std::string text = format_speakers(renderers);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return renderers.size();
}

std::vector<std::string> speaker_names(const std::vector<Renderer>& renderers) {
  std::vector<std::string> names;
  for (const auto& renderer : renderers) names.push_back(renderer.display_name());
  return names;
}

Result<std::optional<Renderer>> choose(const RendererList& list, const std::optional<std::string>& query,
                                       bool /*interactive*/) {
  const std::vector<Renderer> renderers = wait_for_speakers(list, kSpeakerWait);
  if (query) {
    if (auto found = list.lookup(*query)) return found;
    std::string names;
    for (const auto& name : speaker_names(renderers)) {
      if (!names.empty()) names += ", ";
      names += debug_quote(sanitize_for_log(name, 120));
    }
    return fail("no speaker matched {}; discovered: [{}]", debug_quote(*query), names);
  }
  // The interactive console prompt is not built yet; the first renderer serves until then.
  if (renderers.empty()) return std::optional<Renderer>();
  if (renderers.size() > 1) {
    kLog.warn("multiple speakers discovered; defaulting to first ({}). Use --player <name> to pick.",
              shown_name(renderers.front()));
  }
  return std::optional<Renderer>(renderers.front());
}

std::optional<airplay::AirplayDevice> wait_for_airplay(const airplay::AirplayDiscovery& discovery,
                                                       std::string_view query, std::chrono::milliseconds limit) {
  const std::string lowered = ascii_lower(query);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const std::vector<airplay::AirplayDevice> devices = discovery.list();
    for (const auto& device : devices) {
      if (device.address.to_string() == query) return device;
    }
    for (const auto& device : devices) {
      if (ascii_lower(device.name).find(lowered) != std::string::npos) return device;
    }
    if (std::chrono::steady_clock::now() - start >= limit) return std::nullopt;
    std::this_thread::sleep_for(kPollPeriod);
  }
}

}  // namespace corvane::picker
