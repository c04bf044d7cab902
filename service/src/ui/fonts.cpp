#include "ui/fonts.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/log.hpp"

namespace corvane::gui {
namespace {

const log::Target kLog{"corvane::gui"};

constexpr float kSizes[] = {11, 12, 14, 16, 20, 34};
constexpr float kMonospace = 13;

// The file names below the font folder.
constexpr char kRegular[] = "dejavu/DejaVuSans.ttf";
constexpr char kBold[] = "dejavu/DejaVuSans-Bold.ttf";
constexpr char kMono[] = "dejavu/DejaVuSansMono.ttf";
constexpr char kSymbols[] = "ancient-scripts/Symbola_hint.ttf";

constexpr ImWchar kRanges[] = {
    0x0020, 0x00FF,  // Basic Latin, Latin-1
    0x0100, 0x017F,  // Latin Extended-A
    0x2000, 0x206F,  // General Punctuation (… — ·)
    0x2190, 0x21FF,  // Arrows
    0x2200, 0x22FF,  // Mathematical Operators (−)
    0x2300, 0x23FF,  // Miscellaneous Technical (⏵ ⏸ ⏹)
    0x2460, 0x24FF,  // Enclosed Alphanumerics (ⓘ)
    0x25A0, 0x25FF,  // Geometric Shapes (▶)
    0x2600, 0x26FF,  // Miscellaneous Symbols (⚠)
    0x2700, 0x27BF,  // Dingbats (✓)
    0x27F0, 0x27FF,  // Supplemental Arrows-A (⟳)
    0x2B00, 0x2BFF,  // Miscellaneous Symbols and Arrows (⬆)
    0xFFFD, 0xFFFD,  // the replacement character, for names that are not valid text
    0,
};

// The large sizes draw only a few texts: the state glyphs at 34 points, the heading at 20.
constexpr ImWchar kGlyphRanges[] = {0x0020, 0x007F, 0x23F5, 0x23F9, 0x27F3, 0x27F3, 0};
constexpr ImWchar kHeadingRanges[] = {0x0020, 0x017F, 0x2000, 0x206F, 0xFFFD, 0xFFFD, 0};

const ImWchar* ranges_for(float size) {
  if (size >= 34) return kGlyphRanges;
  if (size >= 20) return kHeadingRanges;
  return kRanges;
}

// The bytes stay alive as long as the atlas may read them (the window's life).
struct FontData {
  std::optional<std::vector<std::uint8_t>> regular, bold, mono, symbols;
};
FontData g_data;
std::array<ImFont*, std::size(kSizes)> g_fonts{};
ImFont* g_mono = nullptr;

void add(ImFontAtlas& atlas, std::vector<std::uint8_t>& bytes, float size, bool merge) {
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;
  config.MergeMode = merge;
  config.OversampleH = 2;
  config.OversampleV = 1;
  config.PixelSnapH = true;
  atlas.AddFontFromMemoryTTF(bytes.data(), static_cast<int>(bytes.size()), size, &config, ranges_for(size));
}

// One size: the first font that is there as the base, the rest merged behind it in order,
// and the toolkit's font last.
ImFont* add_family(ImFontAtlas& atlas, float size, std::initializer_list<std::optional<std::vector<std::uint8_t>>*> files) {
  ImFont* base = nullptr;
  for (auto* file : files) {
    if (!*file) continue;
    add(atlas, **file, size, base != nullptr);
    if (base == nullptr) base = atlas.Fonts.back();
  }
  ImFontConfig fallback;
  fallback.SizePixels = size;
  fallback.MergeMode = base != nullptr;
  ImFont* toolkit = atlas.AddFontDefault(&fallback);
  return base != nullptr ? base : toolkit;
}

}  // namespace

std::filesystem::path font_dir() {
  if (const char* dir = std::getenv("CORVANE_FONT_DIR"); dir != nullptr && *dir != '\0') return dir;
  return "/usr/share/fonts/truetype";
}

std::optional<std::vector<std::uint8_t>> load_font_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno;
    kLog.warn("font {} not loaded ({}); using fallback", path.string(), std::strerror(error != 0 ? error : ENOENT));
    return std::nullopt;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  std::vector<std::uint8_t> bytes(size > 0 ? static_cast<std::size_t>(size) : 0);
  if (!bytes.empty()) in.read(reinterpret_cast<char*>(bytes.data()), size);
  if (bytes.empty() || !in) {
    kLog.warn("font {} not loaded ({}); using fallback", path.string(), "empty file");
    return std::nullopt;
  }
  return bytes;
}

const ImWchar* glyph_ranges() { return kRanges; }

void install_fonts(ImFontAtlas& atlas) {
  const std::filesystem::path dir = font_dir();
  g_data.regular = load_font_file(dir / kRegular);
  g_data.bold = load_font_file(dir / kBold);
  g_data.mono = load_font_file(dir / kMono);
  g_data.symbols = load_font_file(dir / kSymbols);
  atlas.Clear();
  // The body size first: the atlas's first font is the toolkit's default one.
  std::size_t body = 0;
  for (std::size_t i = 0; i < std::size(kSizes); ++i) {
    if (kSizes[i] == 14) body = i;
  }
  g_fonts[body] = add_family(atlas, kSizes[body], {&g_data.regular, &g_data.bold, &g_data.symbols});
  for (std::size_t i = 0; i < std::size(kSizes); ++i) {
    if (i != body) g_fonts[i] = add_family(atlas, kSizes[i], {&g_data.regular, &g_data.bold, &g_data.symbols});
  }
  g_mono = add_family(atlas, kMonospace, {&g_data.mono, &g_data.symbols});
  atlas.Build();
}

ImFont* font(float size) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < std::size(kSizes); ++i) {
    if (std::fabs(kSizes[i] - size) < std::fabs(kSizes[best] - size)) best = i;
  }
  ImFont* found = g_fonts[best];
  return found != nullptr ? found : ImGui::GetFont();
}

ImFont* monospace_font() { return g_mono != nullptr ? g_mono : ImGui::GetFont(); }

}  // namespace corvane::gui
