// Our kernel layer: the part of the Windows kernel that the driver `Corvane` is written
// against, shaped like it (names, argument order, statuses) so the driver reads like a
// driver, and built for testing: IRQL and held spin locks are tracked per thread, the
// driver's lock rule is checked, requests are checked at completion, pool allocations
// are accounted by tag with guard bytes, and clocks and cancels can be driven by a test.
//
// What goes beyond the kernel's own interface (the simulated clock, fault points, the
// I/O manager's user side, captured debug output) is in kx.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// ---- Basic types (Windows x64 sizes) ----
using UCHAR = std::uint8_t;
using USHORT = std::uint16_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using LONG64 = std::int64_t;
using ULONG64 = std::uint64_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using ULONG_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using BOOLEAN = std::uint8_t;
using WCHAR = char16_t;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PVOID = void*;
using NTSTATUS = LONG;
using KIRQL = UCHAR;
using ACCESS_MASK = ULONG;
using DEVICE_TYPE = ULONG;
using POOL_FLAGS = ULONG64;
using CCHAR = std::int8_t;
using CSHORT = std::int16_t;
constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

union LARGE_INTEGER {
  struct { ULONG LowPart; LONG HighPart; } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

struct GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
};
using REFGUID = const GUID&;
using REFIID = const GUID&;
using REFCLSID = const GUID&;
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

struct UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
void RtlFreeUnicodeString(PUNICODE_STRING string);
bool RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);

inline void RtlZeroMemory(PVOID destination, SIZE_T length) { std::memset(destination, 0, length); }
inline void RtlCopyMemory(PVOID destination, const void* source, SIZE_T length) { std::memcpy(destination, source, length); }

// ---- Status codes ----
constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
constexpr NTSTATUS STATUS_PENDING = 0x00000103;
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005u);
constexpr NTSTATUS STATUS_DEVICE_BUSY = static_cast<NTSTATUS>(0x80000011u);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002u);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010u);
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022u);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033u);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034u);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035u);
constexpr NTSTATUS STATUS_DATA_OVERRUN = static_cast<NTSTATUS>(0xC000003Cu);
constexpr NTSTATUS STATUS_DATA_LATE_ERROR = static_cast<NTSTATUS>(0xC000003Du);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009Au);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = static_cast<NTSTATUS>(0xC00000A3u);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BBu);
constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120u);
constexpr NTSTATUS STATUS_DEVICE_CONFIGURATION_ERROR = static_cast<NTSTATUS>(0xC0000182u);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = static_cast<NTSTATUS>(0xC0000184u);
constexpr NTSTATUS STATUS_NOT_FOUND = static_cast<NTSTATUS>(0xC0000225u);
constexpr NTSTATUS STATUS_NO_MATCH = static_cast<NTSTATUS>(0xC0000272u);
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

// ---- IRQL ----
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
KIRQL KeGetCurrentIrql();
KIRQL KeRaiseIrqlToDpcLevel();
void KeLowerIrql(KIRQL new_irql);

// ---- Spin locks ----
// A spin lock that knows its name, so the lock-order checker can name both locks of a
// forbidden nesting. Zeroed memory is a valid, unnamed, free lock.
struct KSPIN_LOCK {
  LONG State;
  const char* Name;
};
using PKSPIN_LOCK = KSPIN_LOCK*;
void KeInitializeSpinLock(PKSPIN_LOCK lock);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock);
inline void KeAcquireSpinLock(PKSPIN_LOCK lock, KIRQL* old_irql) { *old_irql = KeAcquireSpinLockRaiseToDpc(lock); }
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL old_irql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);

