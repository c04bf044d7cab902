// IRQL, spin locks with the lock-order checker, rule violations and named fault points.
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "kernel/kx.h"

namespace {

// Guards the handler and the allowed nestings. It is not recursive, so nothing may call
// KxViolation while holding it.
std::mutex g_rule_mutex;
std::function<void(const std::string&)> g_violation_handler;
// Pairs of (outer, inner) names. Direction matters: allowing A then B doesn't allow B then A.
std::set<std::pair<std::string, std::string>> g_allowed_nesting;

thread_local KIRQL t_irql = PASSIVE_LEVEL;
constexpr int kMaxHeld = 16;
thread_local const KSPIN_LOCK* t_held[kMaxHeld];
thread_local int t_held_count = 0;

// All unnamed locks share one name, so a nesting rule for "spinlock" covers every one of them.
const char* lock_name(const KSPIN_LOCK* lock) { return lock->Name ? lock->Name : "spinlock"; }

// The first `skip` hits pass, the next `count` fail with `status`, and later ones pass again: skip
// 2 and count 1 fail just the third hit.
struct FaultPoint {
  NTSTATUS status;
  int skip;
  int count;
};
std::mutex g_fault_mutex;
std::map<std::string, FaultPoint> g_faults;
std::atomic<bool> g_any_fault{false};

}  // namespace

// Runs cancel routines deferred by KxCancelIrpDeferred (io.cpp) once no lock is held.
void KxRunDeferredCancels();

void KxFatal(const std::string& text) {
  std::fprintf(stderr, "kernel layer: fatal: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

void KxViolation(const std::string& text) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(g_rule_mutex);
    // Copied so that the handler runs outside the mutex and can itself call KxSetViolationHandler
    // without deadlock.
    handler = g_violation_handler;
  }
  if (handler) {
    // A handler that returns lets the violating call carry on, so callers of KxViolation still
    // need a sensible path after it.
    handler(text);
    return;
  }
  KxFatal(text);
}

void KxSetViolationHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(g_rule_mutex);
  g_violation_handler = std::move(handler);
}

void KxListFastFail(const char* what) { KxFatal(std::string("fast-fail: corrupted list entry in ") + what); }

KIRQL KeGetCurrentIrql() { return t_irql; }

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old = t_irql;
  if (old > DISPATCH_LEVEL) KxViolation("KeRaiseIrqlToDpcLevel above DISPATCH_LEVEL");
  t_irql = DISPATCH_LEVEL;
  return old;
}

void KeLowerIrql(KIRQL new_irql) {
  if (new_irql > t_irql) KxViolation("KeLowerIrql to a higher IRQL");
  t_irql = new_irql;
}

void KxNameSpinLock(PKSPIN_LOCK lock, const char* name) { lock->Name = name; }

void KxAllowLockNesting(const char* outer, const char* inner) {
  std::lock_guard lock(g_rule_mutex);
  g_allowed_nesting.emplace(outer, inner);
}

int KxHeldSpinLockCount() { return t_held_count; }

// Checks every lock this thread holds against taking `inner` (a lock name or KX_COMPLETION).
void KxCheckNesting(const char* inner) {
  if (t_held_count == 0) return;
  std::string violation;
  {
    std::lock_guard lock(g_rule_mutex);
    for (int i = 0; i < t_held_count; ++i) {
      const char* outer = lock_name(t_held[i]);
      if (!g_allowed_nesting.contains({outer, inner})) {
        // Only recorded here; KxViolation takes g_rule_mutex again, so it has to wait until the
        // guard is gone.
        violation = std::string("lock order: '") + inner + "' while holding '" + outer + "'";
        break;
      }
    }
  }
  if (!violation.empty()) KxViolation(violation);
}

void KeInitializeSpinLock(PKSPIN_LOCK lock) {
  // Leaves Name alone, so a name given before initialization survives it.
  __atomic_store_n(&lock->State, 0, __ATOMIC_RELEASE);
}

static void acquire(PKSPIN_LOCK lock) {
  for (int i = 0; i < t_held_count; ++i) {
    // Tested before the spin, which would otherwise wait forever for this same thread.
    if (t_held[i] == lock) KxFatal(std::string("spin lock '") + lock_name(lock) + "' taken twice on one thread");
  }
  // Runs before the wait, so a forbidden order is reported even when no other thread contends.
  KxCheckNesting(lock_name(lock));
  int spins = 0;
  while (__atomic_exchange_n(&lock->State, 1, __ATOMIC_ACQUIRE) != 0) {
    // Waits with plain loads, which leave the cache line shared, and retries the exchange only
    // once the lock looks free. After 64 rounds it yields, so that a holder without a processor
    // can run.
    while (__atomic_load_n(&lock->State, __ATOMIC_RELAXED) != 0) {
      if (++spins > 64) {
        sched_yield();
      } else {
        __builtin_ia32_pause();
      }
    }
  }
  if (t_held_count == kMaxHeld) KxFatal("too many spin locks held");
  t_held[t_held_count++] = lock;
}

static void release(PKSPIN_LOCK lock) {
  int found = -1;
  for (int i = t_held_count - 1; i >= 0; --i) {
    if (t_held[i] == lock) {
      found = i;
      break;
    }
  }
  if (found < 0) {
    KxViolation(std::string("spin lock '") + lock_name(lock) + "' released but not held");
    return;
  }
  // Locks may be released in any order: with A, B, C held, releasing B leaves A, C.
  for (int i = found; i + 1 < t_held_count; ++i) t_held[i] = t_held[i + 1];
  --t_held_count;
  __atomic_store_n(&lock->State, 0, __ATOMIC_RELEASE);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
  // Raised before the lock is taken, and lowered only after release, so the lock is never held at
  // the old IRQL.
  KIRQL old = KeRaiseIrqlToDpcLevel();
  acquire(lock);
  return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL old_irql) {
  release(lock);
  KeLowerIrql(old_irql);
  // Waits for the last lock to go and for the IRQL to be restored, so deferred cancel routines
  // start with no lock held by this thread.
  if (t_held_count == 0) KxRunDeferredCancels();
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  if (t_irql != DISPATCH_LEVEL) KxViolation("KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
  acquire(lock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
  release(lock);
  if (t_held_count == 0) KxRunDeferredCancels();
}

void KxInjectFailure(const std::string& point, NTSTATUS status, int skip, int count) {
  std::lock_guard lock(g_fault_mutex);
  // Replaces an earlier setting for the same point, including what was left of its counts.
  g_faults[point] = FaultPoint{status, skip, count};
  g_any_fault.store(true);
}

void KxClearFailures() {
  std::lock_guard lock(g_fault_mutex);
  g_faults.clear();
  g_any_fault.store(false);
}

NTSTATUS KxFailPoint(const char* point) {
  // Spares the mutex when nothing is injected. Relaxed order is enough because the map itself is
  // read only under the mutex.
  if (!g_any_fault.load(std::memory_order_relaxed)) return STATUS_SUCCESS;
  std::lock_guard lock(g_fault_mutex);
  auto it = g_faults.find(point);
  if (it == g_faults.end()) return STATUS_SUCCESS;
  FaultPoint& f = it->second;
  if (f.skip > 0) {
    --f.skip;
    return STATUS_SUCCESS;
  }
  if (f.count <= 0) return STATUS_SUCCESS;
  --f.count;
  return f.status;
}

void KxResetRules() {
  std::lock_guard lock(g_rule_mutex);
  // Clears the nestings only; the violation handler and lock names stay.
  g_allowed_nesting.clear();
}
