// The property-list codec: round trips of every type, agreement with libplist (the test
// oracle) on what both write, every limit refused by one, and malformed files refused.
#include "airplay/ap2/bplist.hpp"

#include <plist/plist.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace corvane::ap2 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every type, nested, with more than 15 entries somewhere (extended lengths) and text that
// needs UTF-16 (a surrogate pair included).
PlistValue sample() {
  PlistArray many;
  for (int i = 0; i < 20; ++i) many.emplace_back(std::int64_t{i * 1000});
  return PlistValue(PlistDict{
      {"zeta", PlistValue("first key written")},
      {"alpha", PlistValue(true)},
      {"no", PlistValue(false)},
      {"small", PlistValue(std::int64_t{7})},
      {"u16", PlistValue(std::int64_t{65535})},
      {"u32", PlistValue(std::int64_t{4294967295})},
      {"big", PlistValue(std::int64_t{1} << 40)},
      {"max", PlistValue(std::uint64_t{0xFFFFFFFFFFFFFFFFull})},
      {"real", PlistValue(2.5)},
      {"date", PlistValue(PlistDate{86400.0})},
      {"data", PlistValue(PlistData{0, 1, 2, 0xff})},
      {"long data", PlistValue(PlistData(300, 0x42))},
      {"text", PlistValue("Küche 🎵")},
      {"uid", PlistValue(PlistUid{300})},
      {"many", PlistValue(std::move(many))},
      {"empty array", PlistValue(PlistArray{})},
      {"empty dict", PlistValue(PlistDict{})},
      {"nested", PlistValue(PlistArray{PlistValue(PlistDict{{"k", PlistValue(PlistArray{PlistValue("deep")})}})})},
  });
}

TEST(Bplist, RoundTripsEveryTypeAndKeepsKeyOrder) {
  const PlistValue value = sample();
  const Bytes bytes = write_binary_plist(value);
  auto back = read_binary_plist(bytes);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, value);
  EXPECT_EQ(back->get<PlistDict>()->front().first, "zeta");

  PlistValue negatives(PlistArray{PlistValue(std::int64_t{-1}), PlistValue(std::int64_t{INT64_MIN}),
                                  PlistValue(std::int64_t{-300}), PlistValue()});
  auto back_negatives = read_binary_plist(write_binary_plist(negatives));
  ASSERT_TRUE(back_negatives);
  EXPECT_EQ(*back_negatives, negatives);

  // More than 255 objects: two-byte references.
  PlistArray wide(400, PlistValue("x"));
  auto back_wide = read_binary_plist(write_binary_plist(PlistValue(wide)));
  ASSERT_TRUE(back_wide);
  EXPECT_EQ(*back_wide, PlistValue(wide));

  // A top-level scalar.
  EXPECT_EQ(*read_binary_plist(write_binary_plist(PlistValue("alone"))), PlistValue("alone"));
}

TEST(Bplist, DebugFormShowsStructure) {
  const PlistValue value(PlistDict{{"a", PlistValue(std::int64_t{-5})},
                                   {"b", PlistValue(PlistArray{PlistValue(true), PlistValue(PlistData{1, 2})})}});
  EXPECT_EQ(plist_debug_string(value), R"({"a": -5, "b": [true, <2 bytes 0102>]})");
}

// libplist's tree as our value, for comparison.
PlistValue from_libplist(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return PlistValue(b != 0);
    }
    case PLIST_UINT: {
      std::uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return PlistValue(u);
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return PlistValue(d);
    }
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      std::string out(s);
      free(s);
      return PlistValue(out);
    }
    case PLIST_DATA: {
      char* d = nullptr;
      std::uint64_t n = 0;
      plist_get_data_val(node, &d, &n);
      PlistData out(d, d + n);
      free(d);
      return PlistValue(out);
    }
    case PLIST_DATE: {
      std::int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return PlistValue(PlistDate{sec + usec / 1e6});
    }
    case PLIST_UID: {
      std::uint64_t u = 0;
      plist_get_uid_val(node, &u);
      return PlistValue(PlistUid{u});
    }
    case PLIST_ARRAY: {
      PlistArray out;
      for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) out.push_back(from_libplist(plist_array_get_item(node, i)));
      return PlistValue(out);
    }
    case PLIST_DICT: {
      PlistDict out;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (item == nullptr) break;
        out.emplace_back(key, from_libplist(item));
        free(key);
      }
      free(it);
      return PlistValue(out);
    }
    default:
      return PlistValue();
  }
}

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

