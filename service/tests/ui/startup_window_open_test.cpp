// In window mode the window opens at once, even with a saved speaker that is not there: the
// wait for it (up to 5 s) and the connect run on the connect worker. Discovery is on, so
// the program runs in a network namespace of the test's own with nothing but loopback.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/net_namespace.hpp"
#include "support/process.hpp"
#include "support/x_server.hpp"
#include "ui/support/window_run.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Milliseconds since midnight of the log line holding `text`, or -1.
long long logged_at(const std::string& log, const std::string& text) {
  const auto at = log.find(text);
  if (at == std::string::npos) return -1;
  const auto line = log.rfind('\n', at);
  const std::string head = log.substr(line == std::string::npos ? 0 : line + 1, 40);
  std::smatch m;
  if (!std::regex_search(head, m, std::regex(R"(T(\d\d):(\d\d):(\d\d)\.(\d{3})Z)"))) return -1;
  return ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 + std::stoll(m[4]);
}

TEST(Startup, TheWindowOpensWithoutWaitingForTheSavedSpeaker) {
  if (::geteuid() != 0 || test::ip_tool() == nullptr) GTEST_SKIP() << "needs root and iproute2 for a namespace";
  test::XServer x;
  test::NetNamespace ns;
  test::TempHome home;
  std::filesystem::create_directories(home.root() / "config/corvane");
  std::ofstream(home.root() / "config/corvane/config.json") << R"({"last_speaker_id": "uuid:not-on-this-network"})";
  auto env = home.env();
  env["DISPLAY"] = x.display();
  test::Child child(test::ip_tool(),
                    {"netns", "exec", ns.name(), CORVANE_BINARY, "--no-tray", "--source", "sine", "--no-airplay",
                     "--port", "0", "--advertise-ip", "192.0.2.20"},
                    env);
  const auto log_path = home.root() / "state/corvane/corvane.log";
  for (int i = 0; i < 300 && test::read_text(log_path).find("first GUI frame painting") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string log = test::read_text(log_path);
  const long long asked = logged_at(log, "auto-reconnect: trying saved speaker \"uuid:not-on-this-network\"");
  const long long painted = logged_at(log, "first GUI frame painting");
  ASSERT_GE(asked, 0) << log;
  ASSERT_GE(painted, 0) << log;
  // Before, the window came only after the 5 s wait for the speaker.
  EXPECT_LT(painted - asked, 4000) << log;
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(15s), 0) << child.err();
}

}  // namespace
}  // namespace corvane
