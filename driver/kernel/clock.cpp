// Clocks, timers, DPCs and events.
//
// One clock serves the performance counter, the interrupt time and the timers. The
// simulated clock only moves when a test moves it, and the DPCs of expired timers run on
// the moving thread in due order; the real clock follows CLOCK_MONOTONIC and a DPC thread
// runs them. A periodic timer is re-armed on the grid anchored at its first due time, and
// its expiry is rounded up to the granted timer resolution, as the clock interrupt does.
#include <pthread.h>
#include <sys/prctl.h>
#include <sched.h>

#include <chrono>
#include <map>
#include <thread>

#include "kernel/kx.h"

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr ULONG64 kBootNs = 10'000'000'000ull;  // the simulated clock starts at 10 s uptime
constexpr ULONG kDefaultResolution = 156250;    // 15.625 ms, the system default

struct Timer {
  bool armed = false;
  ULONG64 due_ns = 0;     // ideal grid time of the next expiry
  ULONG64 period_ns = 0;  // 0: one shot
  PKDPC dpc = nullptr;
};

struct Clock {
  std::mutex mutex;
  std::condition_variable changed;      // timers changed or DPC finished
  bool simulated = true;
  ULONG64 frequency = 10'000'000;
  ULONG64 sim_now = kBootNs;
  std::chrono::steady_clock::time_point real_origin = std::chrono::steady_clock::now();
  std::map<ULONG, Timer> timers;
  ULONG next_id = 1;
  int dpc_running = 0;
  std::thread::id dpc_thread_id;
  ULONG grant = 5000;
  int resolution_holders = 0;
  ULONG64 stall_ns = 0;  // real mode: pending stall of the DPC thread
  std::function<void(LONG64)> lateness_observer;
  std::thread real_thread;
  bool stop_thread = false;

  ~Clock() {
    if (!real_thread.joinable()) return;
    {
      std::lock_guard lock(mutex);
      stop_thread = true;
    }
    changed.notify_all();
    real_thread.join();
  }
};

Clock& the_clock() {
  static Clock c;
  return c;
}

ULONG64 now_locked(Clock& c) {
  if (c.simulated) return c.sim_now;
  auto elapsed = std::chrono::steady_clock::now() - c.real_origin;
  return kBootNs + static_cast<ULONG64>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

ULONG64 resolution_ns(Clock& c) {
  ULONG units = c.resolution_holders > 0 ? c.grant : kDefaultResolution;
  return static_cast<ULONG64>(units) * 100;
}

// The moment the clock interrupt notices an expiry due at `due`.
ULONG64 fire_time(Clock& c, ULONG64 due) {
  ULONG64 r = resolution_ns(c);
  if (r <= 1) return due;
  return (due + r - 1) / r * r;
}

// Finds the earliest expiry; false when no timer is armed.
bool earliest(Clock& c, ULONG& id, ULONG64& when) {
  bool found = false;
  for (auto& [tid, t] : c.timers) {
    if (!t.armed) continue;
    ULONG64 f = fire_time(c, t.due_ns);
    if (!found || f < when) {
      found = true;
      id = tid;
      when = f;
    }
  }
  return found;
}

// Takes the expiry of timer `id` at `when`: re-arms or disarms, returns the DPC and the
// ideal time for the lateness observer. Called with the mutex held.
PKDPC take_expiry(Clock& c, ULONG id, ULONG64 when, ULONG64* ideal) {
  Timer& t = c.timers[id];
  *ideal = t.due_ns;
  PKDPC dpc = t.dpc;
  if (t.period_ns == 0) {
    t.armed = false;
  } else {
    // The next grid point after `when` (a long stall skips many at once).
    if (t.due_ns <= when) t.due_ns += ((when - t.due_ns) / t.period_ns + 1) * t.period_ns;
    while (fire_time(c, t.due_ns) <= when) t.due_ns += t.period_ns;
  }
  return dpc;
}

void run_dpc(Clock& c, std::unique_lock<std::mutex>& lock, PKDPC dpc, LONG64 lateness) {
  ++c.dpc_running;
  auto observer = c.lateness_observer;
  lock.unlock();
  if (observer) observer(lateness);
  if (dpc && dpc->DeferredRoutine) {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    dpc->DeferredRoutine(dpc, dpc->DeferredContext, nullptr, nullptr);
    if (KxHeldSpinLockCount() != 0) KxViolation("a DPC returned holding a spin lock");
    KeLowerIrql(old);
  }
  lock.lock();
  --c.dpc_running;
  c.changed.notify_all();
}

void real_thread_body() {
  Clock& c = the_clock();
  pthread_setname_np(pthread_self(), "kx-dpc");
  // Best effort: a real-time priority keeps the 2 ms grid steady; without the privilege
  // the thread runs at normal priority.
  sched_param param{};
  param.sched_priority = 10;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  // Wake-ups exactly at the expiry, not up to the default 50 us later.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  std::unique_lock lock(c.mutex);
  c.dpc_thread_id = std::this_thread::get_id();
  while (!c.stop_thread) {
    if (c.stall_ns > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(c.stall_ns);
      c.stall_ns = 0;
      // No timer fires meanwhile; stopping the clock ends the stall at once.
      c.changed.wait_until(lock, until, [&] { return c.stop_thread; });
      continue;
    }
    ULONG id = 0;
    ULONG64 when = 0;
    if (!earliest(c, id, when)) {
      c.changed.wait(lock);
      continue;
    }
    ULONG64 now = now_locked(c);
    if (when > now) {
      c.changed.wait_until(lock, c.real_origin + std::chrono::nanoseconds(when - kBootNs));
      continue;
    }
    ULONG64 ideal = 0;
    PKDPC dpc = take_expiry(c, id, now, &ideal);
    run_dpc(c, lock, dpc, static_cast<LONG64>(now_locked(c) - ideal));
  }
}

void stop_real_thread(Clock& c, std::unique_lock<std::mutex>& lock) {
  if (!c.real_thread.joinable()) return;
  c.stop_thread = true;
  c.changed.notify_all();
  lock.unlock();
  c.real_thread.join();
  lock.lock();
  c.stop_thread = false;
}

std::mutex g_event_mutex;
std::condition_variable g_event_cv;

}  // namespace

