// The text side of GENA: the XML helpers, reading headers and durations of an answer, the
// renewal period, and reading the body of an event notification.
#include <algorithm>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/text.hpp"
#include "upnp/gena.hpp"
#include "upnp/xml_walk.hpp"

namespace corvane::gena {
namespace {


// An element without a channel attribute counts as Master, so a renderer that names no channel is
// still heard; a single speaker's channel such as LF is left out.
bool is_master_channel(const pugi::xml_node& element) {
  const pugi::xml_attribute channel = element.attribute("channel");
  return !channel || ascii_iequals(channel.value(), "Master");
}

// Takes the event text after unescaping and parses it as a document of its own; text that is not
// XML gives none. Each accepted element overwrites what an earlier one set, so the last one
// visited wins.
std::optional<NotifyUpdate> parse_last_change(const std::string& event) {
  pugi::xml_document document;
  if (!document.load_buffer(event.data(), event.size(), pugi::parse_default, pugi::encoding_utf8)) return std::nullopt;
  NotifyUpdate update;
  xml::walk_elements(document, [&](const pugi::xml_node& element) {
    const std::string_view name = xml::local_name(element);
    if ((name != "Volume" && name != "Mute") || !is_master_channel(element)) return true;
    const pugi::xml_attribute val = element.attribute("val");
    if (!val) return true;
    if (name == "Volume") {
      // A Volume that is no unsigned 32-bit number leaves the previous reading in place, whereas a
      // Mute with any text other than 1 or true is read as unmuted.
      if (auto level = parse_plus_decimal<std::uint32_t>(val.value())) update.volume = level;
    } else {
      update.mute = std::string_view(val.value()) == "1" || ascii_iequals(val.value(), "true");
    }
    return true;
  });
  if (!update.volume && !update.mute) return std::nullopt;
  return update;
}

std::optional<NotifyUpdate> parse_group_properties(std::string_view body) {
  NotifyUpdate update;
  if (auto volume = extract_tag(body, "GroupVolume")) {
    const std::string text = utf8_lossy(*volume);
    update.volume = parse_plus_decimal<std::uint32_t>(trim_unicode(text));
  }
  if (auto mute = extract_tag(body, "GroupMute")) {
    const std::string text = utf8_lossy(*mute);
    // The value is a view into text, so text has to stay a named local until the comparisons are
    // done.
    const std::string_view value = trim_unicode(text);
    update.mute = value == "1" || ascii_iequals(value, "true");
  }
  if (!update.volume && !update.mute) return std::nullopt;
  return update;
}

}  // namespace

std::optional<std::string> extract_tag(std::string_view text, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t from = start + open.size();
  // The search for the end starts behind the opening tag, so an earlier stray closing tag is
  // ignored; an element with nothing inside gives an empty string, not none.
  const std::size_t end = text.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(from, end - from));
}

std::string xml_unescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '&') {
      bool replaced = false;
      for (const auto& [entity, character] : kEntities) {
        if (text.substr(i).starts_with(entity)) {
          out += character;
          // Stepping over the whole entity keeps its result from being scanned again, so one call
          // removes one level of escaping: &amp;lt; becomes &lt; and goes no further.
          i += entity.size();
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    out += text[i++];
  }
  return out;
}

std::optional<std::string> header_value(std::string_view response, std::string_view name) {
  std::string prefix = ascii_lower(name);
  prefix += ':';
  while (!response.empty()) {
    const std::size_t eol = response.find('\n');
    std::string_view line = response.substr(0, eol);
    response = eol == std::string_view::npos ? std::string_view() : response.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < prefix.size() || ascii_lower(line.substr(0, prefix.size())) != prefix) continue;
    std::string_view value = line.substr(prefix.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> read_timeout(std::string_view value) {
  if (!value.starts_with("Second-")) return std::nullopt;
  return parse_plus_decimal<std::uint64_t>(value.substr(7));
}

std::chrono::seconds renewal_period(std::optional<std::uint64_t> timeout_secs) {
  if (!timeout_secs) return kMinRenewalPeriod;
  // Three quarters without forming 3 × t, which could pass 2^64.
  const std::uint64_t quarters = *timeout_secs / 4 * 3 + *timeout_secs % 4 * 3 / 4;
  // A grant of 303 s gives 75 times 3 = 225, plus 9 / 4 = 2 for the remainder, so 227 s; a grant
  // of 7200 s gives 5400 and is cut to 1350.
  const auto lowest = static_cast<std::uint64_t>(kMinRenewalPeriod.count());
  const auto highest = static_cast<std::uint64_t>(kMaxRenewalPeriod.count());
  // Clamping comes before the cast, so even the largest 64-bit grant fits the signed type.
  return std::chrono::seconds(static_cast<std::int64_t>(std::clamp(quarters, lowest, highest)));
}

// --- Notifications ---------------------------------------------------------------------

std::optional<NotifyUpdate> parse_notify(std::string_view body) {
  // A body with a LastChange element is judged by it alone: when that event yields nothing, the
  // group properties are not tried. The event sits in the body as escaped XML, hence the
  // unescaping before it is parsed.
  if (auto last_change = extract_tag(body, "LastChange")) return parse_last_change(xml_unescape(*last_change));
  return parse_group_properties(body);
}

}  // namespace corvane::gena
