/*
 * Turns termination signals into ordinary function calls on one dedicated thread. They are blocked
 * first and then collected with sigwait, so the handler may take locks and allocate, which an
 * asynchronous signal handler may not.
 */
#include "platform/console_control.hpp"

#include <signal.h>

#include <memory>
#include <mutex>

#include "base/thread.hpp"

namespace corvane {
namespace {

std::mutex g_mutex;
std::shared_ptr<std::function<void()>> g_handler;
bool g_started = false;

sigset_t console_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

void wait_for_signals() {
  const sigset_t set = console_signals();
  for (;;) {
    int signal_number = 0;
    if (::sigwait(&set, &signal_number) != 0) continue;
    std::shared_ptr<std::function<void()>> handler;
    {
      std::lock_guard lock(g_mutex);
      // Copied so that the handler runs without the lock and survives being replaced meanwhile.
      handler = g_handler;
    }
    if (handler) {
      (*handler)();
      continue;
    }
    // No handler yet: the default action, which ends the process.
    ::signal(signal_number, SIG_DFL);
    // While blocked, the raised signal would only stay pending, so this thread unblocks that one.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal_number);
  }
}

}  // namespace

void init_process_signals() {
  ::signal(SIGPIPE, SIG_IGN);
  // New threads inherit this mask, so it is set before the first is spawned.
  const sigset_t set = console_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::lock_guard lock(g_mutex);
  if (g_started) return;
  g_started = spawn_detached("corvane-ctrl-c", wait_for_signals).has_value();
}

Result<void> install_console_handler(std::function<void()> handler) {
  std::lock_guard lock(g_mutex);
  if (!g_started) return fail("the signal thread is not running");
  g_handler = std::make_shared<std::function<void()>>(std::move(handler));
  return {};
}

}  // namespace corvane
