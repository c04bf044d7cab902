// Every test of this binary runs with its per-user folders in a private temporary home, so
// that nothing a test does (loading or saving settings, the key file, the instance lock)
// can touch the real user's files. Tests that need a fresh home of their own nest a
// PrivateEnv inside this one. Nor can they reach the user's audio server (renaming its
// sinks, say): PULSE_SERVER names a socket that is not there, until a test starts a
// server of its own.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/private_env.hpp"

namespace {

class PrivateHomeEverywhere : public ::testing::Environment {
 public:
  void SetUp() override {
    env_ = std::make_unique<corvane::test::PrivateEnv>();
    if (const char* server = std::getenv("PULSE_SERVER")) saved_server_ = server;
    const std::string absent = "unix:" + (env_->home().root() / "runtime" / "no-audio-server").string();
    ::setenv("PULSE_SERVER", absent.c_str(), 1);
  }
  void TearDown() override {
    if (saved_server_) {
      ::setenv("PULSE_SERVER", saved_server_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
    env_.reset();
  }

 private:
  std::unique_ptr<corvane::test::PrivateEnv> env_;
  std::optional<std::string> saved_server_;
};

[[maybe_unused]] ::testing::Environment* const kRegistered =
    ::testing::AddGlobalTestEnvironment(new PrivateHomeEverywhere);

}  // namespace