// ---- Interlocked operations (full barriers) ----
inline LONG InterlockedExchange(volatile LONG* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG InterlockedIncrement(volatile LONG* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchangeAdd64(volatile LONG64* target, LONG64 value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchange64(volatile LONG64* target, LONG64 value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG64 ReadLong64Acquire(volatile const LONG64* source) { return __atomic_load_n(source, __ATOMIC_ACQUIRE); }
inline void WriteLong64Release(volatile LONG64* target, LONG64 value) { __atomic_store_n(target, value, __ATOMIC_RELEASE); }
inline LONG ReadLongAcquire(volatile const LONG* source) { return __atomic_load_n(source, __ATOMIC_ACQUIRE); }
template <class T>
T* InterlockedExchangePointer(T* volatile* target, T* value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
template <class T>
T* InterlockedCompareExchangePointer(T* volatile* target, T* exchange, T* comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
template <class T>
T* ReadPointerAcquire(T* volatile const* source) {
  return __atomic_load_n(source, __ATOMIC_ACQUIRE);
}

// ---- Doubly linked lists ----
struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))
inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// A corrupted link ends the system with a fast-fail, as the checked list routines do.
void KxListFastFail(const char* what);
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY last = head->Blink;
  if (last->Flink != head) KxListFastFail("InsertTailList");
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY first = head->Flink;
  if (first->Blink != head) KxListFastFail("InsertHeadList");
  entry->Flink = first;
  entry->Blink = head;
  first->Blink = entry;
  head->Flink = entry;
}
inline bool RemoveEntryList(PLIST_ENTRY entry) {
  PLIST_ENTRY next = entry->Flink;
  PLIST_ENTRY prev = entry->Blink;
  if (next->Blink != entry || prev->Flink != entry) KxListFastFail("RemoveEntryList");
  prev->Flink = next;
  next->Blink = prev;
  return next == prev;
}
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  PLIST_ENTRY next = entry->Flink;
  if (entry->Blink != head || next->Blink != entry) KxListFastFail("RemoveHeadList");
  head->Flink = next;
  next->Blink = head;
  return entry;
}

// ---- Pool ----
constexpr POOL_FLAGS POOL_FLAG_NON_PAGED = 0x40;
constexpr POOL_FLAGS POOL_FLAG_PAGED = 0x100;
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };
// Zeroed memory, or null.
PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T bytes, ULONG tag);
// Not zeroed (filled with a pattern so that reads of unset memory show).
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
void ExFreePoolWithTag(PVOID p, ULONG tag);
void ExFreePool(PVOID p);

// ---- Timer resolution, performance counter, interrupt time ----
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
ULONGLONG KeQueryInterruptTime();  // 100 ns units since boot
ULONG ExSetTimerResolution(ULONG desired_time, BOOLEAN set_resolution);

// ---- Events, timers, DPCs ----
enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
struct KEVENT {
  LONG Signaled;
  LONG Type;
};
using PKEVENT = KEVENT*;
void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PKEVENT event, LONG increment, BOOLEAN wait);
void KeClearEvent(PKEVENT event);
LONG KeReadStateEvent(PKEVENT event);

struct KDPC;
using PKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2);
struct KDPC {
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
};
void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);

// A timer. Its bookkeeping lives in the clock; the record only names its slot.
struct KTIMER {
  ULONG Id;
  ULONG Initialised;
};
using PKTIMER = KTIMER*;
void KeInitializeTimer(PKTIMER timer);
void KeInitializeTimerEx(PKTIMER timer, LONG type);
// due_time < 0: relative, in 100 ns units; period in ms (0: one shot). Periodic timers
// are re-armed on the grid anchored at the first due time. TRUE when it was already set.
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER due_time, LONG period_ms, PKDPC dpc);
BOOLEAN KeCancelTimer(PKTIMER timer);
// Waits until every DPC already queued or running has finished.
void KeFlushQueuedDpcs();

// ---- Device and driver objects ----
constexpr DEVICE_TYPE FILE_DEVICE_UNKNOWN = 0x22;
constexpr DEVICE_TYPE FILE_DEVICE_KS = 0x2F;
constexpr DEVICE_TYPE FILE_DEVICE_BUS_EXTENDER = 0x2A;
constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x100;
constexpr ULONG DO_BUFFERED_IO = 0x4;
constexpr ULONG DO_DIRECT_IO = 0x10;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x80;
constexpr ULONG DO_POWER_PAGABLE = 0x2000;

constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_READ = 0x03;
constexpr UCHAR IRP_MJ_WRITE = 0x04;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0e;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0f;
constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_POWER = 0x16;
constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr UCHAR IRP_MJ_PNP = 0x1b;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1b;
constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;

struct IRP;
using PIRP = IRP*;
struct DEVICE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
struct DRIVER_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp);
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT driver);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
using PDRIVER_CANCEL = void (*)(PDEVICE_OBJECT device, PIRP irp);

struct DRIVER_EXTENSION {
  PDRIVER_OBJECT DriverObject;
  PDRIVER_ADD_DEVICE AddDevice;
};

