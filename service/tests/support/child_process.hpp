// Runs a program as a child process for a test: arguments as given (no shell), extra
// environment variables, standard output and error captured to files in a folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

class ChildProcess {
 public:
  // Starts `argv[0]` (searched in PATH) with the current environment plus `env`; output goes
  // to `output_dir`/{name}.out and .err. Fails the calling test when it cannot start.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
               const std::filesystem::path& output_dir);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills (SIGKILL) and reaps a child that still runs.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  void signal(int signo) const;
  // The exit status (the exit code, or 128 + signal) once ended within `limit`, else none.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  bool running();

  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

// Runs a program to its end (at most `limit`) and returns its exit status, or -1.
int run_to_end(std::vector<std::string> argv, std::map<std::string, std::string> env,
               const std::filesystem::path& output_dir, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace corvane::testing
