/*
 * Checks a link or folder path and hands it to xdg-open in a detached process. open_target runs
 * vet_target, which chooses the folder or link rules by the first character, and launch gets only
 * a target that passed. open_web_page goes to launch directly with an address built here. launch
 * returns once the exec has succeeded or failed, without waiting for the opener to finish.
 */
#include "desktop/opener.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <boost/url/parse.hpp>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

extern char** environ;

namespace corvane::desktop {
namespace {

const log::Target kLog{"corvane::desktop"};

// Long enough for any release or issue page; a longer "link" is not one we made.
constexpr std::size_t kMaxLinkBytes = 2048;

bool has_control_or_space(std::string_view text, bool space_too) {
  for (const unsigned char c : text) {
    // The unsigned byte keeps UTF-8 bytes from 0x80 up out of the control range.
    if (c < 0x20 || c == 0x7f || (space_too && c == ' ')) return true;
  }
  return false;
}

Result<std::string> vet_link(std::string_view target) {
  if (target.size() > kMaxLinkBytes) return fail("link longer than {} bytes", kMaxLinkBytes);
  if (has_control_or_space(target, true)) return fail("link holds white space or control characters");
  auto parsed = boost::urls::parse_absolute_uri(target);
  if (!parsed) return fail("not a valid address");
  if (parsed->scheme_id() != boost::urls::scheme::https) return fail("only https:// links are opened");
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return fail("link without a host");
  return std::string(target);
}

Result<std::string> vet_folder(std::string_view target) {
  // Spaces are allowed here, since folder names may hold them and the path is passed as a single
  // argument.
  if (has_control_or_space(target, false)) return fail("folder path holds control characters");
  const std::filesystem::path path(target);
  if (!path.is_absolute()) return fail("not an absolute folder path");
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined is refused like a
  // missing one.
  if (!std::filesystem::is_directory(path, ec)) return fail("no such folder");
  return std::string(target);
}

// Starts the opener detached: a child forks the opener and exits at once, so the opener is
// adopted by init and never becomes our zombie. Between fork and exec only async-signal-safe
// calls run (other threads may hold malloc's lock). A close-on-exec pipe carries the exec's
// errno back; it closes empty when the exec succeeded.
Result<void> launch(const std::string& target) {
  // The PATH search and the argument array allocate memory, so both are done before the fork.
  const std::string program = find_on_path("xdg-open");
  if (program.empty()) return fail("starting xdg-open: not found on PATH");
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(target.c_str()), nullptr};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_error("starting xdg-open: pipe"));
  const pid_t child = ::fork();
  if (child < 0) {
    // Saved first, because the close calls may overwrite errno.
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(errno_error("starting xdg-open: fork", error));
  }
  if (child == 0) {
    const pid_t opener = ::fork();
    if (opener == 0) {
      ::setsid();
      // A blocked signal mask and ignored signals survive an exec, so the opener would otherwise
      // inherit ours.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      const int null_fd = ::open("/dev/null", O_RDONLY);
      // The duplicate on descriptor 0 does not close on exec, so the opener reads an empty input
      // instead of ours.
      if (null_fd >= 0) ::dup2(null_fd, 0);
      ::execve(argv[0], argv.data(), environ);
      // Reached only when execve failed, as it does not return on success.
      const int error = errno;
      (void)!::write(report[1], &error, sizeof(error));
      ::_exit(127);
    }
    // No opener exists in this case, so the middle child reports the error through the same pipe.
    if (opener < 0) {
      const int error = errno;
      (void)!::write(report[1], &error, sizeof(error));
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  // Reaps the middle child, which exits right after its own fork, so the wait is short.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_error = 0;
  ssize_t got = 0;
  do {
    // Our write end is already closed; if it were open, this read would never see the end of the
    // pipe after a successful exec.
    got = ::read(report[0], &exec_error, sizeof(exec_error));
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // So small a pipe write arrives whole or not at all: a full int is an errno, such as ENOENT, and
  // 0 bytes means the exec succeeded.
  if (got == static_cast<ssize_t>(sizeof(exec_error))) return std::unexpected(errno_error("starting xdg-open", exec_error));
  return {};
}

}  // namespace

Result<std::string> vet_target(std::string_view target) {
  if (target.empty()) return fail("nothing to open");
  if (target.front() == '-') return fail("refusing a target that begins with \"-\"");
  // Anything without a leading "/" is treated as a link, so a relative path such as "docs" fails
  // as an invalid address.
  if (target.front() == '/') return vet_folder(target);
  return vet_link(target);
}

std::string web_page_address(const WebPage& page) {
  return fmt::format("http://{}:{}/", url_host(page.ip), page.port);
}

Result<void> open_target(std::string_view target) {
  auto vetted = vet_target(target);
  if (!vetted) {
    kLog.warn("not opening {}: {}", debug_quote(sanitize_for_log(target, 200)), vetted.error());
    return std::unexpected(std::move(vetted.error()));
  }
  return launch(*vetted);
}

// Skips vet_target, which would refuse the http scheme.
Result<void> open_web_page(const WebPage& page) { return launch(web_page_address(page)); }

}  // namespace corvane::desktop
