// Opening links and folders: what vets, and the opener started detached with the target as
// its one argument.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/opener.hpp"
#include "support/process.hpp"

namespace corvane::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Opener, VetsHttpsLinksAndExistingAbsoluteFoldersOnly) {
  test::TempHome home;
  const std::string folder = (home.root() / "state").string();
  struct Case {
    std::string target;
    bool opens;
  };
  const Case cases[] = {
      {"https://example.org/releases/tag/v0.2.0", true},
      {"HTTPS://example.org/", true},
      {folder, true},
      {"http://example.org/", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"https://example.org/a b", false},
      {"https://example.org/\n--help", false},
      {"-https://example.org/", false},
      {"--help", false},
      {"", false},
      {"relative/folder", false},
      {folder + "/missing", false},
      {(home.root() / "nowhere").string(), false},
      {"/etc/passwd", false},  // a file, not a folder
      {"javascript:alert(1)", false},
      {"https://" + std::string(3000, 'a') + ".org/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vet_target(c.target).has_value(), c.opens) << c.target;
  }
  EXPECT_EQ(web_page_address({IpAddress(Ipv4Address({192, 0, 2, 7})), 8080}), "http://192.0.2.7:8080/");
  EXPECT_EQ(web_page_address({boost::asio::ip::make_address("fd00::7"), 80}), "http://[fd00::7]:80/");
}

// A stand-in xdg-open on PATH writes its arguments, one per line, and its parent's pid.
class StandInOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = home_.root() / "bin";
    fs::create_directories(bin_);
    record_ = home_.root() / "opened.txt";
    std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                            record_.string() + ".part\"\nsleep 0.3\nmv \"" + record_.string() +
                                            ".part\" \"" + record_.string() + "\"\n";
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    ::setenv("PATH", (bin_.string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  std::string recorded() {
    for (int i = 0; i < 100 && !fs::exists(record_); ++i) std::this_thread::sleep_for(50ms);
    std::ifstream in(record_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test::TempHome home_;
  fs::path bin_;
  fs::path record_;
  std::string saved_path_;
};

TEST_F(StandInOpener, GetsTheTargetAsItsOneArgumentAndLeavesNoChild) {
  const std::string link = "https://example.org/issues/new?title=a b&x=$(touch /tmp/never)";
  // Spaces never vet; a shell word would, so try one that vets and still holds shell syntax.
  const std::string vetted = "https://example.org/issues/new?title=$(id)&x=;id";
  ASSERT_FALSE(open_target(link));
  const auto started = std::chrono::steady_clock::now();
  const auto opened = open_target(vetted);
  ASSERT_TRUE(opened) << opened.error().chain();
  // Not waited for: the stand-in sleeps before it writes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_EQ(recorded(), vetted + "\n");
  // No child of ours is left to reap: the opener was handed to init.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(StandInOpener, OpensAFolderAndReportsAMissingOpener) {
  ASSERT_TRUE(open_target(home_.root().string()));
  EXPECT_EQ(recorded(), home_.root().string() + "\n");
  ::setenv("PATH", "/nonexistent", 1);
  const auto missing = open_target(home_.root().string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "starting xdg-open: not found on PATH");
}

}  // namespace
}  // namespace corvane::desktop
