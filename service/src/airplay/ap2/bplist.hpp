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

namespace corvane::plist {

struct Value;
using Array = std::vector<Value>;
// Key order as written or read; a key may not repeat on the writer's side by convention.
using Dict = std::vector<std::pair<std::string, Value>>;
using Data = std::vector<std::uint8_t>;
struct Null {
  friend bool operator==(Null, Null) = default;
};
struct Uid {
  std::uint64_t value = 0;
  friend bool operator==(Uid, Uid) = default;
};
// Seconds since 2001-01-01 00:00:00 UTC.
struct Date {
  double seconds = 0;
  friend bool operator==(Date, Date) = default;
};
// An integer above INT64_MAX; every other integer is a std::int64_t.
struct BigUnsigned {
  std::uint64_t value = 0;
  friend bool operator==(BigUnsigned, BigUnsigned) = default;
};

struct Value {
  using Variant = std::variant<Null, bool, std::int64_t, BigUnsigned, double, Date, Data, std::string, Uid, Array, Dict>;
  Variant v;

  Value() = default;
  Value(bool b) : v(b) {}
  Value(int i) : v(std::int64_t{i}) {}
  Value(std::int64_t i) : v(i) {}
  Value(std::uint64_t u);  // a BigUnsigned only above INT64_MAX
  Value(double d) : v(d) {}
  Value(Date d) : v(d) {}
  Value(Data d) : v(std::move(d)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Uid u) : v(u) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Dict d) : v(std::move(d)) {}

  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
  // The value under `key` of a dictionary; null when this is no dictionary or lacks it.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;
};

struct ReadLimits {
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
Result<Value> read_binary(std::span<const std::uint8_t> bytes, const ReadLimits& limits = {});
std::vector<std::uint8_t> write_binary(const Value& value);

// The XML form (<plist><dict>...</dict></plist>), under the same limits.
Result<Value> read_xml(std::span<const std::uint8_t> bytes, const ReadLimits& limits = {});

// A readable form: {"key": 1, "list": [true, "a", <2 bytes 0102>], ...}.
std::string debug_string(const Value& value);

}  // namespace corvane::plist
