/*
 * Derives a renderer's shown name, id and address set from its fields, and keeps a list of
 * renderers behind one mutex. A replacement list is sorted and thinned out before the lock is
 * taken, then swapped in whole, so a reader sees either the old content or the new. Readers copy
 * what they return while holding the same lock.
 */
#include "upnp/renderer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace corvane {

std::string Renderer::display_name() const {
  if (group_member_names.empty()) return friendly_name;
  const std::string& lead = zone_name ? *zone_name : friendly_name;
  if (group_member_names.size() == 1) return fmt::format("{} + {}", lead, group_member_names.front());
  return fmt::format("{} + {}", lead, group_member_names.size());
}

std::string Renderer::id() const { return udn ? *udn : ip.to_string(); }

std::vector<IpAddress> Renderer::all_ips() const {
  std::vector<IpAddress> out;
  out.push_back(ip);
  out.insert(out.end(), resolved_ips.begin(), resolved_ips.end());
  out.insert(out.end(), extra_ips.begin(), extra_ips.end());
  const auto less = [](const IpAddress& a, const IpAddress& b) {
    if (a.is_v4() != b.is_v4()) return a.is_v4();
    if (a.is_v4()) return a.to_v4().to_uint() < b.to_v4().to_uint();
    return a.to_v6().to_bytes() < b.to_v6().to_bytes();
  };
  std::sort(out.begin(), out.end(), less);
  // Only adjacent repeats are dropped, which is why the sort comes first; equality is taken from
  // the same ordering, so the two steps cannot disagree.
  out.erase(std::unique(out.begin(), out.end(), [&](const IpAddress& a, const IpAddress& b) {
              return !less(a, b) && !less(b, a);
            }),
            out.end());
  return out;
}

void RendererList::replace(std::vector<Renderer> renderers) {
  // Stability matters to the loop below: of two entries with the same name and control URL, the
  // one that came first in the input is kept.
  std::stable_sort(renderers.begin(), renderers.end(),
                   [](const Renderer& a, const Renderer& b) { return a.friendly_name < b.friendly_name; });
  std::vector<Renderer> kept;
  kept.reserve(renderers.size());
  for (auto& renderer : renderers) {
    if (!kept.empty() && kept.back().av_transport_control_url == renderer.av_transport_control_url) continue;
    kept.push_back(std::move(renderer));
  }
  // Declared outside the locked block so that the old renderers are destroyed after the mutex is
  // released.
  std::vector<Renderer> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(renderers_, std::move(kept));
  }
}

std::vector<Renderer> RendererList::snapshot() const {
  std::lock_guard lock(mutex_);
  return renderers_;
}

std::optional<Renderer> RendererList::find(std::string_view key) const {
  std::lock_guard lock(mutex_);
  for (const auto& renderer : renderers_) {
    if ((renderer.udn && *renderer.udn == key) || renderer.ip.to_string() == key) return renderer;
  }
  return std::nullopt;
}

std::optional<Renderer> RendererList::lookup(std::string_view query) const {
  const std::string lowered = ascii_lower(query);
  const auto contains = [&](std::string_view text) {
    return ascii_lower(text).find(lowered) != std::string::npos;
  };
  std::lock_guard lock(mutex_);
  // Separate loops make the kind of match outrank list order: an exact address further down beats
  // a name match at the top. An empty query is contained in every name, so it yields the first
  // renderer.
  for (const auto& renderer : renderers_) {
    if (renderer.ip.to_string() == query) return renderer;
  }
  for (const auto& renderer : renderers_) {
    if (contains(renderer.friendly_name)) return renderer;
  }
  for (const auto& renderer : renderers_) {
    if (renderer.zone_name && contains(*renderer.zone_name)) return renderer;
    if (std::ranges::any_of(renderer.group_member_names, contains)) return renderer;
  }
  return std::nullopt;
}

}  // namespace corvane
