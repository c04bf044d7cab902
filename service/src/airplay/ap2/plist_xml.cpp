// The XML form of property lists, read with pugixml (which expands no entities beyond the
// predefined ones and numeric references).
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include <pugixml.hpp>

#include "airplay/ap2/bplist.hpp"
#include "base/base64.hpp"

namespace corvane::ap2 {
namespace {

// Seconds from 1970-01-01 to 2001-01-01, the epoch of property-list dates.
constexpr double kEpoch2001 = 978307200.0;

// Turns one element and everything beneath it into a PlistValue by recursion. The count of values
// runs across the whole document, so a reader serves a single one; it refers to the caller's
// limits and must not outlive them.
class XmlReader {
 public:
  explicit XmlReader(const PlistLimits& limits) : limits_(limits) {}

  Result<PlistValue> value(const pugi::xml_node& node, std::size_t depth) {
    // Charged before the value is built, containers included but dict keys not. With max_objects
    // at 3, an array of three strings fails on its third string, the fourth value.
    if (++produced_ > limits_.max_objects) {
      return fail("property list expands to more than {} values", limits_.max_objects);
    }
    const std::string_view name = node.name();
    // An element without text, such as <string/>, gives an empty view here, not a null one.
    const std::string_view text = node.child_value();
    if (name == "dict" || name == "array") {
      // `depth` is the number of containers around this one. With max_depth at 2, a dict at depth
      // 0 and an array inside it at depth 1 pass, while a further array at depth 2 fails because 3
      // > 2. This also bounds the recursion.
      if (depth + 1 > limits_.max_depth) return fail("property list nested deeper than {} levels", limits_.max_depth);
      if (name == "array") {
        PlistArray array;
        for (const auto& child : node.children()) {
          if (child.type() != pugi::node_element) continue;
          auto item = value(child, depth + 1);
          if (!item) return item;
          array.push_back(std::move(*item));
        }
        return PlistValue(std::move(array));
      }
      PlistDict dict;
      // Holds the key still waiting for its value, so the elements must alternate between <key>
      // and a value.
      std::optional<std::string> key;
      for (const auto& child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        if (!key) {
          if (std::string_view(child.name()) != "key") return fail("XML property list dict entry without <key>");
          key = child.child_value();
          continue;
        }
        auto item = value(child, depth + 1);
        if (!item) return item;
        // Entries are appended in document order without a search for an equal key, so a repeated
        // key stays in the dictionary twice.
        dict.emplace_back(std::move(*key), std::move(*item));
        // The moved-from optional still counts as engaged; without the reset the next <key> would
        // be read as a value.
        key.reset();
      }
      if (key) return fail("XML property list key {} without a value", *key);
      return PlistValue(std::move(dict));
    }
    if (name == "string") return PlistValue(std::string(text));
    if (name == "true") return PlistValue(true);
    if (name == "false") return PlistValue(false);
    if (name == "integer") {
      std::int64_t signed_value = 0;
      // Signed is tried first and must consume the whole text, so "5x" and " 5" are refused.
      // 9223372036854775808 is one too large for it and falls through to the unsigned attempt,
      // which yields a PlistBigUnsigned.
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), signed_value);
      if (ec == std::errc() && end == text.data() + text.size()) return PlistValue(signed_value);
      std::uint64_t unsigned_value = 0;
      auto [uend, uec] = std::from_chars(text.data(), text.data() + text.size(), unsigned_value);
      if (uec == std::errc() && uend == text.data() + text.size()) return PlistValue(unsigned_value);
      return fail("XML property list integer {} unreadable", text);
    }
    if (name == "real") {
      const std::string copy(text);
      char* end = nullptr;
      errno = 0;
      const double d = std::strtod(copy.c_str(), &end);
      // strtod stops at the first character it cannot use, so "1.5x" is caught by the end not
      // being reached.
      if (copy.empty() || end != copy.c_str() + copy.size()) return fail("XML property list real {} unreadable", copy);
      return PlistValue(d);
    }
    if (name == "data") {
      std::string compact;
      // XML property lists commonly wrap and indent base64, so white space is dropped before
      // decoding.
      for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
      }
      auto bytes = base64_decode(compact);
      if (!bytes) return fail("XML property list data is no base64");
      return PlistValue(PlistData(std::move(*bytes)));
    }
    if (name == "date") {
      std::tm tm{};
      int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
      if (std::sscanf(std::string(text).c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &year, &month, &day, &hour, &minute,
                      &second) != 6) {
        return fail("XML property list date {} unreadable", text);
      }
      // std::tm counts years from 1900 and months from 0.
      tm.tm_year = year - 1900;
      tm.tm_mon = month - 1;
      tm.tm_mday = day;
      tm.tm_hour = hour;
      tm.tm_min = minute;
      tm.tm_sec = second;
      // timegm reads the fields as UTC, whatever the local time zone. 2001-01-02T00:00:00Z gives
      // 978393600 - 978307200 = 86400 seconds.
      return PlistValue(PlistDate{static_cast<double>(timegm(&tm)) - kEpoch2001});
    }
    return fail("XML property list element <{}> unknown", name);
  }

 private:
  const PlistLimits& limits_;
  std::size_t produced_ = 0;
};

}  // namespace

Result<PlistValue> read_xml_plist(std::span<const std::uint8_t> bytes, const PlistLimits& limits) {
  // Checked before parsing, so an oversized input never reaches the parser.
  if (bytes.size() > limits.max_bytes) {
    return fail("property list too large ({} bytes, limit {})", bytes.size(), limits.max_bytes);
  }
  pugi::xml_document document;
  const auto parsed = document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return fail("not an XML property list ({})", parsed.description());
  const auto root = document.child("plist");
  if (!root) return fail("not an XML property list (no <plist>)");
  const auto top = root.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; });
  if (!top) return fail("XML property list is empty");
  // Starting at depth 0 makes the outermost container count as level 1.
  return XmlReader(limits).value(top, 0);
}

}  // namespace corvane::ap2
