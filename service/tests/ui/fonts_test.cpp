// The window's fonts: every code point of every text in the window's sources has a glyph,
// and a missing font file gives the warning with the toolkit's font behind.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "ui/fonts.hpp"
#include "ui/support/headless_frames.hpp"

namespace corvane::gui {
namespace {

namespace fs = std::filesystem;

// Appends the code point of the UTF-8 sequence at `text[i]` and moves past it.
char32_t decode(const std::string& text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
  ++i;
  while (extra-- > 0 && i < text.size()) cp = (cp << 6) | (byte(i++) & 0x3F);
  return cp;
}

// The code points of the string literals in a C++ source (\u escapes and UTF-8 alike).
std::set<char32_t> literal_code_points(const std::string& source) {
  std::set<char32_t> points;
  bool in_string = false;
  for (std::size_t i = 0; i < source.size();) {
    const char c = source[i];
    if (!in_string) {
      if (c == '/' && i + 1 < source.size() && source[i + 1] == '/') {
        i = source.find('\n', i);  // comments are not texts
        if (i == std::string::npos) break;
        continue;
      }
      if (c == '\'' && i + 2 < source.size()) {
        i += source[i + 1] == '\\' ? 4 : 3;  // a character literal
        continue;
      }
      in_string = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
    } else if (c == '\\' && i + 1 < source.size() && source[i + 1] == 'u') {
      points.insert(static_cast<char32_t>(std::stoul(source.substr(i + 2, 4), nullptr, 16)));
      i += 6;
    } else if (c == '\\') {
      i += 2;
    } else {
      const char32_t cp = decode(source, i);
      if (cp >= 0x20) points.insert(cp);
    }
  }
  return points;
}

TEST(Fonts, EveryCodePointOfTheWindowsTextsHasAGlyph) {
  test::HeadlessFrames imgui;
  std::set<char32_t> points;
  for (const auto& entry : fs::directory_iterator(CORVANE_UI_SOURCE_DIR)) {
    if (entry.path().extension() != ".cpp" || entry.path().filename() == "picker.cpp") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const auto found = literal_code_points(text.str());
    points.insert(found.begin(), found.end());
  }
  // The texts the window draws hold these symbols among others.
  for (char32_t symbol : {U'\u23F5', U'\u23F8', U'\u23F9', U'\u24D8', U'\u26A0', U'\u27F3', U'\u2026', U'\u00B7'}) {
    EXPECT_TRUE(points.count(symbol)) << std::hex << static_cast<unsigned>(symbol);
  }
  for (const char32_t cp : points) {
    EXPECT_NE(font(kBodySize)->FindGlyphNoFallback(static_cast<ImWchar>(cp)), nullptr)
        << "U+" << std::hex << static_cast<unsigned>(cp);
  }
  // The state glyphs at their own size.
  for (char32_t glyph : {U'?', U'\u23F5', U'\u23F8', U'\u23F9', U'\u27F3'}) {
    EXPECT_NE(font(34)->FindGlyphNoFallback(static_cast<ImWchar>(glyph)), nullptr);
  }
  EXPECT_NE(monospace_font()->FindGlyphNoFallback(u'\u2026'), nullptr);
}

TEST(Fonts, AMissingFileIsAWarningAndTheToolkitsFontStays) {
  corvane::test::TempHome empty;
  ::setenv("CORVANE_FONT_DIR", empty.root().c_str(), 1);
  corvane::test::LogCapture log;
  {
    test::HeadlessFrames imgui;
    EXPECT_NE(font(kBodySize)->FindGlyphNoFallback(u'A'), nullptr);
  }
  ::unsetenv("CORVANE_FONT_DIR");
  const std::string text = log.text();
  for (const char* file : {"dejavu/DejaVuSans.ttf", "dejavu/DejaVuSans-Bold.ttf", "dejavu/DejaVuSansMono.ttf",
                           "ancient-scripts/Symbola_hint.ttf"}) {
    EXPECT_NE(text.find("font " + (empty.root() / file).string() + " not loaded (No such file or directory); using fallback"),
              std::string::npos)
        << text;
  }
}

}  // namespace
}  // namespace corvane::gui
