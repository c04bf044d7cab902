/*
 * Converts between binary property lists and PlistValue trees, and renders such trees as text for
 * debugging. Reading starts from the trailer at the end, then follows references from the top
 * object through the offset table, recursing into containers under limits on size, object count,
 * depth and expanded bytes. Writing counts the objects first to fix the reference width, appends
 * each parent before its children, fills in the parent's references afterwards, and closes with
 * the offset table and trailer. Reader and Writer carry the state of a single pass, so each call
 * makes a new one.
 */
#include "airplay/ap2/bplist.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "base/text.hpp"

namespace corvane::ap2 {

PlistValue::PlistValue(std::uint64_t u) {
  // Anything that fits is stored as a signed integer, so code looking for an int64 finds 5 whether
  // or not it began as unsigned. Only values from 2^63 up become PlistBigUnsigned.
  if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    v = PlistBigUnsigned{u};
  } else {
    v = static_cast<std::int64_t>(u);
  }
}

// Searches in stored order, so the first of several equal keys wins. A value that is no dict gives
// null just like a missing key. The pointer refers into this value and is good only while the dict
// stays unchanged.
const PlistValue* PlistValue::find(std::string_view key) const {
  const auto* dict = get<PlistDict>();
  if (dict == nullptr) return nullptr;
  for (const auto& [k, value] : *dict) {
    if (k == key) return &value;
  }
  return nullptr;
}

namespace {

// Its length, 8, is also the lowest offset at which an object or the offset table may start.
constexpr std::string_view kMagic = "bplist00";
constexpr std::size_t kTrailerBytes = 32;

// Expects a code point that is no surrogate; callers replace those first. Example: 0x20AC takes
// the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16 big-endian code units as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16be_to_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t unit = static_cast<std::uint32_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units) {
      const std::uint32_t low = static_cast<std::uint32_t>(bytes[2 * i + 2] << 8 | bytes[2 * i + 3]);
      if (low >= 0xDC00 && low < 0xE000) {
        // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // extra increment then skips the low half.
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // Reached by a high surrogate without a low one after it and by a low one on its own. Only
    // this unit is replaced; the next is decoded separately.
    if (unit >= 0xD800 && unit < 0xE000) unit = 0xFFFD;
    append_utf8(out, unit);
  }
  return out;
}

