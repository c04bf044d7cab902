// Property lists as AirPlay 2 receivers speak them: a value type (dictionaries keep their
// insertion order, integers keep their sign), a bplist00 reader bounded in size, object
// count, bytes of strings and data, and depth with every offset and reference checked, a
// writer, a reader of the XML
// form (on pugixml) and a readable debug form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace corvane::ap2 {

struct PlistValue;
using PlistArray = std::vector<PlistValue>;
// Key order as written or read; a key may not repeat on the writer's side by convention.
using PlistDict = std::vector<std::pair<std::string, PlistValue>>;
using PlistData = std::vector<std::uint8_t>;
struct PlistNull {
  friend bool operator==(PlistNull, PlistNull) = default;
};
struct PlistUid {
  std::uint64_t value = 0;
  friend bool operator==(PlistUid, PlistUid) = default;
};
// Seconds since 2001-01-01 00:00:00 UTC.
struct PlistDate {
  double seconds = 0;
  friend bool operator==(PlistDate, PlistDate) = default;
};
// An integer above INT64_MAX; every other integer is a std::int64_t.
struct PlistBigUnsigned {
  std::uint64_t value = 0;
  friend bool operator==(PlistBigUnsigned, PlistBigUnsigned) = default;
};

struct PlistValue {
  using Variant = std::variant<PlistNull, bool, std::int64_t, PlistBigUnsigned, double, PlistDate, PlistData,
                               std::string, PlistUid, PlistArray, PlistDict>;
  Variant v;

  PlistValue() = default;
  PlistValue(bool b) : v(b) {}
  PlistValue(int i) : v(std::int64_t{i}) {}
  PlistValue(std::int64_t i) : v(i) {}
  PlistValue(std::uint64_t u);  // a PlistBigUnsigned only above INT64_MAX
  PlistValue(double d) : v(d) {}
  PlistValue(PlistDate d) : v(d) {}
  PlistValue(PlistData d) : v(std::move(d)) {}
  PlistValue(std::string s) : v(std::move(s)) {}
  PlistValue(const char* s) : v(std::string(s)) {}
  PlistValue(PlistUid u) : v(u) {}
  PlistValue(PlistArray a) : v(std::move(a)) {}
  PlistValue(PlistDict d) : v(std::move(d)) {}

  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
  // The value under `key` of a dictionary; null when this is no dictionary or lacks it.
  const PlistValue* find(std::string_view key) const;

  friend bool operator==(const PlistValue&, const PlistValue&) = default;
};

struct PlistLimits {
  std::size_t max_bytes = 1024 * 1024;
  // Objects in the file, and also values produced (shared references count each time,
  // so that a small file cannot expand into a huge tree).
  std::size_t max_objects = 65536;
  // Bytes of strings and data in the binary form, as they stand in the file, charged again
  // at each shared reference. A file without shared references (and any XML one) never
  // passes its own size, so this only stops a small file (one data object referenced
  // thousands of times) from expanding into gigabytes.
  std::size_t max_value_bytes = 1024 * 1024;
  // Containers nested inside one another, the outermost counting 1.
  std::size_t max_depth = 32;
};

bool is_binary_plist(std::span<const std::uint8_t> bytes);
Result<PlistValue> read_binary_plist(std::span<const std::uint8_t> bytes, const PlistLimits& limits = {});
std::vector<std::uint8_t> write_binary_plist(const PlistValue& value);

// The XML form (<plist><dict>...</dict></plist>), under the same limits.
Result<PlistValue> read_xml_plist(std::span<const std::uint8_t> bytes, const PlistLimits& limits = {});

// A readable form: {"key": 1, "list": [true, "a", <2 bytes 0102>], ...}.
std::string plist_debug_string(const PlistValue& value);

}  // namespace corvane::ap2
