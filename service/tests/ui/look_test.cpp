// The colour scheme: the two palettes and what an accent colour does to them.
#include <gtest/gtest.h>

#include "ui/look.hpp"

namespace corvane::gui {
namespace {

TEST(Palette, BaseSlotsAndTheAccentsThreeSlots) {
  const Palette dark = palette(true, std::nullopt);
  const Palette light = palette(false, std::nullopt);
  EXPECT_EQ(dark.background, (Color{14, 18, 27}));
  EXPECT_EQ(light.background, (Color{250, 251, 252}));
  EXPECT_EQ(dark.accent, (Color{92, 207, 230}));
  EXPECT_EQ(light.accent_weak, (Color{198, 231, 237}));

  struct Case {
    bool dark;
    desktop::Rgb accent;
    Color strong;
    Color weak;
  };
  const Case cases[] = {
      // 226 and above reach 255 in the dark palette; below 30 reaches 0 in the light one.
      {true, {226, 100, 0}, {255, 130, 30}, {0, 0, 0, 0}},
      {false, {29, 30, 200}, {0, 0, 170}, {0, 0, 0, 0}},
      // 20 % coverage in linear light, premultiplied, alpha 51.
      {true, {0, 0, 0}, {30, 30, 30}, {0, 0, 0, 51}},
      {true, {255, 255, 255}, {255, 255, 255}, {124, 124, 124, 51}},
  };
  for (const Case& c : cases) {
    const Palette p = palette(c.dark, c.accent);
    EXPECT_EQ(p.accent, (Color{c.accent[0], c.accent[1], c.accent[2]}));
    EXPECT_EQ(p.accent_strong, c.strong);
    if (c.weak.a != 0) {
      EXPECT_EQ(p.accent_weak, c.weak);
    }
    // The other sixteen slots stay.
    EXPECT_EQ(p.surface, palette(c.dark, std::nullopt).surface);
  }
}

TEST(Palette, SrgbConversionsRoundTripEveryChannel) {
  for (int c = 0; c <= 255; ++c) {
    EXPECT_EQ(srgb_from_linear(linear_from_srgb(static_cast<std::uint8_t>(c))), c);
  }
  EXPECT_EQ(srgb_from_linear(-1.0f), 0);
  EXPECT_EQ(srgb_from_linear(2.0f), 255);
}

TEST(Palette, StrengthScalesEveryChannelWithAlpha) {
  // The message card's border: danger at 60 %.
  EXPECT_EQ(scaled(Color{230, 126, 128, 255}, 0.6f), (Color{138, 76, 77, 153}));
  // The toolkit blends straight alpha: a premultiplied colour is divided by its alpha.
  const ImVec4 weak = to_vec4(Color{51, 0, 0, 51});
  EXPECT_FLOAT_EQ(weak.x, 1.0f);
  EXPECT_FLOAT_EQ(weak.w, 0.2f);
}

}  // namespace
}  // namespace corvane::gui
