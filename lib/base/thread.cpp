/*
 * Starts named threads with a signal stack of their own. A new thread installs that stack, then
 * sets its name, then runs the body, all on itself, because the stack's record and the full name
 * live in thread-local storage and go when the thread ends.
 */
#include "base/thread.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <system_error>

#include "base/text.hpp"

namespace corvane {
namespace {
thread_local std::string t_name;

// Room for the fatal-signal report (a backtrace and a few writes), with a guard page below.
constexpr std::size_t kSignalStackBytes = 64 * 1024;
constexpr std::size_t kGuardBytes = 4096;

struct SignalStack {
  void* memory = nullptr;
  // The stack is switched off before its memory is unmapped, so that no handler can be started on
  // memory that is gone.
  ~SignalStack() {
    if (memory == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(memory, kSignalStackBytes + kGuardBytes);
  }
};
thread_local SignalStack t_signal_stack;
}  // namespace

void install_signal_stack() {
  if (t_signal_stack.memory != nullptr) return;
  void* memory = ::mmap(nullptr, kSignalStackBytes + kGuardBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                        -1, 0);
  if (memory == MAP_FAILED) return;  // the thread runs on; only a stack overflow goes unreported
  ::mprotect(memory, kGuardBytes, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(memory) + kGuardBytes;
  stack.ss_size = kSignalStackBytes;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, kSignalStackBytes + kGuardBytes);
    return;
  }
  // Recorded only on success, so the destructor undoes nothing that was not installed.
  t_signal_stack.memory = memory;
}

// Linux takes at most 15 bytes and a terminator and refuses a longer name outright; t_name keeps
// the full one.
std::string kernel_thread_name(std::string_view name) { return std::string(utf8_cut(name, 15)); }

void set_current_thread_name(std::string name) {
  pthread_setname_np(pthread_self(), kernel_thread_name(name).c_str());
  t_name = std::move(name);
}

std::string_view current_thread_name() { return t_name; }

Result<std::thread> spawn_thread(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      install_signal_stack();
      set_current_thread_name(std::move(name));
      body();
    });
  } catch (const std::system_error& e) {
    // Reached when the system cannot start a thread. An exception that leaves `body` is on the new
    // thread, does not arrive here and ends the program.
    return fail("{}", e.what());
  }
}

Result<void> spawn_detached(std::string name, std::function<void()> body) {
  auto thread = spawn_thread(std::move(name), std::move(body));
  if (!thread) return std::unexpected(std::move(thread.error()));
  thread->detach();
  return {};
}

}  // namespace corvane