void KxUseSimulatedClock(ULONG64 counter_frequency) {
  Clock& c = the_clock();
  std::unique_lock lock(c.mutex);
  stop_real_thread(c, lock);
  c.simulated = true;
  c.frequency = counter_frequency;
  c.sim_now = kBootNs;
  c.timers.clear();
  c.resolution_holders = 0;
  c.grant = 5000;
}

void KxUseRealClock(ULONG64 counter_frequency) {
  Clock& c = the_clock();
  std::unique_lock lock(c.mutex);
  stop_real_thread(c, lock);
  c.simulated = false;
  c.frequency = counter_frequency;
  c.real_origin = std::chrono::steady_clock::now();
  c.timers.clear();
  c.resolution_holders = 0;
  // Linux's high-resolution timers need no coarse clock interrupt: 1 us is granted.
  c.grant = 10;
  c.real_thread = std::thread(real_thread_body);
}

bool KxClockIsSimulated() {
  std::lock_guard lock(the_clock().mutex);
  return the_clock().simulated;
}

ULONG64 KxNowNs() {
  Clock& c = the_clock();
  std::lock_guard lock(c.mutex);
  return now_locked(c);
}

void KxAdvanceTime(ULONG64 ns) {
  Clock& c = the_clock();
  std::unique_lock lock(c.mutex);
  if (!c.simulated) KxFatal("KxAdvanceTime on the real clock");
  ULONG64 target = c.sim_now + ns;
  for (;;) {
    ULONG id = 0;
    ULONG64 when = 0;
    if (!earliest(c, id, when) || when > target) break;
    if (when > c.sim_now) c.sim_now = when;
    ULONG64 ideal = 0;
    PKDPC dpc = take_expiry(c, id, c.sim_now, &ideal);
    run_dpc(c, lock, dpc, static_cast<LONG64>(c.sim_now - ideal));
  }
  c.sim_now = target;
}

void KxStallTime(ULONG64 ns) {
  Clock& c = the_clock();
  std::unique_lock lock(c.mutex);
  if (!c.simulated) {
    c.stall_ns = ns;
    c.changed.notify_all();
    return;
  }
  c.sim_now += ns;
  // Each overdue timer fires once, late, then continues on its grid.
  std::vector<std::pair<PKDPC, ULONG64>> due;
  for (auto& [id, t] : c.timers) {
    if (t.armed && fire_time(c, t.due_ns) <= c.sim_now) {
      ULONG64 ideal = 0;
      due.emplace_back(take_expiry(c, id, c.sim_now, &ideal), ideal);
    }
  }
  for (auto& [dpc, ideal] : due) run_dpc(c, lock, dpc, static_cast<LONG64>(c.sim_now - ideal));
}

void KxSetTimerResolutionGrant(ULONG units) {
  std::lock_guard lock(the_clock().mutex);
  the_clock().grant = units;
}

ULONG KxCurrentTimerResolution() {
  Clock& c = the_clock();
  std::lock_guard lock(c.mutex);
  return c.resolution_holders > 0 ? c.grant : kDefaultResolution;
}

