// The kernel layer's own checks: the lock rule, debug formatting, pool accounting and
// guards, timers on the simulated clock.
#include <gtest/gtest.h>

#include "kernel/kx.h"

namespace {

// Checks the emulated kernel by itself, with no driver loaded. The fixture resets the machine and
// then collects broken rules as texts, so a test can break a rule on purpose, carry on and compare
// the list afterwards. Time moves under the test's control in the timer test, which lets it expect
// exact tick times. The handler captures the fixture and is therefore removed in TearDown.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KxResetMachine();
    KxSetViolationHandler([this](const std::string& t) { violations.push_back(t); });
  }
  void TearDown() override { KxSetViolationHandler({}); }
  std::vector<std::string> violations;
};

// Nesting is allowed by lock name and in one direction: taking "event" under "topology" passes,
// while "pcm-ring" under "topology" and "topology" under "event" each add one violation.
TEST_F(KernelTest, LockRuleAllowsOnlyDeclaredNesting) {
  KSPIN_LOCK outer{}, inner{}, other{};
  KeInitializeSpinLock(&outer);
  KxNameSpinLock(&outer, "topology");
  KeInitializeSpinLock(&inner);
  KxNameSpinLock(&inner, "event");
  KeInitializeSpinLock(&other);
  KxNameSpinLock(&other, "pcm-ring");
  KxAllowLockNesting("topology", "event");
  // Each acquire returns the level to go back to: a is PASSIVE_LEVEL, b and c are DISPATCH_LEVEL.
  // The outer lock must be released last, or the level would drop while it is still held.
  KIRQL a = KeAcquireSpinLockRaiseToDpc(&outer);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KIRQL b = KeAcquireSpinLockRaiseToDpc(&inner);
  KeReleaseSpinLock(&inner, b);
  EXPECT_TRUE(violations.empty());
  KIRQL c = KeAcquireSpinLockRaiseToDpc(&other);
  KeReleaseSpinLock(&other, c);
  KeReleaseSpinLock(&outer, a);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0], "lock order: 'pcm-ring' while holding 'topology'");
  // The reverse order of an allowed pair is not allowed either.
  b = KeAcquireSpinLockRaiseToDpc(&inner);
  a = KeAcquireSpinLockRaiseToDpc(&outer);
  KeReleaseSpinLock(&outer, a);
  KeReleaseSpinLock(&inner, b);
  EXPECT_EQ(violations.size(), 2u);
}

// These formats differ from the C library's: %wZ takes a pointer to a counted UNICODE_STRING, %ws
// a 16-bit string, and %p prints 16 digits without a prefix. The value 1 << 40 shows that %llu
// keeps more than 32 bits.
TEST_F(KernelTest, DebugFormatFollowsKernelConventions) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\X");
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {KxFormatDebug("0x%08x", static_cast<ULONG>(0xC000009A)), "0xc000009a"},
      {KxFormatDebug("%lu/%u", ULONG{7}, 8u), "7/8"},
      {KxFormatDebug("%llu", ULONG64{1} << 40), "1099511627776"},
      {KxFormatDebug("%wZ|%ws", &name, u"Wave"), "\\Device\\X|Wave"},
      {KxFormatDebug("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234"},
      {KxFormatDebug("%d%%", -5), "-5%"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // The recorded text has lost its trailing newline.
  DbgPrintEx(79, 3, "x=%u\n", 3u);
  ASSERT_EQ(KxDebugTexts(), std::vector<std::string>{"x=3"});
}

TEST_F(KernelTest, PoolAccountsByTagAndInjectsFailures) {
  constexpr ULONG tag = KxMakeTag("Test");
  void* a = ExAllocatePool2(POOL_FLAG_NON_PAGED, 100, tag);
  void* b = ExAllocatePool2(POOL_FLAG_NON_PAGED, 28, tag);
  EXPECT_EQ(static_cast<unsigned char*>(a)[99], 0);
  EXPECT_EQ(KxPoolUsageForTag(tag).allocations, 2u);
  // The sum is of the requested sizes, 100 + 28; guard bytes are not counted.
  EXPECT_EQ(KxPoolUsageForTag(tag).bytes, 128u);
  // The 1 is the number of allocations that still succeed, so c is granted and the one after it
  // returns null.
  KxPoolInjectFailure(tag, 1);
  void* c = ExAllocatePool2(POOL_FLAG_NON_PAGED, 1, tag);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 1, tag), nullptr);
  ExFreePoolWithTag(a, tag);
  ExFreePoolWithTag(b, tag);
  // A wrong tag is reported, but the block is freed all the same, and the count of its real tag
  // falls to 0.
  ExFreePoolWithTag(c, KxMakeTag("Oops"));
  ASSERT_EQ(violations.size(), 1u);  // wrong tag on free
  EXPECT_EQ(KxPoolUsageForTag(tag).allocations, 0u);
  // Paged pool at DISPATCH_LEVEL breaks the rules.
  KIRQL old = KeRaiseIrqlToDpcLevel();
  void* paged = ExAllocatePool2(POOL_FLAG_PAGED, 8, tag);
  KeLowerIrql(old);
  EXPECT_EQ(violations.size(), 2u);
  // Breaking the rule is recorded without stopping the call, so the block still has to be freed,
  // here after the level is lowered again.
  ExFreePool(paged);
}

