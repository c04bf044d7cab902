// Panics on purpose, for the panic-report tests:
//   panic_probe panic|exception|segv|segv-in-malloc|overflow [--headless]
// segv-in-malloc raises SIGSEGV on a worker thread while that thread holds the allocator's
// lock, so a handler that allocates hangs; overflow overflows a worker thread's stack.
#include <malloc.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "app/diagnostics.hpp"
#include "base/panic.hpp"
#include "base/thread.hpp"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Every allocation of this process passes one lock of ours, as glibc's arena lock would:
// a fatal signal raised while it is held stands for a crash inside malloc. (The sanitizers
// bring allocators of their own, so their builds raise the signal without the lock.)
extern "C" void* __libc_malloc(std::size_t);
namespace {
std::atomic_flag g_malloc_lock = ATOMIC_FLAG_INIT;
std::atomic<bool> g_crash_in_malloc{false};
}  // namespace
extern "C" void* malloc(std::size_t size) {
  while (g_malloc_lock.test_and_set(std::memory_order_acquire)) {
  }
  if (g_crash_in_malloc.exchange(false)) std::raise(SIGSEGV);
  void* p = __libc_malloc(size);
  g_malloc_lock.clear(std::memory_order_release);
  return p;
}
void crash_in_malloc() {
  g_crash_in_malloc = true;
  void* p = malloc(16);
  std::memset(p, 0, 16);
}
#else
void crash_in_malloc() { std::raise(SIGSEGV); }
#endif

namespace {

// Recurses until the stack runs out; the volatile buffer keeps each frame.
int overflow(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == -1) return frame[0];
  return overflow(depth + 1) + frame[0];
}

void on_worker(void (*body)()) {
  auto worker = corvane::spawn_thread("corvane-probe-worker", body);
  if (worker) worker->join();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "panic";
  const bool headless = argc > 2 && std::string_view(argv[2]) == "--headless";
  corvane::init_logging(true, "info");
  corvane::install_panic_hook(headless);
  if (mode == "exception") throw std::runtime_error("thrown by the probe");
  if (mode == "segv") std::raise(SIGSEGV);
  if (mode == "segv-in-malloc") on_worker(crash_in_malloc);
  if (mode == "overflow") on_worker([] { std::_Exit(overflow(0)); });
  corvane::panic("first line\nsecond line");
}
