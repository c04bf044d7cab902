// The status mark's picture: one drawing at the tray's, the header's and the window icon's
// sizes, its colours by the mark, and nothing cut off at the edges.
#include "ui/status_mark.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

MarkColour colour_at(const std::vector<std::uint8_t>& rgba, int size, int x, int y) {
  const std::uint8_t* p = &rgba[static_cast<std::size_t>((y * size + x) * 4)];
  return {p[0], p[1], p[2]};
}
int alpha_at(const std::vector<std::uint8_t>& rgba, int size, int x, int y) {
  return rgba[static_cast<std::size_t>((y * size + x) * 4 + 3)];
}

TEST(StatusMarkPicture, OneDrawingAtEverySizeInTheMarksColours) {
  const auto small = mark_picture(StatusMark::Idle, 32);
  for (const StatusMark mark : {StatusMark::Idle, StatusMark::Standby, StatusMark::Live}) {
    for (const int size : {32, 64, 128}) {
      SCOPED_TRACE(testing::Message() << "mark " << static_cast<int>(mark) << ", " << size << " px");
      const auto picture = mark_picture(mark, size);
      ASSERT_EQ(picture.size(), static_cast<std::size_t>(size * size * 4));
      int arcs = 0;
      for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
          const int alpha = alpha_at(picture, size, x, y);
          if (alpha == 0) continue;
          // Nothing reaches the edges, where a host's scaling would cut it.
          EXPECT_TRUE(x > 0 && y > 0 && x < size - 1 && y < size - 1) << x << "," << y;
          // The arcs stand in the upper right, the laptop in the lower half.
          const MarkColour want = y < size / 2 ? arc_colour(mark) : kMarkIndigo;
          EXPECT_EQ(colour_at(picture, size, x, y), want) << x << "," << y;
          if (y < size / 2) {
            EXPECT_GE(x, size / 2) << y;
            arcs += alpha == 255 ? 1 : 0;
          }
          // The laptop's straight edges lie on the 32-pixel grid: each size shows it alike.
          if (y >= size / 2) {
            const int scale = size / 32;
            EXPECT_EQ(alpha, alpha_at(small, 32, x / scale, y / scale)) << x << "," << y;
          }
        }
      }
      // Enough solid arc for a panel's and a screenshot's exact-colour reading.
      EXPECT_GT(arcs, size * size / 32);
    }
  }
}

}  // namespace
}  // namespace corvane
