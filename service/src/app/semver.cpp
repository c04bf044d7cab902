/*
 * Parses version text and puts versions in order. Parsing works on one view of the remaining text:
 * each take_ helper checks the front of it and cuts off what it accepted, so the order of the
 * calls in parse_semver is the grammar itself. The first error ends the parse and is passed up as
 * it stands. Ordering goes from the three numbers to the pre-release and then the build
 * identifiers, and stops at the first difference.
 */
#include "app/semver.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/text.hpp"

namespace corvane {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// The empty check is needed because all_of is true for an empty range.
bool is_numeric(std::string_view id) { return !id.empty() && std::all_of(id.begin(), id.end(), is_digit); }

// The character at the start of `rest`, quoted, for an error message.
std::string quoted_char(std::string_view rest) { return debug_quote(utf8_lossy(utf8_prefix(rest, 1))); }

// Tells text that stopped too early from text with a wrong character, since an empty `rest` has no
// character to quote.
std::unexpected<Error> unexpected_at(std::string_view rest, std::string_view part) {
  if (rest.empty()) return fail("unexpected end of input while parsing {}", part);
  return fail("unexpected character {} while parsing {}", quoted_char(rest), part);
}

// One of the three numbers, taken from the front of `rest`.
Result<std::uint64_t> take_number(std::string_view& rest, std::string_view part) {
  const auto end = std::find_if_not(rest.begin(), rest.end(), is_digit);
  const std::string_view digits(rest.data(), static_cast<std::size_t>(end - rest.begin()));
  if (digits.empty()) return unexpected_at(rest, part);
  // A lone "0" passes, while "01" is refused.
  if (digits.size() > 1 && digits.front() == '0') return fail("invalid leading zero in {}", part);
  std::uint64_t value = 0;
  // With digits only in the range, the error left is overflow: 18446744073709551615 is accepted,
  // one more is refused.
  if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc()) {
    return fail("value of {} exceeds {}", part, UINT64_MAX);
  }
  // The view moves on only after success, so an error leaves `rest` at the number that caused it.
  rest.remove_prefix(digits.size());
  return value;
}

// `part` is the number before the dot: "1" alone fails with an unexpected end while parsing the
// major version number.
Result<void> take_dot(std::string_view& rest, std::string_view part) {
  if (!rest.starts_with('.')) return unexpected_at(rest, part);
  rest.remove_prefix(1);
  return {};
}

// Dot-separated identifiers up to `stop` ('\0': the end); numeric ones checked for leading
// zeros when `numeric_rule` says so (pre-release identifiers, not build metadata).
Result<std::vector<std::string>> take_identifiers(std::string_view& rest, char stop, std::string_view part,
                                                  bool numeric_rule) {
  std::vector<std::string> ids;
  while (true) {
    const auto end = std::find_if_not(rest.begin(), rest.end(), is_identifier_char);
    const std::string_view id(rest.data(), static_cast<std::size_t>(end - rest.begin()));
    if (id.empty()) {
      // Nothing between two separators: "1.2.3-", "1.2.3-a..b" and, with '+' as `stop`, "1.2.3-+b"
      // end here. Other characters are named by the error below.
      if (rest.empty() || rest.front() == '.' || (stop != '\0' && rest.front() == stop)) return fail("empty identifier segment in {}", part);
      return unexpected_at(rest, part);
    }
    if (numeric_rule && is_numeric(id) && id.size() > 1 && id.front() == '0') {
      return fail("invalid leading zero in {}", part);
    }
    ids.emplace_back(id);
    rest.remove_prefix(id.size());
    // Whatever follows the list stays in `rest` for the caller. After a dot the loop must find
    // another identifier, so a trailing dot is an error.
    if (!rest.starts_with('.')) return ids;
    rest.remove_prefix(1);
  }
}

// Numeric identifiers by value (no leading zeros in pre-release ones; build ones compare
// by length first, which is the value once leading zeros are set aside, then as text),
// below alphanumeric ones; alphanumeric ones in ASCII order.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool an = is_numeric(a), bn = is_numeric(b);
  if (an && bn) {
    // Comparing digits as text avoids a conversion that could overflow, as identifiers have no
    // length limit. "007" becomes "7" and "000" becomes empty, which sorts below every other
    // value.
    const auto strip = [](std::string_view s) {
      const auto first = s.find_first_not_of('0');
      return first == std::string_view::npos ? std::string_view{} : s.substr(first);
    };
    const std::string_view av = strip(a), bv = strip(b);
    // Without leading zeros the longer number is the greater: "10" is above "9", which plain text
    // order would reverse.
    if (auto c = av.size() <=> bv.size(); c != 0) return c;
    if (auto c = av.compare(bv) <=> 0; c != 0) return c;
    // Equal values: the spelling decides ("01" after "1"), so the order stays strict.
    if (auto c = a.size() <=> b.size(); c != 0) return c;
    return std::strong_ordering::equal;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // All shared positions are equal here, so "alpha" comes before "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release comes before its release.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Both lists are empty or both are filled at this point.
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  return compare_identifiers(a.build, b.build);
}

// For a parsed version this gives back the parsed text, because identifiers keep their spelling
// and the numbers had no leading zeros.
std::string SemVer::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += fmt::format("-{}", fmt::join(pre, "."));
  if (!build.empty()) out += fmt::format("+{}", fmt::join(build, "."));
  return out;
}

Result<SemVer> parse_semver(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semantic version");
  std::string_view rest = text;
  SemVer version;
  auto major = take_number(rest, "major version number");
  if (!major) return std::unexpected(major.error());
  if (auto dot = take_dot(rest, "major version number"); !dot) return std::unexpected(dot.error());
  auto minor = take_number(rest, "minor version number");
  if (!minor) return std::unexpected(minor.error());
  if (auto dot = take_dot(rest, "minor version number"); !dot) return std::unexpected(dot.error());
  auto patch = take_number(rest, "patch version number");
  if (!patch) return std::unexpected(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  if (rest.starts_with('-')) {
    rest.remove_prefix(1);
    auto pre = take_identifiers(rest, '+', "pre-release identifier", true);
    if (!pre) return std::unexpected(pre.error());
    version.pre = std::move(*pre);
  }
  // Build metadata is read after the pre-release part, so the hyphen in "1.2.3+b-1" belongs to a
  // build identifier and starts no pre-release.
  if (rest.starts_with('+')) {
    rest.remove_prefix(1);
    auto build = take_identifiers(rest, '\0', "build metadata", false);
    if (!build) return std::unexpected(build.error());
    version.build = std::move(*build);
  }
  if (!rest.empty()) {
    return fail("unexpected character {} after {}", quoted_char(rest),
                !version.build.empty() ? "build metadata"
                : !version.pre.empty() ? "pre-release identifier"
                                       : "patch version number");
  }
  return version;
}

// A tag made up of these letters alone becomes empty text, which parse_semver refuses.
Result<SemVer> parse_tag_version(std::string_view tag) {
  const auto first = tag.find_first_not_of("vV");
  return parse_semver(first == std::string_view::npos ? std::string_view{} : tag.substr(first));
}

}  // namespace corvane
