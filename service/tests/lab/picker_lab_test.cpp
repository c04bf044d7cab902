// The console picker as a person meets it, against the lab's two renderers from inside
// cv-prog: `corvane --headless` on a terminal of the test's own (a pseudo-terminal) lists
// them, asks, takes the answer typed and streams to that speaker; with standard input
// redirected it takes the first with a warning.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lab/lab_support.hpp"
#include "support/process.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The program on a pseudo-terminal: standard input, output and error are all the
// terminal, as in a console window.
class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> env_lines;
    for (const auto& [key, value] : env) env_lines.push_back(key + "=" + value);
    env_lines.push_back("TERM=dumb");
    std::vector<char*> argv{const_cast<char*>(CORVANE_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& line : env_lines) envp.push_back(line.data());
    envp.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(CORVANE_BINARY, argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~TerminalRun() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  bool started() const { return pid_ > 0 && master_ >= 0; }
  // Waits until the screen has shown `text` after what was already consumed; the text
  // from there on stays to be searched by the next wait.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto at = screen_.find(text, seen_); at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{master_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got <= 0) return false;  // the program has gone
      screen_.append(buffer, static_cast<std::size_t>(got));
    }
  }
  void type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }
  // Ends it as Ctrl-C does; the exit code.
  std::optional<int> stop() {
    ::kill(pid_, SIGINT);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      (void)wait_for("\x01 never shown", 100ms);
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return std::nullopt;
  }
  const std::string& screen() const { return screen_; }
  std::size_t seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  std::string screen_;
  std::size_t seen_ = 0;
};

const std::vector<std::string> kArgs{"--headless", "--source", "sine", "--no-airplay", "--port", "0"};

std::string listing() {
  return fmt::format("Discovered speakers:\r\n  [1]  {}  ({})\r\n  [2]  {}  ({})\r\n", test::lab_env("LAB_UPNP_NAME"),
                     test::lab_env("LAB_UPNP_IP"), test::lab_env("LAB_UPNP2_NAME"), test::lab_env("LAB_UPNP2_IP"));
}
const std::string kPrompt = "Pick a speaker [1-2] (Enter=first, r=refresh, q=skip): ";

// Waits for the listing of both renderers and its prompt. A renderer can miss the first
// search round (gmediarender sometimes answers after it), so a listing without it is
// refreshed with "r", as a person would.
bool wait_for_both(TerminalRun& run) {
  for (int round = 0; round < 10; ++round) {
    const std::size_t from = run.seen();
    if (!run.wait_for("(Enter=first, r=refresh, q=skip): ")) return false;
    const std::size_t at = run.screen().find(listing(), from);
    if (at != std::string::npos) return run.screen().find(kPrompt, at) != std::string::npos;
    run.type("r\r");
  }
  return false;
}

TEST(PickerLab, APersonPicksOnTheTerminal) {
  REQUIRE_LAB();
  if (test::lab_env("LAB_UPNP2_IP").empty()) GTEST_SKIP() << "the lab runs one renderer";
  const std::string first = fmt::format("targeting speaker: {} ({})", test::lab_env("LAB_UPNP_NAME"),
                                        test::lab_env("LAB_UPNP_IP"));
  const std::string second = fmt::format("targeting speaker: {} ({})", test::lab_env("LAB_UPNP2_NAME"),
                                         test::lab_env("LAB_UPNP2_IP"));
  struct Case {
    std::vector<std::string> answers;  // typed one after another, each after a prompt
    std::string then;                  // what the program says once it has its choice
  };
  const Case cases[] = {
      {{"3\r", "+2\r"}, second},
      {{" 2 \r"}, second},
      {{"\r"}, "no choice given; using first speaker"},
      {{"Q\r"}, "no speaker selected; pick one with the GUI / web UI / POST /api/select"},
  };
  for (const Case& c : cases) {
    test::TempHome home;
    TerminalRun run(kArgs, home.env());
    ASSERT_TRUE(run.started());
    for (const std::string& answer : c.answers) {
      ASSERT_TRUE(wait_for_both(run)) << run.screen();
      run.type(answer);
      if (answer == "3\r") {
        EXPECT_TRUE(run.wait_for("'3' isn't a valid choice; try again.\r\n")) << run.screen();
      }
    }
    EXPECT_TRUE(run.wait_for(c.then)) << run.screen();
    if (c.then.starts_with("no choice")) {
      EXPECT_TRUE(run.wait_for(first)) << run.screen();
    }
    EXPECT_EQ(run.stop(), 0) << run.screen();
  }
}

TEST(PickerLab, RedirectedInputTakesTheFirstWithAWarning) {
  REQUIRE_LAB();
  if (test::lab_env("LAB_UPNP2_IP").empty()) GTEST_SKIP() << "the lab runs one renderer";
  const std::string warning =
      fmt::format("multiple speakers discovered; defaulting to first ({}). Use --player <name> to pick.",
                  test::lab_env("LAB_UPNP_NAME"));
  // The warning needs both renderers in the first search round, which one of them sometimes
  // misses: a few runs, as a person would start it again.
  bool warned = false;
  for (int attempt = 0; attempt < 4 && !warned; ++attempt) {
    test::TempHome home;
    test::Child run(CORVANE_BINARY, kArgs, home.env());  // standard input from /dev/null
    ASSERT_TRUE(run.wait_for_stderr("targeting speaker: ", 20s)) << run.err();
    warned = run.err().find(warning) != std::string::npos;
    if (warned) {
      EXPECT_TRUE(run.wait_for_stderr(fmt::format("targeting speaker: {} ({})", test::lab_env("LAB_UPNP_NAME"),
                                                  test::lab_env("LAB_UPNP_IP")),
                                      20s))
          << run.err();
      EXPECT_EQ(run.out().find("Pick a speaker"), std::string::npos);
    }
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(15s), 0) << run.err();
  }
  EXPECT_TRUE(warned) << "no run saw both renderers in its first search round";
}

}  // namespace
}  // namespace corvane
