// The kernel layer's own controls, beyond what the Windows kernel offers: what the driver
// host and the tests use to load the driver, open its devices, drive the clock, inject
// faults, fire cancels at chosen moments and check that nothing is left behind.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/wdm.h"

// ---- Rule violations ----
// A broken kernel rule (lock order, IRQL, a request completed twice, pool corruption...).
// The default handler prints the text and aborts; a test of the checker itself can install
// a handler that records instead.
[[noreturn]] void KxFatal(const std::string& text);
void KxViolation(const std::string& text);
void KxSetViolationHandler(std::function<void(const std::string&)> handler);

// ---- Lock rule ----
// Locks are named after initialisation; unnamed locks are checked under the name "spinlock".
void KxNameSpinLock(PKSPIN_LOCK lock, const char* name);
// Taking `inner` while `outer` is held is allowed; every other nesting is a violation.
// The inner name KX_COMPLETION allows completing a request while `outer` is held.
void KxAllowLockNesting(const char* outer, const char* inner);
inline constexpr const char* KX_COMPLETION = "IoCompleteRequest";
int KxHeldSpinLockCount();

// ---- Clock ----
// The simulated clock starts at 10 s of "uptime" and moves only when a test moves it;
// DPCs of due timers run on the moving thread. The real clock is CLOCK_MONOTONIC with a
// DPC thread of its own. Switching resets every timer and the granted resolution.
void KxUseSimulatedClock(ULONG64 counter_frequency = 10'000'000);
void KxUseRealClock(ULONG64 counter_frequency = 10'000'000);
bool KxClockIsSimulated();
ULONG64 KxNowNs();
// Moves the simulated clock forward, running every timer expiry on the way in order.
void KxAdvanceTime(ULONG64 ns);
// A stall: the clock moves forward without DPCs running; each overdue timer then fires
// once and re-arms on its grid after the new time. In real mode the DPC thread sleeps.
void KxStallTime(ULONG64 ns);
// What ExSetTimerResolution(…, TRUE) grants, in 100 ns units (default 5000 = 0.5 ms, as
// Windows' finest; 10 = 1 us on the real clock, which Linux's high-resolution timers give).
// Without any holder the resolution is the system default 156250 (15.625 ms).
void KxSetTimerResolutionGrant(ULONG units);
ULONG KxCurrentTimerResolution();
// Called on the DPC thread with how late each DPC ran against its ideal grid time.
void KxSetDpcLatenessObserver(std::function<void(LONG64 lateness_ns)> observer);
// Waits for a KEVENT (user-mode wait of the host's engine); true when signalled.
bool KxWaitForEvent(PKEVENT event, ULONG64 timeout_ns);
// Number of armed timers (leak check).
int KxArmedTimerCount();

// ---- Pool ----
struct KxPoolUsage {
  std::size_t allocations = 0;
  std::size_t bytes = 0;
};
KxPoolUsage KxPoolUsageForTag(ULONG tag);
// Lists each live allocation with the tag ("tag 'Cvne': 2 allocations, 33000 bytes: ...").
std::string KxPoolReport(ULONG tag);
// The `skip`+1-th to `skip`+`count`-th allocations with `tag` fail.
void KxPoolInjectFailure(ULONG tag, int skip, int count = 1);
void KxPoolClearFailures();
constexpr ULONG KxMakeTag(const char (&text)[5]) {
  return static_cast<ULONG>(static_cast<UCHAR>(text[0])) | static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8 |
         static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16 | static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24;
}

// ---- Named fault points ----
// Kernel and port-class routines consult their fault point (named after the routine)
// and fail with the injected status: the `skip`+1-th to `skip`+`count`-th calls fail.
void KxInjectFailure(const std::string& point, NTSTATUS status, int skip = 0, int count = 1);
void KxClearFailures();
NTSTATUS KxFailPoint(const char* point);

// ---- Debug output ----
struct KxDebugLine {
  ULONG component;
  ULONG level;
  std::string text;  // as formatted, line feed included
};
std::vector<KxDebugLine> KxDebugLines();
// The texts only, each without its final line feed.
std::vector<std::string> KxDebugTexts();
void KxClearDebugLines();
// Every line also goes to this sink (the host logs them).
void KxSetDebugSink(std::function<void(const KxDebugLine&)> sink);
// Formats like DbgPrintEx (exposed for tests of the formatter).
std::string KxFormatDebug(const char* format, ...);

// ---- Performance counter, interrupt time and pointers in texts ----
// "%p" the way DbgPrintEx prints it: 16 upper-case hexadecimal digits.
std::string KxPointerText(const void* p);
std::u16string KxUtf16(std::string_view utf8);
std::string KxUtf8(std::u16string_view utf16);
std::string KxUtf8(PCUNICODE_STRING string);

// ---- Requests seen from the I/O manager ----
constexpr ACCESS_MASK GENERIC_READ = 0x80000000u;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000u;

