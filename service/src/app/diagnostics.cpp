/*
 * Sets up what the program leaves behind when it starts and when it dies: a start-up line, the log
 * destination, and reports for uncaught exceptions and fatal signals. Exceptions take the ordinary
 * path, formatting text at the time of the failure. Signals cannot, so install_panic_hook builds
 * their messages and boxes beforehand in g_signal_reports and the handler picks the entry by
 * signal number. Both paths ask begin_panic before reporting, and both end the process through the
 * signal's default action.
 */
#include "app/diagnostics.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/paths.hpp"
#include "base/thread.hpp"
#include "app/cli.hpp"
#include "platform/message_box.hpp"

namespace corvane {
namespace {

const log::Target kLog{"corvane"};

std::string box_text(std::string_view location, std::string_view message) {
  return fmt::format(
      "Corvane hit a fatal error:\n\n{}\n\n{}\n\nFull backtrace is in the log file (Help → Open log folder).", location,
      message);
}

void show_panic_box(std::string_view location, std::string_view message) {
  show_error_box(box_text(location, message));
}

// std::terminate also runs without an exception, for instance when a joinable std::thread is
// destroyed; the initial message covers that case. An exception can be examined only by throwing
// it again, so it is rethrown and caught inside this function.
[[noreturn]] void terminate_handler() {
  std::string message = "(panic without a message)";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = fmt::format("uncaught exception: {}", e.what());
    } catch (...) {
      message = "uncaught exception of unknown type";
    }
  }
  if (begin_panic()) report_panic("<unknown>:0", message, 2);
  ::signal(SIGABRT, SIG_DFL);
  // SIGABRT has its default action again at this point, so the abort ends the process without
  // entering another handler.
  std::abort();
}

// The fatal signals reported, with what their report needs made ready at installation: the
// handler may run inside malloc or with the log's lock held, so it only writes.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
struct FatalSignalReport {
  int number = 0;
  std::string message;  // "panic at <unknown>:0: fatal signal 11 (Segmentation fault)"
  std::unique_ptr<PreparedErrorBox> box;
};
// Entry i belongs to kFatalSignals[i]. Filled before the handlers are installed and only read
// afterwards, so the handler needs no lock.
FatalSignalReport g_signal_reports[std::size(kFatalSignals)];

// "       N: ": the continuation indent, then the frame number right-aligned in two
// columns, as a panic's backtrace lists its frames.
void write_frame_number(int fd, int number) {
  // Digits are written backwards from just before the colon. Number 12 puts '2' at index 7 and '1'
  // at index 6, giving "      12: ". The do-while makes number 0 print a digit, and the test
  // against text keeps the pointer inside the buffer.
  char text[] = "        : ";
  char* p = text + 8;
  do {
    *--p = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0 && p > text);
  log::write_raw(fd, std::string_view(text, sizeof text - 1));
}

// Ends by restoring the default action and raising the signal again, so the parent sees death by
// that signal and a core dump remains possible. The signal is blocked while its handler runs, so
// the raised one takes effect on return.
void fatal_signal_handler(int signal_number) {
  if (begin_panic()) {
    for (const FatalSignalReport& report : g_signal_reports) {
      if (report.number != signal_number) continue;
      // The level filter governs the log lines alone; the box below is shown even when errors are
      // filtered out.
      if (log::admits(log::Level::Error, kLog.name())) {
        const int fd = log::destination_fd();
        char prefix[128];
        const std::size_t length = log::line_prefix(log::Level::Error, kLog.name(), prefix, sizeof prefix);
        log::write_raw(fd, std::string_view(prefix, length));
        log::write_raw(fd, report.message);
        log::write_raw(fd, "\n    stack backtrace:\n");
        // A fixed array on the handler's stack, so nothing is allocated; deeper stacks are cut at
        // 64 entries.
        void* frames[64];
        const int count = ::backtrace(frames, 64);
        constexpr int kSkip = 2;  // this handler and the signal trampoline
        for (int i = kSkip; i < count; ++i) {
          // Frame 2 is listed as 0. backtrace_symbols_fd writes straight to the descriptor, where
          // backtrace_symbols would call malloc; passing one frame at a time lets the number go in
          // front.
          write_frame_number(fd, i - kSkip);
          ::backtrace_symbols_fd(&frames[i], 1, fd);
        }
      }
      if (report.box) report.box->show();
    }
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

void append_startup_trace() {
  const auto dir = app_data_dir();
  if (!dir) return;
  const int fd = ::open((*dir / "startup.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // A clock set before 1970 gives a negative count, which is written as 0.
  const std::string line = fmt::format("{}\tv{}\tmain() entered\n", seconds < 0 ? 0 : seconds, kVersion);
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string log_file_display_path() {
  // The file name has to match the one init_logging opens.
  if (auto dir = app_data_dir()) return (*dir / "corvane.log").string();
  return "~/.local/state/corvane/corvane.log";
}

void init_logging(bool headless, std::string_view log_level) {
  const char* filter_text = std::getenv("CORVANE_LOG");
  log::Config config;
  config.filter = log::parse_filter(filter_text ? filter_text : "");
  // Set after the filter is parsed, so the command line decides the global level whatever
  // CORVANE_LOG says about it.
  config.filter.global = log::parse_level(log_level).value_or(log::Level::Info);

  // Standard error stays the destination unless the file below really opens.
  config.fd = 2;
  if (!headless) {
    if (auto dir = app_data_dir()) {
      const int fd = ::open((*dir / "corvane.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) config.fd = fd;
    }
  }
  const char* style = std::getenv("CORVANE_LOG_STYLE");
  const std::string_view s = style ? style : "";
  // "always" gives colour even in a file and "never" wins over a terminal. Other text, or none,
  // gives colour only when the lines go to standard error and that is a terminal.
  config.colour = s == "always" || (s != "never" && config.fd == 2 && ::isatty(2));
  log::init(std::move(config));
}

void install_panic_hook(bool headless) {
  set_panic_display(headless ? nullptr : show_panic_box);
  std::set_terminate(terminate_handler);

  // An alternate stack so that a stack overflow can still be reported (threads started
  // through spawn_thread get their own).
  install_signal_stack();
  // backtrace loads its unwinder on first use, which allocates: done here, not in the handler.
  void* frames[4];
  (void)::backtrace(frames, 4);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    FatalSignalReport& report = g_signal_reports[i];
    report.number = kFatalSignals[i];
    // The signal's name is looked up now because strsignal is not safe to call inside a signal
    // handler.
    const std::string message = fmt::format("fatal signal {} ({})", report.number, ::strsignal(report.number));
    report.message = fmt::format("panic at <unknown>:0: {}", message);
    if (!headless) report.box = std::make_unique<PreparedErrorBox>(box_text("<unknown>:0", message));
  }

  struct sigaction action {};
  action.sa_handler = fatal_signal_handler;
  // SA_ONSTACK runs the handler on the alternate stack, as an overflowed stack has no room for it.
  // SA_RESETHAND restores the default action on entry, so a second fault of the same kind inside
  // the handler ends the process instead of recursing.
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  // Comes last: from here on a signal may arrive and read the reports.
  for (int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);
}

}  // namespace corvane