struct DRIVER_OBJECT {
  PDEVICE_OBJECT DeviceObject;  // newest device first
  DRIVER_EXTENSION* DriverExtension;
  UNICODE_STRING DriverName;
  PDRIVER_UNLOAD DriverUnload;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct DEVICE_OBJECT {
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT NextDevice;
  PDEVICE_OBJECT AttachedDevice;  // the device above this one in its stack
  PVOID DeviceExtension;
  ULONG Flags;
  ULONG Characteristics;
  DEVICE_TYPE DeviceType;
  LONG ReferenceCount;
  ULONG ExtensionSize;
};

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING name, DEVICE_TYPE type,
                        ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device);
void IoDeleteDevice(PDEVICE_OBJECT device);
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
void IoDetachDevice(PDEVICE_OBJECT target);
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link, PUNICODE_STRING device_name);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link);
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT pdo, const GUID* interface_class, PUNICODE_STRING reference,
                                   PUNICODE_STRING link_name);
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING link_name, BOOLEAN enable);

// ---- Memory descriptor lists ----
constexpr USHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr USHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
struct MDL {
  MDL* Next;
  USHORT MdlFlags;
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
  PVOID MappedSystemVa;
};
using PMDL = MDL*;
enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };
enum KPROCESSOR_MODE { KernelMode = 0, UserMode = 1 };
constexpr ULONG MdlMappingNoExecute = 0x40000000;
PMDL IoAllocateMdl(PVOID va, ULONG length, BOOLEAN secondary, BOOLEAN charge_quota, PIRP irp);
void IoFreeMdl(PMDL mdl);
void MmBuildMdlForNonPagedPool(PMDL mdl);
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE cache, PVOID base,
                                   ULONG bug_check, ULONG priority);
inline ULONG MmGetMdlByteCount(PMDL mdl) { return mdl->ByteCount; }

// ---- Requests ----
struct FILE_OBJECT {
  PDEVICE_OBJECT DeviceObject;
  UNICODE_STRING FileName;  // what follows the device in the opened path
  PVOID FsContext;
  ACCESS_MASK Access;
};
using PFILE_OBJECT = FILE_OBJECT*;

struct IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
};

struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  union {
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      ACCESS_MASK DesiredAccess;
    } Create;
  } Parameters;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

struct KxIoRequest;  // the I/O manager's own record of the request (kx.h)

struct IRP {
  PMDL MdlAddress;
  union {
    PVOID SystemBuffer;
  } AssociatedIrp;
  IO_STATUS_BLOCK IoStatus;
  BOOLEAN PendingReturned;
  BOOLEAN Cancel;  // read and written atomically
  KIRQL CancelIrql;
  PDRIVER_CANCEL CancelRoutine;  // read and written atomically (IoSetCancelRoutine)
  union {
    struct {
      PVOID DriverContext[4];
      LIST_ENTRY ListEntry;
      IO_STACK_LOCATION* CurrentStackLocation;
    } Overlay;
  } Tail;
  KxIoRequest* Kx;
};

constexpr char IO_NO_INCREMENT = 0;
constexpr char IO_SOUND_INCREMENT = 8;

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation; }
void IoMarkIrpPending(PIRP irp);
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine);
void IoCompleteRequest(PIRP irp, char priority_boost);
BOOLEAN IoCancelIrp(PIRP irp);
void IoAcquireCancelSpinLock(KIRQL* irql);
void IoReleaseCancelSpinLock(KIRQL irql);
inline BOOLEAN IrpIsCancelled(PIRP irp) { return __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST); }

// ---- Power ----
void PoStartNextPowerIrp(PIRP irp);

// ---- Debug output ----
constexpr ULONG DPFLTR_IHVAUDIO_ID = 79;
constexpr ULONG DPFLTR_ERROR_LEVEL = 0;
constexpr ULONG DPFLTR_WARNING_LEVEL = 1;
constexpr ULONG DPFLTR_TRACE_LEVEL = 2;
constexpr ULONG DPFLTR_INFO_LEVEL = 3;
// printf-like, with the kernel's conventions: %lu and %lx are 32 bits, %llu and %I64u 64,
// %wZ prints a PUNICODE_STRING, %ws a UTF-16 text, %p 16 upper-case hex digits.
ULONG DbgPrintEx(ULONG component, ULONG level, const char* format, ...);