TEST_F(KernelTest, GuardBytesCatchOverruns) {
  constexpr ULONG tag = KxMakeTag("Test");
  auto* p = static_cast<unsigned char*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, tag));
  p[16] = 0;
  // The death test runs the free in a child process. The parent's block stays allocated, with the
  // damaged byte just past its 16 bytes.
  EXPECT_DEATH(ExFreePoolWithTag(p, tag), "guard bytes overwritten");
  p[16] = 0xFD;  // mended, so this process can free it
  ExFreePoolWithTag(p, tag);
}

// The DPC gets this object through its context pointer, so it must outlive the timer; the test
// cancels the timer before ticks goes out of scope.
struct Ticks {
  static void Dpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<Ticks*>(context);
    self->times.push_back(KxNowNs());
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  }
  std::vector<ULONG64> times;
};

TEST_F(KernelTest, PeriodicTimerStaysOnItsGridAndHonoursTheResolution) {
  KxUseSimulatedClock();
  KxSetTimerResolutionGrant(5000);
  Ticks ticks;
  KTIMER timer;
  KDPC dpc;
  KeInitializeTimer(&timer);
  KeInitializeDpc(&dpc, Ticks::Dpc, &ticks);
  ExSetTimerResolution(1, TRUE);
  ULONG64 start = KxNowNs();
  // Negative due times are relative, in units of 100 ns: -20000 is 2 ms, the same as the period.
  // KxAdvanceTime counts in nanoseconds, so 20 ms give ten ticks.
  KeSetTimerEx(&timer, LARGE_INTEGER{.QuadPart = -20000}, 2, &dpc);
  KxAdvanceTime(20'000'000);
  ASSERT_EQ(ticks.times.size(), 10u);
  for (size_t i = 0; i < ticks.times.size(); ++i) EXPECT_EQ(ticks.times[i] - start, 2'000'000 * (i + 1));
  // A stall: one late tick, then back on the grid.
  ticks.times.clear();
  // The stall runs from 20 to 27 ms and swallows the ticks due at 22, 24 and 26. They become one
  // at 27, and the next comes at 28, not 29.
  KxStallTime(7'000'000);
  KxAdvanceTime(2'000'000);
  ASSERT_EQ(ticks.times.size(), 2u);
  EXPECT_EQ(ticks.times[0] - start, 27'000'000u);
  EXPECT_EQ(ticks.times[1] - start, 28'000'000u);
  // A coarse grant: the DPC runs at the resolution's steps, however short the period.
  ticks.times.clear();
  KxSetTimerResolutionGrant(156250);
  // This covers 29 to 129 ms after the start. The grant of 156250 is 15.625 ms, so the ticks fall
  // at 31.25, 46.875 and so on up to 125 ms, where the 2 ms period alone would give about fifty.
  KxAdvanceTime(100'000'000);
  EXPECT_EQ(ticks.times.size(), 7u);  // 10.03125 s to 10.125 s
  for (ULONG64 t : ticks.times) EXPECT_EQ(t % 15'625'000, 0u);
  KeCancelTimer(&timer);
  ExSetTimerResolution(0, FALSE);
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  EXPECT_EQ(frequency.QuadPart, 10'000'000);
  EXPECT_EQ(static_cast<ULONG64>(counter.QuadPart), KxNowNs() / 100);
}

}  // namespace
