/*
 * Starts programs with fork and execve, collects their output through two pipes and reaps them
 * with waitpid. No thread reads in the background: output reaches out_ and err_ only while a wait
 * method runs, because those call drain(). The first waitpid that sees the exit stores the code in
 * status_, and later calls go by that instead of asking for the pid again. TempHome supplies the
 * folders and the environment such a child gets.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace corvane::test {
namespace fs = std::filesystem;

// mkdtemp replaces the X characters in place, so the pattern must be a writable string, and root_
// is taken from it only afterwards.
TempHome::TempHome() {
  std::string pattern = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  for (const char* dir : {"home", "config", "state", "runtime"}) fs::create_directories(root_ / dir);
  // The XDG rules want the runtime folder open to its owner alone (0700), whatever the umask made
  // of it.
  fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
}

TempHome::~TempHome() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Built from an empty map, so a variable of the test process reaches the child only if it is
// copied here, as PATH is.
std::map<std::string, std::string> TempHome::env() const {
  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  env["HOME"] = (root_ / "home").string();
  env["XDG_CONFIG_HOME"] = (root_ / "config").string();
  env["XDG_STATE_HOME"] = (root_ / "state").string();
  env["XDG_RUNTIME_DIR"] = (root_ / "runtime").string();
  // The release check (its first turn comes 20 s after start) asks a loopback port where
  // nothing listens: no run of the program in a test or benchmark asks the real service.
  env["CORVANE_RELEASE_API_BASE"] = "https://127.0.0.1:9";
  return env;
}

// Argument and environment arrays are built before the fork, since a forked copy of a threaded
// process should not allocate. They point into `program`, `args` and `env_lines`, which must stay
// unchanged until execve. O_CLOEXEC drops the original pipe ends at exec, while the dup2 copies on
// 1 and 2 stay open. The parent closes its write ends, or it would never see end of file. A failed
// execve shows up as exit code 127.
Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> env_lines;
  for (const auto& [key, value] : env) env_lines.push_back(key + "=" + value);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    // A blocked signal mask survives exec, so it is emptied here; otherwise signals the test sends
    // could stay pending.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

Child::~Child() {
  // A child with a recorded status is already reaped, and its pid may belong to another process by
  // now.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void Child::signal(int signal_number) const { ::kill(pid_, signal_number); }

// Makes one poll and at most one read of 4096 bytes per stream, so callers loop for more. A
// timeout of 0 takes only what is there already.
void Child::drain(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (::poll(fds, 2, timeout_ms) <= 0) return;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    // POLLHUP counts too: a closed pipe can still hold unread bytes.
    if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
    if (n > 0) (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
  }
}

bool Child::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for(err_, text, timeout);
}

bool Child::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for(out_, text, timeout);
}

// `stream` refers to out_ or err_ itself, so it grows as drain() runs. The search covers
// everything captured so far, so text seen earlier matches at once.
bool Child::wait_for(const std::string& stream, const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (stream.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    int status = 0;
    if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Follows the shell's convention: a child ended by SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    drain(50);
    if (status_ && stream.find(text) == std::string::npos) {
      drain(0);
      return stream.find(text) != std::string::npos;
    }
  }
  return true;
}

// Once an exit is recorded, later calls return the same code without waiting.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      drain(0);
      return std::nullopt;
    }
    // Reading while waiting also keeps a talkative child from blocking on a full pipe.
    drain(20);
  }
  // Whatever the child wrote before it ended.
  for (int i = 0; i < 100; ++i) {
    // Ends at the first pass that adds nothing: 10000 bytes left on one stream take reads of 4096,
    // 4096 and 1808, then an empty pass. The cap bounds the loop if some other process still
    // writes to the pipe.
    const std::size_t before = out_.size() + err_.size();
    drain(0);
    if (out_.size() + err_.size() == before) break;
  }
  return status_;
}

Finished run(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout) {
  Child child(program, args, env);
  auto code = child.wait(timeout);
  return {code, child.out(), child.err()};
}

}  // namespace corvane::test