struct KxFile;

// One request that the I/O manager sent. Completion is signalled once.
struct KxIoRequest {
  IRP irp{};
  IO_STACK_LOCATION stack{};
  MDL mdl{};
  KxFile* file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  void* user_output = nullptr;
  ULONG output_length = 0;
  ULONG method = 0;
  bool marked_pending = false;
  std::atomic<bool> completed{false};
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  char boost = 0;
  std::function<void(KxIoRequest&)> on_done;
  std::shared_ptr<KxIoRequest> self;  // keeps the record alive until completion
  std::mutex mutex;
  std::condition_variable done_cv;

  bool done() const { return completed.load(std::memory_order_acquire); }
  // Waits for completion (real clock); true when completed.
  bool wait(ULONG64 timeout_ns);
};
using KxIo = std::shared_ptr<KxIoRequest>;

// Where a cancel can be fired on purpose.
enum class KxCancelPoint {
  BeforeDispatch,           // the request is cancelled before the driver sees it
  AfterSetCancelRoutine,    // right after the driver set a cancel routine
  BeforeClearCancelRoutine  // right before the driver clears its cancel routine
};
// The hook runs at those points (on the driver's thread, possibly with its locks held).
void KxSetCancelHook(std::function<void(PIRP, KxCancelPoint)> hook);
// Cancels the request as another processor would: the cancel flag is set and the cancel
// routine taken now; the routine runs once this thread holds no spin lock.
BOOLEAN KxCancelIrpDeferred(PIRP irp);

// Opens `path`: "\\.\NAME" (through \DosDevices\NAME), an object name such as
// "\Device\X" or a device-interface link; the request goes to the top of the device's
// stack. STATUS_OBJECT_NAME_NOT_FOUND when nothing answers to the name.
NTSTATUS KxCreateFile(std::u16string_view path, ACCESS_MASK access, KxFile** file);
// Sends IRP_MJ_DEVICE_CONTROL. The output buffer must stay valid until completion.
KxIo KxDeviceIoControlAsync(KxFile* file, ULONG code, const void* input, ULONG input_length, void* output,
                            ULONG output_length, std::function<void(KxIoRequest&)> on_done = {});
// Cancels every waiting request of the handle (or the one given), as CancelIoEx does.
void KxCancelIo(KxFile* file, KxIoRequest* only = nullptr);
// Cleanup, then close once the handle's requests are done (a request still waiting
// after cleanup is a violation: the driver must end them at cleanup).
void KxCloseHandle(KxFile* file);
// Sends a request of another major function to a handle's device (read, write, flush...).
KxIo KxSendFileRequest(KxFile* file, UCHAR major);
// Sends a request that no handle carries (power, system control, PnP) to a device.
KxIo KxSendDeviceRequest(PDEVICE_OBJECT device, UCHAR major, UCHAR minor = 0);
int KxOutstandingRequestCount();
PDEVICE_OBJECT KxFileDevice(KxFile* file);
PFILE_OBJECT KxFileObject(KxFile* file);
int KxPowerIrpsStarted();

// ---- Drivers, devices and names ----
using PDRIVER_INITIALIZE = NTSTATUS (*)(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
// Creates the driver object and runs its entry; null (and the status) when entry fails.
PDRIVER_OBJECT KxLoadDriver(PDRIVER_INITIALIZE entry, std::u16string_view name, NTSTATUS* status);
// Runs the unload routine and deletes the driver object.
void KxUnloadDriver(PDRIVER_OBJECT driver);
// A physical device object as the bus driver would report it.
PDEVICE_OBJECT KxCreatePdo();
void KxDeletePdo(PDEVICE_OBJECT pdo);
NTSTATUS KxAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
// The PnP manager's start and removal requests, sent to the top of the PDO's stack.
NTSTATUS KxStartDevice(PDEVICE_OBJECT pdo);
NTSTATUS KxRemoveDevice(PDEVICE_OBJECT pdo);
// A device object of a driver gone before (its name stays taken).
PDEVICE_OBJECT KxCreateStaleDevice(std::u16string_view name);
NTSTATUS KxCreateStaleLink(std::u16string_view link, std::u16string_view target);
bool KxObjectExists(std::u16string_view name);
// Where a symbolic link points (empty when it is none).
std::u16string KxLinkTarget(std::u16string_view link);
// The object name of a device ("" when unnamed).
std::u16string KxDeviceName(PDEVICE_OBJECT device);
// Enabled interface links of a class (SetupDiGetClassDevs with DIGCF_PRESENT).
std::vector<std::u16string> KxDeviceInterfaces(const GUID& interface_class);
int KxDeviceObjectCount(PDRIVER_OBJECT driver);
std::vector<std::u16string> KxObjectNames();
// Drops every object, timer, failure and captured line (between tests).
void KxResetMachine();
