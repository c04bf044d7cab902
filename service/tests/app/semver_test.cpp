// Semantic versions: the strict parse (every malformed form refused with the part named)
// and the order, pre-release and build identifiers included.
#include "app/semver.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Parses a version that the tests take to be valid. An ASSERT cannot be used in a function that
// returns a value, so a failed parse is reported by EXPECT and a default SemVer is returned to let
// the test continue.
SemVer v(std::string_view text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed) << text << ": " << parsed.error().chain();
  return parsed ? *parsed : SemVer{};
}

TEST(SemVer, OrdersEveryStepStrictly) {
  // Each is below the next; the pre-release run is the one semver.org lists.
  const char* ascending[] = {
      "0.1.8",         "0.1.9",         "0.2.0-beta.1", "0.2.0",         "0.9.0",         "0.10.0",
      "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",    "1.0.0",         "1.0.0+1",      "1.0.0+2",       "1.0.0+10",      "1.0.0+a",
      "1.0.0+a.1",     "1.0.1",         "18446744073709551615.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    // Each entry is compared with all later ones, 210 pairs for the 21 versions, so an order that
    // holds between neighbours but is not transitive would be caught.
    for (std::size_t j = i + 1; j < std::size(ascending); ++j) {
      EXPECT_LT(v(ascending[i]), v(ascending[j])) << ascending[i] << " < " << ascending[j];
      EXPECT_GT(v(ascending[j]), v(ascending[i])) << ascending[j] << " > " << ascending[i];
    }
    EXPECT_EQ(v(ascending[i]), v(ascending[i]));
  }
}

TEST(SemVer, ParsesTheWholeFormAndWritesItBack) {
  // The first hyphen after the patch number starts the pre-release part, and later ones belong to
  // an identifier, as in "-x". "0a" may begin with a zero because it is not purely numeric, and
  // "007" is allowed because build identifiers have no leading-zero rule. They are kept as text,
  // so the zeros survive writing back.
  const SemVer full = v("1.22.333-rc.0a.-x+build.007.Z");
  EXPECT_EQ(full.major, 1u);
  EXPECT_EQ(full.minor, 22u);
  EXPECT_EQ(full.patch, 333u);
  EXPECT_EQ(full.pre, (std::vector<std::string>{"rc", "0a", "-x"}));
  EXPECT_EQ(full.build, (std::vector<std::string>{"build", "007", "Z"}));
  EXPECT_EQ(full.to_string(), "1.22.333-rc.0a.-x+build.007.Z");
  EXPECT_EQ(v("0.0.0").to_string(), "0.0.0");
}

TEST(SemVer, RefusesMalformedVersionsNamingThePart) {
  // A missing dot is blamed on the number before it, so "1" fails in the major version.
  // 18446744073709551616 is 2^64, one more than the field can hold. The two bytes of the accented
  // letter are reported as one character, and a line break is shown as an escape to keep the
  // message on one line.
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty string, expected a semantic version"},
      {"1", "unexpected end of input while parsing major version number"},
      {"1.2", "unexpected end of input while parsing minor version number"},
      {"1.2.", "unexpected end of input while parsing patch version number"},
      {"x.2.3", "unexpected character \"x\" while parsing major version number"},
      {"1.2.3.4", "unexpected character \".\" after patch version number"},
      {"1.2.3 ", "unexpected character \" \" after patch version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.02.3", "invalid leading zero in minor version number"},
      {"18446744073709551616.0.0", "value of major version number exceeds 18446744073709551615"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-a+", "empty identifier segment in build metadata"},
      {"1.2.3+a_b", "unexpected character \"_\" after build metadata"},
      {"1.2.3-\xc3\xa9", "unexpected character \"\xc3\xa9\" while parsing pre-release identifier"},
      {"1.2.3\n", "unexpected character \"\\n\" after patch version number"},
  };
  for (const auto& [text, message] : cases) {
    const auto parsed = parse_semver(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().chain(), message) << text;
  }
}

TEST(SemVer, TagsDropEveryLeadingV) {
  EXPECT_EQ(parse_tag_version("v0.2.0")->to_string(), "0.2.0");
  EXPECT_EQ(parse_tag_version("vVv0.2.0-beta.1")->to_string(), "0.2.0-beta.1");
  EXPECT_EQ(parse_tag_version("0.2.0")->to_string(), "0.2.0");
  // Dropping the prefix leaves nothing, so the error is the one for empty text. "release-0.2.0"
  // does not begin with v, so nothing is dropped and the parse fails at its first letter.
  EXPECT_EQ(parse_tag_version("vvv").error().chain(), "empty string, expected a semantic version");
  EXPECT_FALSE(parse_tag_version("release-0.2.0"));
}

}  // namespace
}  // namespace corvane
