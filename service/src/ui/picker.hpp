// The console speaker picker: waits for the first renderers, lists them, and chooses the
// first speaker from a query, from a numbered prompt on the console, or the first renderer
// found. Names come from the network: every text printed has their control characters
// escaped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "airplay/discovery.hpp"
#include "app/app.hpp"
#include "base/error.hpp"
#include "upnp/renderer.hpp"

namespace corvane::picker {

// Snapshots of the list every 200 ms until it is not empty or `limit` has passed.
std::vector<Renderer> wait_for_speakers(const RendererList& list, std::chrono::milliseconds limit);

// Writes the numbered list (or "(no speakers discovered yet)") to standard output and
// returns the number of renderers.
std::size_t print_speakers(const std::vector<Renderer>& renderers);
// The same text, for writing elsewhere.
std::string format_speakers(const std::vector<Renderer>& renderers);
// The listing of renderers followed by other speaker rows (the AirPlay receivers), numbered
// on after the renderers; "(no speakers discovered yet)" only when both are empty.
std::string format_speakers(const std::vector<Renderer>& renderers, const std::vector<SpeakerEntry>& others);

// The display names, in list order.
std::vector<std::string> speaker_names(const std::vector<Renderer>& renderers);

// After waiting up to 5 s for speakers: with a query, the renderer it looks up (or the
// error "no speaker matched {query}; discovered: [{names}]"); without one and with
// `interactive` while standard input and output are both terminals, the prompt's choice;
// otherwise the first renderer (a warning names it when there are several), or nothing
// when none was found. A prompt gives up with nothing once `cancel` is set.
Result<std::optional<Renderer>> choose(const RendererList& list, const std::optional<std::string>& query,
                                       bool interactive, const std::atomic<bool>* cancel = nullptr);

// The numbered prompt on the console: lists the renderers, asks, and repeats on "r" or an
// invalid answer. Nothing when the user skips or standard input ends; an error when it
// cannot be read or is not UTF-8.
Result<std::optional<Renderer>> interactive(const RendererList& list, const std::atomic<bool>* cancel = nullptr);

// The same loop over any input descriptor and output stream; `round` gives the renderers
// of each round (the console waits up to 5 s for them).
Result<std::optional<Renderer>> prompt(int in_fd, std::FILE* out, const std::function<std::vector<Renderer>()>& round,
                                       const std::atomic<bool>* cancel = nullptr);

// The AirPlay receiver a query names, as `RendererList::lookup` matches renderers: an exact
// address first, then a name that contains the query (ignoring ASCII case). Waits up to
// `limit` for such a receiver to be resolved.
std::optional<airplay::AirplayDevice> wait_for_airplay(const airplay::AirplayDiscovery& discovery,
                                                       std::string_view query, std::chrono::milliseconds limit);

}  // namespace corvane::picker
