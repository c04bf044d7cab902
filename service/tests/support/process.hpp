// Runs a program as a child process for tests: its own environment, captured output,
// signals, and a bounded wait.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

// A private folder set for a child: HOME, XDG_*, APPDATA and LOCALAPPDATA all point below a
// fresh temporary folder, so a run never touches the user's real files or instance lock.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& root() const { return root_; }
  // The environment of the child: PATH kept, the folders above, DISPLAY unset, and the
  // release check pointed at loopback.
  std::map<std::string, std::string> env() const;

 private:
  std::filesystem::path root_;
};

class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void signal(int signal_number) const;
  // Waits until the child's standard error (output) holds `text`; false on time-out or exit.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout);
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the exit; the exit code, 128+signal, or none on time-out (the child is then killed).
  std::optional<int> wait(std::chrono::milliseconds timeout);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  void drain(int timeout_ms);
  bool wait_for(const std::string& stream, const std::string& text, std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// Runs to completion (killed after the time-out).
struct Finished {
  std::optional<int> code;
  std::string out;
  std::string err;
};
Finished run(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace corvane::test
