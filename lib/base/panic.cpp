/*
 * Reports a fatal fault once and aborts. `panic` claims the process-wide flag, and the winner logs
 * the message with a demangled backtrace before calling the display, so the log has the record
 * even if the display fails. Handlers that call `report_panic` themselves claim the same flag
 * through `begin_panic`.
 */
#include "base/panic.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"

namespace corvane {
namespace {

const log::Target kLog{"corvane"};

std::atomic<bool> g_panicking{false};
std::atomic<PanicDisplay> g_display{nullptr};

// "/work/x/service/src/app/app.cpp" -> "service/src/app/app.cpp": locations read like the tree.
std::string_view short_file(std::string_view file) {
  for (std::string_view root : {"service/", "driver/", "lib/"}) {
    // The last occurrence counts, so a checkout under "/lib/x/lib/base/net.cpp" still gives
    // "lib/base/net.cpp".
    if (auto at = file.rfind(root); at != std::string_view::npos) return file.substr(at);
  }
  return file;
}

std::string demangle_frame(const char* frame) {
  // glibc's form: "binary(mangled+0x1a) [0xaddr]".
  std::string text(frame);
  const auto open = text.find('(');
  const auto plus = text.find('+', open == std::string::npos ? 0 : open);
  // A frame without a symbol name, such as "binary(+0x1a)", stays as it is.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  const std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                              std::free);
  // Names that are not mangled C++, such as `main`, end up here.
  if (status != 0 || !name) return text;
  return text.substr(0, open + 1) + name.get() + text.substr(plus);
}

std::string capture_backtrace(int skip) {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string out = "stack backtrace:";
  for (int i = skip; i < count; ++i) {
    // Numbering restarts at 0 after the skipped frames; without symbols the raw addresses are
    // printed.
    out += fmt::format("\n  {:>2}: {}", i - skip, symbols ? demangle_frame(symbols[i]) : fmt::format("{}", frames[i]));
  }
  // One allocation holds the array and its strings, so one free releases both.
  std::free(symbols);
  return out;
}

}  // namespace

void set_panic_display(PanicDisplay display) { g_display.store(display); }

bool begin_panic() { return !g_panicking.exchange(true); }

void report_panic(std::string_view location, std::string_view message, int skip_frames) {
  const std::string backtrace = capture_backtrace(skip_frames);
  kLog.error("panic at {}: {}\n{}", location, message, backtrace);
  if (const PanicDisplay display = g_display.load()) display(location, message);
}

void panic(std::string_view message, std::source_location where) {
  if (!g_panicking.exchange(true)) {
    // The 2 skips `capture_backtrace` and `report_panic`.
    report_panic(fmt::format("{}:{}", short_file(where.file_name()), where.line()), message, 2);
  }
  ::signal(SIGABRT, SIG_DFL);
  // With the default action restored, abort ends the process without entering an installed SIGABRT
  // handler.
  std::abort();
}

}  // namespace corvane