PlistPtr libplist_read(const Bytes& bytes) {
  plist_t node = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &node);
  return PlistPtr(node);
}

// libplist's own binary form of what it read from `bytes`.
Bytes libplist_write(const Bytes& bytes) {
  auto node = libplist_read(bytes);
  if (!node) return {};
  char* out = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node.get(), &out, &length);
  const Bytes theirs(out, out + length);
  plist_to_bin_free(out);
  return theirs;
}

TEST(Bplist, AgreesWithLibplist) {
  // Without negative integers and null: libplist 2.2 reads a negative integer as a huge
  // unsigned one and has no null.
  const PlistValue value = sample();
  const Bytes ours = write_binary_plist(value);
  auto theirs_reading_ours = libplist_read(ours);
  ASSERT_NE(theirs_reading_ours, nullptr);
  EXPECT_EQ(from_libplist(theirs_reading_ours.get()), value);

  const Bytes theirs = libplist_write(ours);
  auto ours_reading_theirs = read_binary_plist(theirs);
  ASSERT_TRUE(ours_reading_theirs) << ours_reading_theirs.error().chain();
  EXPECT_EQ(*ours_reading_theirs, value);
}

// Where the writer changes its encoding: a length up to 14 sits in the marker, from 15 on
// an integer follows it (of 1, 2 or 4 bytes), for text, UTF-16 text (counted in units),
// data, arrays and dicts alike; references take 2 bytes from 256 objects on. libplist reads
// every case to the same value and, where it picks the same sizes, writes the same bytes
// (not for dicts: it numbers their keys and values in turn, where we write the keys first).
TEST(Bplist, WriterSizeBoundaries) {
  auto text = [](std::size_t n) { return PlistValue(std::string(n, 'a')); };
  auto ints = [](std::size_t n) {
    PlistArray a;
    for (std::size_t i = 0; i < n; ++i) a.emplace_back(std::int64_t(i));
    return PlistValue(std::move(a));
  };
  auto dict = [](std::size_t n) {
    PlistDict d;
    for (std::size_t i = 0; i < n; ++i) d.emplace_back(fmt::format("k{}", i), PlistValue(std::int64_t(i)));
    return PlistValue(std::move(d));
  };
  std::string utf16_15;
  for (int i = 0; i < 15; ++i) utf16_15 += "\xC3\xA9";  // é, one unit each
  struct Case {
    const char* what;
    PlistValue value;
    Bytes head;  // the top object's first bytes
    std::uint8_t ref_size;
    bool same_bytes_as_libplist;
  };
  const Case cases[] = {
      {"text of 14", text(14), {0x5E}, 1, true},
      {"text of 15", text(15), {0x5F, 0x10, 0x0F}, 1, true},
      {"text of 16", text(16), {0x5F, 0x10, 0x10}, 1, true},
      {"text of 255", text(255), {0x5F, 0x10, 0xFF}, 1, false},
      {"text of 256", text(256), {0x5F, 0x11, 0x01, 0x00}, 1, false},
      {"text of 65536", text(65536), {0x5F, 0x12, 0x00, 0x01, 0x00, 0x00}, 1, false},
      {"UTF-16 text of 14 units", PlistValue(utf16_15.substr(2)), {0x6E}, 1, true},
      {"UTF-16 text of 15 units", PlistValue(utf16_15), {0x6F, 0x10, 0x0F}, 1, true},
      {"data of 14", PlistValue(PlistData(14, 1)), {0x4E}, 1, true},
      {"data of 15", PlistValue(PlistData(15, 1)), {0x4F, 0x10, 0x0F}, 1, true},
      {"array of 14", ints(14), {0xAE}, 1, true},
      {"array of 15", ints(15), {0xAF, 0x10, 0x0F}, 1, true},
      {"dict of 14", dict(14), {0xDE}, 1, false},
      {"dict of 15", dict(15), {0xDF, 0x10, 0x0F}, 1, false},
      {"255 objects", ints(254), {0xAF, 0x10, 0xFE}, 1, true},
      {"256 objects", ints(255), {0xAF, 0x10, 0xFF}, 2, true},
      {"257 objects", ints(256), {0xAF, 0x11, 0x01, 0x00}, 2, true},
  };
  for (const Case& c : cases) {
    const Bytes ours = write_binary_plist(c.value);
    ASSERT_GE(ours.size(), 8 + c.head.size() + 32) << c.what;
    EXPECT_EQ(Bytes(ours.begin() + 8, ours.begin() + 8 + static_cast<std::ptrdiff_t>(c.head.size())), c.head) << c.what;
    EXPECT_EQ(ours[ours.size() - 25], c.ref_size) << c.what;
    auto back = read_binary_plist(ours);
    ASSERT_TRUE(back) << c.what << ": " << back.error().chain();
    EXPECT_EQ(*back, c.value) << c.what;
    auto theirs = libplist_read(ours);
    ASSERT_NE(theirs, nullptr) << c.what;
    EXPECT_EQ(from_libplist(theirs.get()), c.value) << c.what;
    if (c.same_bytes_as_libplist) {
      EXPECT_EQ(libplist_write(ours), ours) << c.what;
    }
  }
}