// Decodes one property list. It keeps a view of the bytes and a reference to the limits, so both
// must outlive it, and its counters are not reset, so read() is meant to run once per instance.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> bytes, const PlistLimits& limits) : bytes_(bytes), limits_(limits) {}

  Result<PlistValue> read() {
    if (bytes_.size() > limits_.max_bytes) {
      return fail("property list too large ({} bytes, limit {})", bytes_.size(), limits_.max_bytes);
    }
    // The smallest input let through is 8 + 32 = 40 bytes, which makes cutting off the trailer
    // below valid.
    if (!is_binary_plist(bytes_) || bytes_.size() < kMagic.size() + kTrailerBytes) {
      return fail("not a binary property list");
    }
    const auto trailer = bytes_.last(kTrailerBytes);
    // Trailer layout: bytes 0 to 5 are ignored, 6 and 7 hold the two widths, then come three
    // eight-byte big-endian numbers: object count, top object and table offset.
    offset_size_ = trailer[6];
    ref_size_ = trailer[7];
    const std::uint64_t count = load_be(trailer.subspan(8, 8));
    const std::uint64_t top = load_be(trailer.subspan(16, 8));
    const std::uint64_t table = load_be(trailer.subspan(24, 8));
    if (!valid_int_size(offset_size_) || !valid_int_size(ref_size_)) {
      return fail("bad property list trailer (offset size {}, reference size {})", offset_size_, ref_size_);
    }
    if (count == 0 || count > limits_.max_objects) {
      return fail("property list has {} objects (limit {})", count, limits_.max_objects);
    }
    if (top >= count) return fail("property list top object {} out of range", top);
    objects_end_ = bytes_.size() - kTrailerBytes;
    // Dividing the space instead of multiplying the count avoids overflow, and the earlier tests
    // keep the subtraction from wrapping. Example: with 8 bytes between table and trailer and
    // 2-byte offsets, at most 4 objects are accepted.
    if (table < kMagic.size() || table > objects_end_ || (objects_end_ - table) / offset_size_ < count) {
      return fail("property list offset table out of range");
    }
    count_ = count;
    table_ = table;
    // Until here the limit was the start of the trailer, needed to check the table. From now on it
    // is the start of the table, so no object can reach into it.
    objects_end_ = table;
    return object(top, 0);
  }

 private:
  // Refusing 0 also keeps the divisions by these widths defined.
  static bool valid_int_size(std::size_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

  Result<std::size_t> offset_of(std::uint64_t ref) {
    if (ref >= count_) return fail("property list reference {} out of range", ref);
    // read() has checked that the table holds count_ entries, so a reference below count_ stays
    // inside it.
    const std::uint64_t offset = load_be(bytes_.subspan(table_ + ref * offset_size_, offset_size_));
    if (offset < kMagic.size() || offset >= objects_end_) {
      return fail("property list object offset {} out of range", offset);
    }
    return static_cast<std::size_t>(offset);
  }

  // `n` bytes at `at`, within the object area.
  Result<std::span<const std::uint8_t>> take(std::size_t at, std::uint64_t n) {
    // Comparing with the space left, rather than adding at + n, keeps a huge n from the input from
    // wrapping around.
    if (at > objects_end_ || n > objects_end_ - at) return fail("property list object at {} runs past its end", at);
    return bytes_.subspan(at, static_cast<std::size_t>(n));
  }

  // The element count of the object whose marker is at `at`; `at` moves past it.
  Result<std::uint64_t> length(std::size_t& at) {
    // Counts up to 14 sit in the low four bits; 15 says that an integer object with the count
    // follows. Example: 5F 10 14 is a string of 20 characters, and `at` ends up 3 bytes further
    // on.
    const std::uint8_t low = bytes_[at] & 0x0F;
    ++at;
    if (low != 0x0F) return low;
    auto marker = take(at, 1);
    if (!marker) return std::unexpected(std::move(marker.error()));
    // The count must be an integer of 1, 2, 4 or 8 bytes; the 16-byte form is refused, so the
    // result fits in 64 bits.
    if (((*marker)[0] & 0xF0) != 0x10 || ((*marker)[0] & 0x0F) > 3) {
      return fail("property list length at {} is no integer", at);
    }
    const std::size_t size = std::size_t{1} << ((*marker)[0] & 0x0F);
    auto value = take(at + 1, size);
    if (!value) return std::unexpected(std::move(value.error()));
    at += 1 + size;
    return load_be(*value);
  }

  Result<std::vector<std::uint64_t>> refs(std::size_t at, std::uint64_t n) {
    // Checked before the vector is allocated, so a false count cannot ask for more entries than
    // the file has room for. The minimum keeps the subtraction from wrapping.
    if (n > (objects_end_ - std::min(at, objects_end_)) / ref_size_) {
      return fail("property list container at {} runs past its end", at);
    }
    std::vector<std::uint64_t> out(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = load_be(bytes_.subspan(at + i * ref_size_, ref_size_));
    return out;
  }

  // Counts the bytes of one string or data value against the budget.
  Result<void> charge(std::uint64_t n) {
    // value_bytes_ never exceeds the limit, so the subtraction cannot wrap. The budget is needed
    // because one stored string may be referenced many times and is copied each time.
    if (n > limits_.max_value_bytes - value_bytes_) {
      return fail("property list expands to more than {} bytes of strings and data", limits_.max_value_bytes);
    }
    value_bytes_ += static_cast<std::size_t>(n);
    return {};
  }

  // Decodes the object a reference names, with everything below it. Nothing is cached: an object
  // referenced twice is decoded and counted twice. A container that refers back to itself is
  // stopped by the depth or object limit.
  Result<PlistValue> object(std::uint64_t ref, std::size_t depth) {
    if (++produced_ > limits_.max_objects) {
      return fail("property list expands to more than {} values", limits_.max_objects);
    }
    auto start = offset_of(ref);
    if (!start) return std::unexpected(std::move(start.error()));
    std::size_t at = *start;
    const std::uint8_t marker = bytes_[at];
    const std::uint8_t low = marker & 0x0F;
    switch (marker >> 4) {
      case 0x0:
        // The fill byte 0x0F is read as null too.
        if (marker == 0x00 || marker == 0x0F) return PlistValue();
        if (marker == 0x08) return PlistValue(false);
        if (marker == 0x09) return PlistValue(true);
        break;
      case 0x1: {
        if (low > 4) break;
        const std::size_t size = std::size_t{1} << low;
        auto bytes = take(at + 1, size);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        // Widths of 1, 2 and 4 bytes are unsigned, so a single FF is 255. Eight bytes are signed,
        // so eight FF give -1.
        if (size < 8) return PlistValue(static_cast<std::int64_t>(load_be(*bytes)));
        if (size == 8) return PlistValue(static_cast<std::int64_t>(load_be(*bytes)));
        // 16 bytes: a 128-bit two's-complement number; writers use it for unsigned 64-bit
        // values above INT64_MAX.
        const std::uint64_t high = load_be(bytes->first(8));
        const std::uint64_t low_bits = load_be(bytes->subspan(8, 8));
        if (high == 0) return PlistValue(low_bits);
        // With the upper half all ones, the number fits an int64 only if the lower half's top bit
        // is set as well. A lower half ending in FE with all other bits set gives -2.
        if (high == ~std::uint64_t{0} && (low_bits >> 63) == 1) return PlistValue(static_cast<std::int64_t>(low_bits));
        return fail("property list integer at {} does not fit in 64 bits", at);
      }
      case 0x2: {
        if (low != 2 && low != 3) break;
        auto bytes = take(at + 1, std::size_t{1} << low);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        if (low == 2)
          return PlistValue(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(load_be(*bytes)))));
        return PlistValue(std::bit_cast<double>(load_be(*bytes)));
      }
      case 0x3: {
        if (marker != 0x33) break;
        auto bytes = take(at + 1, 8);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return PlistValue(PlistDate{std::bit_cast<double>(load_be(*bytes))});
      }
      case 0x4:
      case 0x5:
      case 0x6:
      case 0x7: {
        auto n = length(at);
        if (!n) return std::unexpected(std::move(n.error()));
        // The stored count is in characters for the single-byte forms and in 16-bit units for
        // UTF-16, so 3 units take 6 bytes.
        const std::uint64_t unit = (marker >> 4) == 0x6 ? 2 : 1;
        if (*n > std::numeric_limits<std::uint64_t>::max() / unit) return fail("property list object at {} too long", at);
        auto bytes = take(at, *n * unit);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        // Charged before the value is copied out, so an over-budget value is refused without being
        // built.
        if (auto charged = charge(bytes->size()); !charged) return std::unexpected(std::move(charged.error()));
        if ((marker >> 4) == 0x4) return PlistValue(PlistData(bytes->begin(), bytes->end()));
        if ((marker >> 4) == 0x6) return PlistValue(utf16be_to_utf8(*bytes));
        return PlistValue(utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
      }
      case 0x8: {
        // Here the low bits hold the byte count minus one, not a power of two as for integers:
        // 0x80 has 1 byte, 0x81 has 2.
        if (low > 7) break;
        auto bytes = take(at + 1, std::size_t{low} + 1);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return PlistValue(PlistUid{load_be(*bytes)});
      }
      case 0xA:
      case 0xB:
      case 0xC:
      case 0xD: {
        // Sets (0xB ordered, 0xC) are read as arrays.
        if (depth + 1 > limits_.max_depth) {
          return fail("property list nested deeper than {} levels", limits_.max_depth);
        }
        auto n = length(at);
        if (!n) return std::unexpected(std::move(n.error()));
        const bool dict = (marker >> 4) == 0xD;
        if (dict && *n > std::numeric_limits<std::uint64_t>::max() / 2) return fail("property list dict at {} too long", at);
        auto all = refs(at, dict ? *n * 2 : *n);
        if (!all) return std::unexpected(std::move(all.error()));
        if (!dict) {
          PlistArray array;
          array.reserve(all->size());
          for (const auto child : *all) {
            auto value = object(child, depth + 1);
            if (!value) return value;
            array.push_back(std::move(*value));
          }
          return PlistValue(std::move(array));
        }
        PlistDict out;
        const std::size_t pairs = all->size() / 2;
        out.reserve(pairs);
        // All key references come first, then all value references. Two pairs are stored as k0 k1
        // v0 v1, so value i is at pairs + i.
        for (std::size_t i = 0; i < pairs; ++i) {
          auto key = object((*all)[i], depth + 1);
          if (!key) return key;
          // Keys go through object() like other values, so they count against the limits. Repeated
          // keys are kept in file order.
          auto* text = std::get_if<std::string>(&key->v);
          if (text == nullptr) return fail("property list dict at {} has a key that is no string", *start);
          auto value = object((*all)[pairs + i], depth + 1);
          if (!value) return value;
          out.emplace_back(std::move(*text), std::move(*value));
        }
        return PlistValue(std::move(out));
      }
      default:
        break;
    }
    // Markers that a case above gave up on with break end here, along with the types that have no
    // case.
    return fail("property list object at {} has unknown marker 0x{:02x}", at, marker);
  }

  std::span<const std::uint8_t> bytes_;
  const PlistLimits& limits_;
  std::size_t offset_size_ = 0;
  std::size_t ref_size_ = 0;
  std::uint64_t count_ = 0;
  std::size_t table_ = 0;
  // Exclusive end of the region that take() and offset_of() accept.
  std::size_t objects_end_ = 0;
  // Counts decoded values rather than distinct objects, which bounds the growth caused by shared
  // references.
  std::size_t produced_ = 0;
  std::size_t value_bytes_ = 0;
};

