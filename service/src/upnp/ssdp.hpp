// SSDP discovery of UPnP media renderers and the fetch of their device descriptions.
//
// A search multicasts M-SEARCH from every usable local IPv4 address (or one given
// address), gathers the LOCATIONs answered within a fixed window, fetches each
// description and yields one `Renderer` per description. `spawn` repeats that for the
// life of the program on the thread `corvane-ssdp` and swaps each result into the shared
// `RendererList`.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/net.hpp"
#include "base/socket.hpp"
#include "upnp/renderer.hpp"

namespace corvane::ssdp {

// Time-outs of a description fetch: connect, and each read or write.
inline constexpr std::chrono::milliseconds kDescriptionTimeout{3000};
// The window in which one search collects answers.
inline constexpr std::chrono::milliseconds kSearchWindow{3000};

// Starts `corvane-ssdp`: a search right away, then one every `interval`. Never joined.
void spawn(std::shared_ptr<RendererList> list, std::chrono::seconds interval,
           std::optional<Ipv4Address> discovery_ip);

// One complete search: sockets on `discovery_ip`, or on every usable address (or on
// 0.0.0.0 when none opens), then the collection. Fails only when no socket opens.
Result<std::vector<Renderer>> discover(std::chrono::milliseconds timeout, std::optional<Ipv4Address> discovery_ip);

// The usable local IPv4 addresses: no loopback, link-local or 0.0.0.0; ascending; no
// repeats; empty when the interfaces cannot be listed.
std::vector<Ipv4Address> local_ipv4_addrs();

// A UDP socket on `ip` (0.0.0.0: any interface) that has sent both M-SEARCH datagrams.
Result<UniqueFd> search_socket(const Ipv4Address& ip);

// Reads answers on the sockets until `timeout` has passed, then fetches each accepted
// location once, in first-seen order, and folds Sonos groups into one renderer each.
// Closes the sockets. Never fails.
std::vector<Renderer> collect_responses(std::vector<UniqueFd> sockets, std::chrono::milliseconds timeout);

// The renderer that a description location describes.
Result<Renderer> fetch_description(std::string_view location);

// The body of an HTTP/1.0 GET of `url` (http only): the BOM dropped, chunked framing
// removed, read as UTF-8 with invalid bytes replaced.
Result<std::string> http_get(std::string_view url, std::chrono::milliseconds timeout);

}  // namespace corvane::ssdp