TEST(Bplist, ReadsTheXmlForm) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict><key>b</key><integer>-3"
      "</integer><key>a</key><array><string>x &amp; y</string><true/><real>1.5</real><data>AAEC\n/w==</data>"
      "<date>2001-01-02T00:00:00Z</date></array></dict></plist>";
  auto value = read_xml_plist(Bytes(xml.begin(), xml.end()));
  ASSERT_TRUE(value) << value.error().chain();
  EXPECT_EQ(*value,
            PlistValue(PlistDict{
                {"b", PlistValue(std::int64_t{-3})},
                {"a", PlistValue(PlistArray{PlistValue("x & y"), PlistValue(true), PlistValue(1.5),
                                            PlistValue(PlistData{0, 1, 2, 0xff}), PlistValue(PlistDate{86400})})}}));
  EXPECT_FALSE(read_xml_plist(Bytes{'<', 'p'}));
}

// A file of hand-made objects: `objects` in order, references of `ref_size` bytes and
// offsets of `offset_size` bytes (more than one for objects past byte 255).
Bytes file_of(const std::vector<Bytes>& objects, std::uint64_t top = 0, std::uint8_t ref_size = 1,
              std::uint8_t offset_size = 1) {
  Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  auto put_be = [&out](std::uint64_t value, std::size_t size) {
    for (std::size_t i = size; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  std::vector<std::uint64_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(out.size());
    out.insert(out.end(), o.begin(), o.end());
  }
  const std::size_t table = out.size();
  for (const auto offset : offsets) put_be(offset, offset_size);
  out.insert(out.end(), 6, 0);
  out.push_back(offset_size);
  out.push_back(ref_size);
  put_be(objects.size(), 8);
  put_be(top, 8);
  put_be(table, 8);
  return out;
}

// An array that references object 1, `object`, `times` times.
Bytes shared_object_file(const Bytes& object, std::size_t times) {
  Bytes array{0xAF, 0x11, static_cast<std::uint8_t>(times >> 8), static_cast<std::uint8_t>(times)};
  array.insert(array.end(), times, 1);
  return file_of({array, object}, 0, 1, 4);
}

// A data object (marker 0x4), ASCII string (0x5) or UTF-16 string (0x6) of `units` units.
Bytes sized_object(std::uint8_t type, std::uint32_t units) {
  Bytes object{static_cast<std::uint8_t>(type << 4 | 0x0F), 0x12, static_cast<std::uint8_t>(units >> 24),
               static_cast<std::uint8_t>(units >> 16), static_cast<std::uint8_t>(units >> 8),
               static_cast<std::uint8_t>(units)};
  object.insert(object.end(), type == 0x6 ? 2 * units : units, 0x41);
  return object;
}

PlistValue nested_arrays(std::size_t depth) {
  PlistValue value(PlistArray{});
  for (std::size_t i = 1; i < depth; ++i) value = PlistValue(PlistArray{std::move(value)});
  return value;
}

TEST(Bplist, LimitsRefusedByOne) {
  // Depth: 32 nested containers pass, 33 do not.
  EXPECT_TRUE(read_binary_plist(write_binary_plist(nested_arrays(32))));
  auto deep = read_binary_plist(write_binary_plist(nested_arrays(33)));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().chain(), "property list nested deeper than 32 levels");

  std::string open, close;
  for (int i = 0; i < 32; ++i) open += "<array>", close += "</array>";
  const std::string xml32 = "<plist>" + open + close + "</plist>";
  const std::string xml33 = "<plist><array>" + open + close + "</array></plist>";
  EXPECT_TRUE(read_xml_plist(Bytes(xml32.begin(), xml32.end())));
  EXPECT_FALSE(read_xml_plist(Bytes(xml33.begin(), xml33.end())));

  // Objects: an array and 65535 entries make 65536 objects; one more is refused.
  EXPECT_TRUE(read_binary_plist(write_binary_plist(PlistValue(PlistArray(65535, PlistValue(true))))));
  auto many = read_binary_plist(write_binary_plist(PlistValue(PlistArray(65536, PlistValue(true)))));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().chain(), "property list has 65537 objects (limit 65536)");

  // Size: exactly 1 MiB passes, one byte more does not. Overhead of one data object:
  // magic 8, marker 1 + length integer 5, offset table 4 (offset 8 fits in 1 byte), trailer 32.
  const std::size_t overhead = 8 + 1 + 5 + 1 + 32;
  const Bytes exact = write_binary_plist(PlistValue(PlistData(1024 * 1024 - overhead, 7)));
  ASSERT_EQ(exact.size(), 1024u * 1024u);
  EXPECT_TRUE(read_binary_plist(exact));
  const Bytes over = write_binary_plist(PlistValue(PlistData(1024 * 1024 - overhead + 1, 7)));
  auto too_big = read_binary_plist(over);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().chain(), "property list too large (1048577 bytes, limit 1048576)");

  // Bytes of strings and data, counted at every reference: 500 bytes referenced twice fill
  // a budget of 1000, three times pass it, whether data, text or UTF-16 text (by its bytes).
  PlistLimits budget;
  budget.max_value_bytes = 1000;
  for (const auto& [type, units] : {std::pair{0x4, 500u}, std::pair{0x5, 500u}, std::pair{0x6, 250u}}) {
    const Bytes object = sized_object(static_cast<std::uint8_t>(type), units);
    EXPECT_TRUE(read_binary_plist(shared_object_file(object, 2), budget)) << "type " << type;
    auto expanded = read_binary_plist(shared_object_file(object, 3), budget);
    ASSERT_FALSE(expanded) << "type " << type;
    EXPECT_EQ(expanded.error().chain(), "property list expands to more than 1000 bytes of strings and data");
  }
}