// Decodes UTF-8 into code points; invalid bytes become U+FFFD.
std::vector<std::uint32_t> code_points(std::string_view text) {
  // Repairing the text first means that every lead byte has its continuation bytes, so the loop
  // below can index past `i` without checking the end.
  const std::string valid = utf8_lossy(text);
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The mask strips the length bits of the lead byte, then each further byte adds 6 bits: E2 82
    // AC gives 2, then 0x82, then 0x20AC.
    std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Encodes one tree. Equal values are not shared: each value and each dict key becomes an object of
// its own. An instance serves for one write, since its buffer is moved out at the end and its
// offsets are kept.
class Writer {
 public:
  std::vector<std::uint8_t> write(const PlistValue& top) {
    // Containers reserve room for references before their children have indexes, so the width must
    // be known from the total beforehand.
    const std::size_t total = count(top);
    ref_size_ = total < 256 ? 1 : total < 65536 ? 2 : 4;
    out_.assign(kMagic.begin(), kMagic.end());
    add(top);
    const std::uint64_t table = out_.size();
    const std::uint64_t largest = offsets_.empty() ? 0 : *std::max_element(offsets_.begin(), offsets_.end());
    // The offset width can only be chosen now that all objects are placed. A largest offset of 255
    // needs 1 byte, 300 needs 2.
    const std::size_t offset_size = largest < 256 ? 1 : largest < 65536 ? 2 : largest < (1ull << 32) ? 4 : 8;
    for (const auto offset : offsets_) put_be(offset, offset_size);
    // Six zero bytes, two widths and three eight-byte numbers make up the 32 bytes of the trailer.
    out_.insert(out_.end(), 6, 0);
    out_.push_back(static_cast<std::uint8_t>(offset_size));
    out_.push_back(static_cast<std::uint8_t>(ref_size_));
    put_be(offsets_.size(), 8);
    // The top object was added first, so its index is 0.
    put_be(0, 8);
    put_be(table, 8);
    return std::move(out_);
  }

 private:
  // Must count exactly the objects that add() creates, or the reference width may be too small.
  // Example: a dict with one key whose value is an array of two numbers gives 1 + 1 + 3 = 5.
  static std::size_t count(const PlistValue& value) {
    if (const auto* array = value.get<PlistArray>()) {
      std::size_t n = 1;
      for (const auto& item : *array) n += count(item);
      return n;
    }
    if (const auto* dict = value.get<PlistDict>()) {
      std::size_t n = 1;
      for (const auto& [key, item] : *dict) n += 1 + count(item);
      return n;
    }
    return 1;
  }

  void put_be(std::uint64_t value, std::size_t size) { append_be(out_, value, size); }
  // A string of 14 characters starts with 5E; one of 20 starts with 5F 10 14, the form that
  // Reader::length takes apart.
  void marker_with_length(std::uint8_t type, std::uint64_t n) {
    if (n < 15) {
      out_.push_back(static_cast<std::uint8_t>(type << 4 | n));
      return;
    }
    out_.push_back(static_cast<std::uint8_t>(type << 4 | 0x0F));
    integer(n);
  }
  // Picks the shortest width that holds n. Values above INT64_MAX must not come here, because the
  // eight-byte form is read back as signed.
  void integer(std::uint64_t n) {
    if (n < 256) {
      out_.push_back(0x10);
      put_be(n, 1);
    } else if (n < 65536) {
      out_.push_back(0x11);
      put_be(n, 2);
    } else if (n < (1ull << 32)) {
      out_.push_back(0x12);
      put_be(n, 4);
    } else {
      out_.push_back(0x13);
      put_be(n, 8);
    }
  }
  void string(const std::string& text) {
    // An empty string passes as ASCII and is written as the single byte 0x50.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      marker_with_length(0x5, text.size());
      out_.insert(out_.end(), text.begin(), text.end());
      return;
    }
    std::vector<std::uint16_t> units;
    for (const auto cp : code_points(text)) {
      if (cp >= 0x10000) {
        // The reverse of the reader's pairing: 0x1F600 less 0x10000 is 0xF600, whose upper bits
        // give D83D and whose lower ten give DE00.
        units.push_back(static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
        units.push_back(static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      } else {
        units.push_back(static_cast<std::uint16_t>(cp));
      }
    }
    // The length is in 16-bit units, so a surrogate pair counts as two.
    marker_with_length(0x6, units.size());
    for (const auto unit : units) put_be(unit, 2);
  }

  // Writes the value and its children; returns its object index.
  std::uint64_t add(const PlistValue& value) {
    // Index and offset are recorded before any byte is written, so entry i of offsets_ points at
    // the marker of object i and a parent's index is lower than its children's.
    const std::uint64_t index = offsets_.size();
    offsets_.push_back(out_.size());
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, PlistNull>) {
            out_.push_back(0x00);
          } else if constexpr (std::is_same_v<T, bool>) {
            out_.push_back(v ? 0x09 : 0x08);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            // Negative numbers take the eight-byte form whatever their size, because the shorter
            // ones are unsigned.
            if (v < 0) {
              out_.push_back(0x13);
              put_be(static_cast<std::uint64_t>(v), 8);
            } else {
              integer(static_cast<std::uint64_t>(v));
            }
          } else if constexpr (std::is_same_v<T, PlistBigUnsigned>) {
            // Sixteen bytes with a zero upper half; in eight bytes the value would be read back as
            // negative.
            out_.push_back(0x14);
            put_be(0, 8);
            put_be(v.value, 8);
          } else if constexpr (std::is_same_v<T, double>) {
            out_.push_back(0x23);
            put_be(std::bit_cast<std::uint64_t>(v), 8);
          } else if constexpr (std::is_same_v<T, PlistDate>) {
            out_.push_back(0x33);
            put_be(std::bit_cast<std::uint64_t>(v.seconds), 8);
          } else if constexpr (std::is_same_v<T, PlistData>) {
            marker_with_length(0x4, v.size());
            out_.insert(out_.end(), v.begin(), v.end());
          } else if constexpr (std::is_same_v<T, std::string>) {
            string(v);
          } else if constexpr (std::is_same_v<T, PlistUid>) {
            // The marker holds the size minus one: 300 needs two bytes and becomes 81 01 2C.
            const std::size_t size = v.value < 256 ? 1 : v.value < 65536 ? 2 : v.value < (1ull << 32) ? 4 : 8;
            out_.push_back(static_cast<std::uint8_t>(0x80 | (size - 1)));
            put_be(v.value, size);
          } else if constexpr (std::is_same_v<T, PlistArray>) {
            container(0xA, v.size(), [&](std::vector<std::uint64_t>& children) {
              for (const auto& item : v) children.push_back(add(item));
            });
          } else {
            container(0xD, v.size(), [&](std::vector<std::uint64_t>& children) {
              // Two passes, since all keys must be listed before the first value; the reader
              // relies on that order.
              for (const auto& [key, item] : v) children.push_back(add(PlistValue(key)));
              for (const auto& [key, item] : v) children.push_back(add(item));
            });
          }
        },
        value.v);
    return index;
  }

  // The container's marker and a placeholder for its references, filled in once the
  // children (written after it) have their indexes.
  template <class Children>
  void container(std::uint8_t type, std::size_t n, Children children) {
    marker_with_length(type, n);
    // Kept as an index, not a pointer, because writing the children grows out_ and may move its
    // storage.
    const std::size_t refs_at = out_.size();
    const std::size_t ref_count = type == 0xD ? 2 * n : n;
    out_.insert(out_.end(), ref_count * ref_size_, 0);
    std::vector<std::uint64_t> indexes;
    indexes.reserve(ref_count);
    children(indexes);
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      for (std::size_t b = 0; b < ref_size_; ++b) {
        // Big-endian, highest byte first: index 300 in two bytes becomes 01 2C.
        out_[refs_at + i * ref_size_ + b] = static_cast<std::uint8_t>(indexes[i] >> (8 * (ref_size_ - 1 - b)));
      }
    }
  }

  std::vector<std::uint8_t> out_;
  std::vector<std::uint64_t> offsets_;
  // Set by write() before the first add(); changing it midway would spoil the references already
  // reserved.
  std::size_t ref_size_ = 1;
};

