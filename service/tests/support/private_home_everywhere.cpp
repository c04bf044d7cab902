// Every test of this binary runs with its per-user folders in a private temporary home, so
// that nothing a test does (loading or saving settings, the key file, the instance lock)
// can touch the real user's files. Tests that need a fresh home of their own nest a
// PrivateEnv inside this one.
#include <memory>

#include <gtest/gtest.h>

#include "support/private_env.hpp"

namespace {

class PrivateHomeEverywhere : public ::testing::Environment {
 public:
  void SetUp() override { env_ = std::make_unique<corvane::test::PrivateEnv>(); }
  void TearDown() override { env_.reset(); }

 private:
  std::unique_ptr<corvane::test::PrivateEnv> env_;
};

[[maybe_unused]] ::testing::Environment* const kRegistered =
    ::testing::AddGlobalTestEnvironment(new PrivateHomeEverywhere);

}  // namespace