TEST(Bplist, RefusesMalformedFiles) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes bad_offset = file_of({{0x09}});
  bad_offset[bad_offset.size() - 33] = 200;  // the one offset points past the objects
  Bytes bad_table = file_of({{0x09}});
  bad_table.back() = 250;
  Bytes zero_ref_size = file_of({{0x09}});
  zero_ref_size[zero_ref_size.size() - 25] = 0;
  // An array that repeats one shared array of 2 entries, 20 levels deep: 2^20 values from
  // 21 objects.
  std::vector<Bytes> bomb;
  for (int i = 0; i < 20; ++i) bomb.push_back({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
  bomb.push_back({0x09});
  const Case cases[] = {
      {"empty", {}},
      {"magic only", Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0'}},
      {"wrong magic", [] { auto b = file_of({{0x09}}); b[7] = '1'; return b; }()},
      {"top out of range", file_of({{0x09}}, 1)},
      {"offset out of range", bad_offset},
      {"table out of range", bad_table},
      {"reference size 0", zero_ref_size},
      {"reference out of range", file_of({{0xA1, 5}})},
      {"array runs past its end", file_of({{0xAF, 0x10, 0x40, 0}})},
      {"string runs past its end", file_of({{0x5F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})},
      {"length no integer", file_of({{0x4F, 0x22, 0, 0, 0, 0}})},
      {"data cut", file_of({{0x45, 1, 2}})},
      {"integer cut", file_of({{0x13, 1, 2, 3}})},
      {"integer above 64 bits", file_of({{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}})},
      {"unknown marker", file_of({{0x95}})},
      {"key not a string", file_of({{0xD1, 1, 1}, {0x10, 1}})},
      {"self reference", file_of({{0xA1, 0}})},
      {"shared-reference bomb", file_of(bomb)},
      // 900 KB of data referenced 2000 times would read as 1.8 GB.
      {"shared data bomb", shared_object_file(sized_object(0x4, 900'000), 2000)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read_binary_plist(c.bytes)) << c.what;
  }
  // The same hand-made form reads where it is sound.
  EXPECT_EQ(*read_binary_plist(file_of({{0xA2, 1, 2}, {0x09}, {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}})),
            PlistValue(PlistArray{PlistValue(true), PlistValue(std::int64_t{-2})}));
  EXPECT_EQ(*read_binary_plist(file_of({{0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFB}})),
            PlistValue(std::int64_t{-5}));
  EXPECT_EQ(*read_binary_plist(file_of({{0x62, 0xD8, 0x3C, 0xDF, 0xB5}})), PlistValue("🎵"));
  EXPECT_EQ(*read_binary_plist(file_of({{0x61, 0xD8, 0x3C}})), PlistValue("\xEF\xBF\xBD"));
}

}  // namespace
}  // namespace corvane::ap2