// Appends to the given string and recurses into arrays and dicts, keeping the stored order of the
// entries.
void debug_into(std::string& out, const PlistValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, PlistNull>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          fmt::format_to(std::back_inserter(out), "{}", v);
        } else if constexpr (std::is_same_v<T, PlistBigUnsigned>) {
          fmt::format_to(std::back_inserter(out), "{}", v.value);
        } else if constexpr (std::is_same_v<T, double>) {
          fmt::format_to(std::back_inserter(out), "{}", v);
        } else if constexpr (std::is_same_v<T, PlistDate>) {
          fmt::format_to(std::back_inserter(out), "date({})", v.seconds);
        } else if constexpr (std::is_same_v<T, PlistData>) {
          fmt::format_to(std::back_inserter(out), "<{} bytes ", v.size());
          // Shows at most the first 32 bytes, while the count printed before them is the full
          // size. The ellipsis marks a cut value.
          out += hex_text(std::span(v).first(std::min<std::size_t>(v.size(), 32)));
          out += v.size() > 32 ? "…>" : ">";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += debug_quote(v);
        } else if constexpr (std::is_same_v<T, PlistUid>) {
          fmt::format_to(std::back_inserter(out), "uid({})", v.value);
        } else if constexpr (std::is_same_v<T, PlistArray>) {
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ", ";
            debug_into(out, v[i]);
          }
          out += ']';
        } else {
          out += '{';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ", ";
            out += debug_quote(v[i].first);
            out += ": ";
            debug_into(out, v[i].second);
          }
          out += '}';
        }
      },
      value.v);
}

}  // namespace

// Looks only at the first 8 bytes, so a true result does not mean that the list can be decoded;
// the trailer is checked by read_binary_plist.
bool is_binary_plist(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), bytes.begin());
}

Result<PlistValue> read_binary_plist(std::span<const std::uint8_t> bytes, const PlistLimits& limits) {
  return Reader(bytes, limits).read();
}

std::vector<std::uint8_t> write_binary_plist(const PlistValue& value) { return Writer().write(value); }

std::string plist_debug_string(const PlistValue& value) {
  std::string out;
  debug_into(out, value);
  return out;
}

}  // namespace corvane::ap2
