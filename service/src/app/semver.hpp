// Semantic versions ("1.2.3-beta.1+build.5") and their order, for comparing a published
// release with the program's own version.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvane {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, empty for a release
  std::vector<std::string> build;  // build metadata identifiers

  // Major, minor, patch; then a version with pre-release identifiers below the same one
  // without; pre-release identifiers one by one (numeric ones by value and below
  // alphanumeric ones, alphanumeric ones in ASCII order, a shorter list first when it is
  // a prefix of the other); build metadata the same way, as the last tie-break, so no two
  // different versions compare equal.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }

  // "1.2.3", "-" and the pre-release identifiers, "+" and the build identifiers.
  std::string to_string() const;
};

// The whole text as a version: three numbers without leading zeros that fit in 64 bits,
// then optionally "-" and dot-separated pre-release identifiers (letters, digits and "-";
// numeric ones without leading zeros), then optionally "+" and build identifiers.
Result<SemVer> parse_semver(std::string_view text);

// A release tag as a version: every leading "v" and "V" dropped first.
Result<SemVer> parse_tag_version(std::string_view tag);

}  // namespace corvane
