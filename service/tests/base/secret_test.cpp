/*
 * Checks the ownership rules of two holders for secret data, one of variable length and one of
 * fixed size. Moving transfers the content and wipes the source, copying happens only through
 * copy(), and clear() affects just the object it is called on.
 */
#include "base/secret.hpp"

#include <algorithm>
#include <string_view>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Secret, MovesLeaveTheSourceEmptyAndCopiesAreExplicit) {
  Secret password(std::string_view("hunter2"));
  Secret copy = password.copy();
  Secret moved = std::move(password);
  EXPECT_EQ(moved.text(), "hunter2");
  EXPECT_EQ(copy.text(), "hunter2");
  EXPECT_TRUE(password.empty());
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(copy.text(), "hunter2");

  Secret target(std::string_view("old"));
  // Assignment replaces the old content instead of adding to it.
  target = std::move(copy);
  EXPECT_EQ(target.text(), "hunter2");
}

TEST(Secret, FixedBytesAreZeroedWhenMovedFromOrCleared) {
  SecretBytes<16> key = SecretBytes<16>::random();
  // Taken before the move, as the reference for the bytes that should arrive.
  const SecretBytes<16> kept = key.copy();
  EXPECT_TRUE(std::ranges::equal(key.span(), kept.span()));
  SecretBytes<16> moved = std::move(key);
  EXPECT_TRUE(std::ranges::equal(moved.span(), kept.span()));
  // A fixed-size holder cannot become empty, so zero bytes stand for its cleared state.
  EXPECT_TRUE(std::ranges::all_of(key.span(), [](std::uint8_t b) { return b == 0; }));
  moved.clear();
  EXPECT_TRUE(std::ranges::all_of(moved.span(), [](std::uint8_t b) { return b == 0; }));
}

TEST(Secret, RandomDrawsDiffer) {
  // 32 random bytes that repeat, or that are all zero, mean no random source at all.
  const Secret a = Secret::random(32);
  const Secret b = Secret::random(32);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_FALSE(std::ranges::equal(a.span(), b.span()));
  EXPECT_FALSE(std::ranges::all_of(a.span(), [](std::uint8_t x) { return x == 0; }));
}

}  // namespace
}  // namespace corvane
