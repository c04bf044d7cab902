// No test of this binary reaches the developer's desktop: the display, the session bus and
// the audio server of the environment are cleared for the whole run. Tests that need a
// desktop start one of their own (support/x_server.hpp, support/session_bus.hpp) and hand it
// to what they run.
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

class NoDesktopEverywhere : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER"}) {
      ::unsetenv(name);
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kRegistered =
    ::testing::AddGlobalTestEnvironment(new NoDesktopEverywhere);

}  // namespace