void KxSetDpcLatenessObserver(std::function<void(LONG64)> observer) {
  std::lock_guard lock(the_clock().mutex);
  the_clock().lateness_observer = std::move(observer);
}

int KxArmedTimerCount() {
  Clock& c = the_clock();
  std::lock_guard lock(c.mutex);
  int n = 0;
  for (auto& [id, t] : c.timers) n += t.armed ? 1 : 0;
  return n;
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
  Clock& c = the_clock();
  std::lock_guard lock(c.mutex);
  if (frequency) frequency->QuadPart = static_cast<LONGLONG>(c.frequency);
  LARGE_INTEGER value;
  value.QuadPart = static_cast<LONGLONG>(static_cast<u128>(now_locked(c)) * c.frequency / 1'000'000'000u);
  return value;
}

ULONGLONG KeQueryInterruptTime() { return KxNowNs() / 100; }

ULONG ExSetTimerResolution(ULONG desired_time, BOOLEAN set_resolution) {
  (void)desired_time;
  Clock& c = the_clock();
  std::lock_guard lock(c.mutex);
  if (set_resolution) {
    ++c.resolution_holders;
  } else if (c.resolution_holders > 0) {
    --c.resolution_holders;
  }
  c.changed.notify_all();
  return c.resolution_holders > 0 ? c.grant : kDefaultResolution;
}

void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = context;
}

void KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, 0); }

void KeInitializeTimerEx(PKTIMER timer, LONG) {
  Clock& c = the_clock();
  std::lock_guard lock(c.mutex);
  timer->Id = c.next_id++;
  timer->Initialised = 1;
  c.timers[timer->Id] = Timer{};
}

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER due_time, LONG period_ms, PKDPC dpc) {
  Clock& c = the_clock();
  std::lock_guard lock(c.mutex);
  if (!timer->Initialised) KxFatal("KeSetTimerEx on a timer that was never initialised");
  Timer& t = c.timers[timer->Id];
  BOOLEAN was = t.armed ? TRUE : FALSE;
  ULONG64 now = now_locked(c);
  ULONG64 delay = due_time.QuadPart < 0 ? static_cast<ULONG64>(-due_time.QuadPart) * 100
                                        : (static_cast<ULONG64>(due_time.QuadPart) * 100 > now
                                               ? static_cast<ULONG64>(due_time.QuadPart) * 100 - now
                                               : 0);
  t.armed = true;
  t.due_ns = now + delay;
  t.period_ns = static_cast<ULONG64>(period_ms) * 1'000'000;
  t.dpc = dpc;
  c.changed.notify_all();
  return was;
}

BOOLEAN KeCancelTimer(PKTIMER timer) {
  Clock& c = the_clock();
  std::lock_guard lock(c.mutex);
  auto it = c.timers.find(timer->Id);
  if (it == c.timers.end()) return FALSE;
  BOOLEAN was = it->second.armed ? TRUE : FALSE;
  it->second.armed = false;
  c.changed.notify_all();
  return was;
}

void KeFlushQueuedDpcs() {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) KxViolation("KeFlushQueuedDpcs above PASSIVE_LEVEL");
  Clock& c = the_clock();
  std::unique_lock lock(c.mutex);
  if (c.simulated) return;  // DPCs run on the thread that moves the clock
  if (std::this_thread::get_id() == c.dpc_thread_id) return;
  c.changed.wait(lock, [&] { return c.dpc_running == 0; });
}

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  event->Type = type;
  __atomic_store_n(&event->Signaled, state ? 1 : 0, __ATOMIC_RELEASE);
}

LONG KeSetEvent(PKEVENT event, LONG, BOOLEAN) {
  LONG old;
  {
    std::lock_guard lock(g_event_mutex);
    old = __atomic_exchange_n(&event->Signaled, 1, __ATOMIC_ACQ_REL);
  }
  g_event_cv.notify_all();
  return old;
}

void KeClearEvent(PKEVENT event) { __atomic_store_n(&event->Signaled, 0, __ATOMIC_RELEASE); }
LONG KeReadStateEvent(PKEVENT event) { return __atomic_load_n(&event->Signaled, __ATOMIC_ACQUIRE); }

bool KxWaitForEvent(PKEVENT event, ULONG64 timeout_ns) {
  std::unique_lock lock(g_event_mutex);
  bool ok = g_event_cv.wait_for(lock, std::chrono::nanoseconds(timeout_ns),
                                [&] { return __atomic_load_n(&event->Signaled, __ATOMIC_ACQUIRE) != 0; });
  if (ok && event->Type == SynchronizationEvent) __atomic_store_n(&event->Signaled, 0, __ATOMIC_RELEASE);
  return ok;
}

void KxResetClock() { KxUseSimulatedClock(); }
