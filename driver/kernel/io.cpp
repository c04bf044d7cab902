// The object namespace, device and driver objects, MDLs, requests, cancellation and the
// I/O manager's side of a request: buffered and out-direct I/O controls, access checks,
// cleanup and close on handle close, and the checks made when a request completes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include "kernel/kx.h"

namespace {

constexpr ULONG kIoTag = KxMakeTag("KxIo");
constexpr ULONG kStringTag = KxMakeTag("KxUs");

// An entry is either a device or a link. An interface is a link with is_interface also set, so
// resolve follows it through target like any other link, once it is enabled.
struct NamedObject {
  PDEVICE_OBJECT device = nullptr;  // a device...
  std::u16string target;            // ...or a symbolic link to this name
  bool is_link = false;
  bool is_interface = false;
  bool enabled = true;  // interfaces: IoSetDeviceInterfaceState
  GUID interface_class{};
  PDEVICE_OBJECT pdo = nullptr;
};

// Guards the two maps, the two plain counters below and, in the create, delete and count calls,
// each driver's device list. It is not recursive, so callers must release it before calling
// IoCreateDevice or IoCreateSymbolicLink.
std::mutex g_objects_mutex;
std::map<std::u16string, NamedObject> g_objects;  // keys folded to lower case
// Keeps the name as the driver spelled it and allows lookup from device to name, which the folded
// keys of g_objects cannot give.
std::map<PDEVICE_OBJECT, std::u16string> g_device_names;
int g_pdo_counter = 0;
int g_power_started = 0;
// Raised in dispatch and lowered in IoCompleteRequest. Requests turned away by refuse never reach
// either, so they are not counted.
std::atomic<int> g_outstanding{0};
PDRIVER_OBJECT g_bus_driver = nullptr;
PDRIVER_OBJECT g_stale_driver = nullptr;

KSPIN_LOCK g_cancel_lock{0, "cancel"};
std::mutex g_hook_mutex;
std::function<void(PIRP, KxCancelPoint)> g_cancel_hook;
thread_local bool t_in_hook = false;

struct DeferredCancel {
  PIRP irp;
  PDRIVER_CANCEL routine;
};
// Per thread, so a cancel deferred on one thread is run by KxRunDeferredCancels on that same
// thread.
thread_local std::vector<DeferredCancel> t_deferred;
thread_local bool t_running_deferred = false;

// Folds A to Z only; other letters compare exactly. The length never changes, which resolve relies
// on to use one index in both the folded and the original path.
std::u16string fold(std::u16string_view name) {
  std::u16string out(name);
  for (auto& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

std::u16string view(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return {};
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

void fire_hook(PIRP irp, KxCancelPoint point) {
  // A hook may cancel the request or change its cancel routine, which would fire the hook again.
  // This flag stops that recursion on the current thread.
  if (t_in_hook) return;
  std::function<void(PIRP, KxCancelPoint)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_cancel_hook;
  }
  if (!hook) return;
  t_in_hook = true;
  hook(irp, point);
  t_in_hook = false;
}

// Default handler for every major function. It returns a constant because the request may no
// longer be its to read once IoCompleteRequest has run.
NTSTATUS invalid_request(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

PDRIVER_OBJECT new_driver_object(std::u16string_view name) {
  auto* driver = new DRIVER_OBJECT{};
  driver->DriverExtension = new DRIVER_EXTENSION{driver, nullptr};
  // DriverName only points at its text, so the text gets its own heap buffer, which
  // delete_driver_object frees.
  auto* buffer = new char16_t[name.size() + 1];
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = 0;
  RtlInitUnicodeString(&driver->DriverName, buffer);
  // Filling every slot means dispatch finds a routine even for major functions the driver never
  // sets.
  for (auto& f : driver->MajorFunction) f = invalid_request;
  return driver;
}

void delete_driver_object(PDRIVER_OBJECT driver) {
  delete[] driver->DriverName.Buffer;
  delete driver->DriverExtension;
  delete driver;
}

PDEVICE_OBJECT top_of_stack(PDEVICE_OBJECT device) {
  while (device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

// Resolves a path to a device and the rest of the path after it.
NTSTATUS resolve(std::u16string path, PDEVICE_OBJECT* device, std::u16string* rest) {
  if (path.starts_with(u"\\\\.\\")) path = u"\\DosDevices\\" + path.substr(4);
  std::lock_guard lock(g_objects_mutex);
  // The limit on hops ends the search when links point at each other in a circle.
  for (int hops = 0; hops < 16; ++hops) {
    std::u16string folded = fold(path);
    bool found = false;
    // The longest prefix that names an object, ending at a component boundary.
    for (std::size_t end = folded.size(); end > 0; --end) {
      // Without the boundary test, \Device\Foo would match a request for \Device\Foo2.
      if (end != folded.size() && folded[end] != u'\\') continue;
      auto it = g_objects.find(folded.substr(0, end));
      if (it == g_objects.end()) continue;
      const NamedObject& object = it->second;
      // A disabled interface ends the lookup at once, with no fallback to a shorter prefix.
      if (object.is_interface && !object.enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
      if (object.is_link) {
        // The unmatched tail is carried over to the target. With a link \DosDevices\Foo to
        // \Device\Bar, the path \DosDevices\Foo\x becomes \Device\Bar\x, and the next hop returns
        // the device with \x as the rest.
        path = object.target + path.substr(end);
        found = true;
        break;
      }
      *device = object.device;
      *rest = path.substr(end);
      return STATUS_SUCCESS;
    }
    if (!found) return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

}  // namespace

void KxCheckNesting(const char* inner);  // sync.cpp

// An open handle. mutex guards outstanding, and idle is signalled each time a request leaves it.
// The raw pointers in the set stay valid because each request holds a reference to itself until
// IoCompleteRequest removes it.
struct KxFile {
  FILE_OBJECT object{};
  std::u16string file_name;
  PDEVICE_OBJECT device = nullptr;
  std::mutex mutex;
  std::condition_variable idle;
  std::set<KxIoRequest*> outstanding;
};

// ---- Strings ----
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  // No text is copied, so source must outlive destination. "ab" gives Length 4 and MaximumLength
  // 6, the latter counting the terminator; a null source gives zero for both.
  std::size_t n = source ? std::char_traits<char16_t>::length(source) : 0;
  destination->Buffer = const_cast<PWSTR>(source);
  destination->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  destination->MaximumLength = static_cast<USHORT>(source ? (n + 1) * sizeof(WCHAR) : 0);
}

// For buffers allocated under kStringTag, such as the link names from IoRegisterDeviceInterface.
// Clearing the fields makes a second call do nothing.
void RtlFreeUnicodeString(PUNICODE_STRING string) {
  if (string->Buffer) ExFreePoolWithTag(string->Buffer, kStringTag);
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

bool RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive) {
  return case_insensitive ? fold(view(a)) == fold(view(b)) : view(a) == view(b);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
  std::size_t n = std::char_traits<char16_t>::length(source) * sizeof(WCHAR);
  // Both sides are in bytes, and the test comes before any write, so a failed append leaves the
  // destination unchanged.
  if (destination->Length + n > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(reinterpret_cast<char*>(destination->Buffer) + destination->Length, source, n);
  destination->Length = static_cast<USHORT>(destination->Length + n);
  // The terminator is added only when it fits. Length 4 plus four bytes in a MaximumLength of 8
  // succeeds without one.
  if (destination->Length + sizeof(WCHAR) <= destination->MaximumLength) {
    destination->Buffer[destination->Length / sizeof(WCHAR)] = 0;
  }
  return STATUS_SUCCESS;
}

// ---- Devices, links, interfaces ----
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING name, DEVICE_TYPE type,
                        ULONG characteristics, BOOLEAN, PDEVICE_OBJECT* device) {
  *device = nullptr;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) KxViolation("IoCreateDevice above PASSIVE_LEVEL");
  // The injected failure comes before any state changes, so a driver sees a clean failure with
  // nothing to undo.
  if (NTSTATUS injected = KxFailPoint("IoCreateDevice"); !NT_SUCCESS(injected)) return injected;
  std::u16string device_name = view(name);
  std::lock_guard lock(g_objects_mutex);
  // The test and the insertion below happen under one lock, so two callers cannot both claim a
  // name. Unnamed devices skip both and are reached only by pointer.
  if (!device_name.empty() && g_objects.contains(fold(device_name))) return STATUS_OBJECT_NAME_COLLISION;
  // The extension shares the device's zeroed allocation. The extra 16 bytes cover rounding its
  // start up to a multiple of 16, which costs at most 15.
  auto* d = static_cast<DEVICE_OBJECT*>(std::calloc(1, sizeof(DEVICE_OBJECT) + extension_size + 16));
  if (!d) return STATUS_INSUFFICIENT_RESOURCES;
  d->DriverObject = driver;
  // Rounds up to a 16-byte boundary: a 100-byte header would put the extension at (100 + 15) / 16
  // * 16 = 112.
  d->DeviceExtension = extension_size ? reinterpret_cast<char*>(d) + ((sizeof(DEVICE_OBJECT) + 15) / 16 * 16) : nullptr;
  d->ExtensionSize = extension_size;
  d->Flags = DO_DEVICE_INITIALIZING;
  d->Characteristics = characteristics;
  d->DeviceType = type;
  // New devices go to the head, so walking a driver's list meets the newest first.
  d->NextDevice = driver->DeviceObject;
  driver->DeviceObject = d;
  if (!device_name.empty()) {
    NamedObject object;
    object.device = d;
    g_objects[fold(device_name)] = object;
    g_device_names[d] = device_name;
  }
  *device = d;
  return STATUS_SUCCESS;
}

// Removes the device from its driver's list and from the namespace, then frees it along with its
// extension. Ordinary symbolic links to it stay behind and then fail to resolve.
void IoDeleteDevice(PDEVICE_OBJECT device) {
  std::lock_guard lock(g_objects_mutex);
  PDRIVER_OBJECT driver = device->DriverObject;
  // link is the address of the pointer to rewrite, so removing the head needs no special case.
  for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link; link = &(*link)->NextDevice) {
    if (*link == device) {
      *link = device->NextDevice;
      break;
    }
  }
  if (auto it = g_device_names.find(device); it != g_device_names.end()) {
    // The folded name is taken from the entry before the next line erases that entry.
    g_objects.erase(fold(it->second));
    g_device_names.erase(it);
  }
  // Interfaces registered on a deleted PDO go with it.
  std::erase_if(g_objects, [&](auto& entry) { return entry.second.is_interface && entry.second.pdo == device; });
  std::free(device);
}

// Attaches above whatever is currently on top, not necessarily target itself. The returned device
// is the one directly below source, which is what source forwards to and later passes to
// IoDetachDevice.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
  PDEVICE_OBJECT top = top_of_stack(target);
  top->AttachedDevice = source;
  return top;
}

void IoDetachDevice(PDEVICE_OBJECT target) { target->AttachedDevice = nullptr; }

// The target is stored as text and not looked up, so a link may be made before its device exists
// or outlive it.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link, PUNICODE_STRING device_name) {
  if (NTSTATUS injected = KxFailPoint("IoCreateSymbolicLink"); !NT_SUCCESS(injected)) return injected;
  std::lock_guard lock(g_objects_mutex);
  std::u16string key = fold(view(link));
  if (g_objects.contains(key)) return STATUS_OBJECT_NAME_COLLISION;
  NamedObject object;
  object.is_link = true;
  object.target = view(device_name);
  g_objects[key] = object;
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link) {
  std::lock_guard lock(g_objects_mutex);
  auto it = g_objects.find(fold(view(link)));
  // Interface links are refused here; they go away with their PDO in IoDeleteDevice.
  if (it == g_objects.end() || !it->second.is_link || it->second.is_interface) return STATUS_OBJECT_NAME_NOT_FOUND;
  g_objects.erase(it);
  return STATUS_SUCCESS;
}

static std::u16string guid_text(const GUID& g) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return KxUtf16(buffer);
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT pdo, const GUID* interface_class, PUNICODE_STRING reference,
                                   PUNICODE_STRING link_name) {
  if (NTSTATUS injected = KxFailPoint("IoRegisterDeviceInterface"); !NT_SUCCESS(injected)) return injected;
  std::u16string pdo_name;
  {
    std::lock_guard lock(g_objects_mutex);
    auto it = g_device_names.find(pdo);
    // The link and its target are both built from the PDO's name, so an unnamed or deleted PDO
    // cannot register.
    if (it == g_device_names.end()) return STATUS_INVALID_DEVICE_REQUEST;
    pdo_name = it->second;
  }
  std::u16string ref = view(reference);
  // Takes the last component: \Device\KxPdo0001 gives KxPdo0001. With no backslash, npos + 1 wraps
  // to 0 and the whole name is used.
  std::u16string base = pdo_name.substr(pdo_name.rfind(u'\\') + 1);
  std::u16string link = u"\\??\\ROOT#MEDIA#" + base + u"#" + guid_text(*interface_class);
  if (!ref.empty()) link += u"\\" + ref;
  // On success the caller owns this buffer and releases it with RtlFreeUnicodeString, which uses
  // the same tag.
  auto* buffer = static_cast<WCHAR*>(ExAllocatePool2(POOL_FLAG_PAGED, (link.size() + 1) * sizeof(WCHAR), kStringTag));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::copy(link.begin(), link.end(), buffer);
  link_name->Buffer = buffer;
  link_name->Length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
  link_name->MaximumLength = static_cast<USHORT>((link.size() + 1) * sizeof(WCHAR));
  std::lock_guard lock(g_objects_mutex);
  NamedObject object;
  object.is_link = true;
  object.is_interface = true;
  // Starts disabled, so resolve and KxDeviceInterfaces ignore it until IoSetDeviceInterfaceState
  // turns it on.
  object.enabled = false;
  object.interface_class = *interface_class;
  object.pdo = pdo;
  // Putting the reference string in the target makes it reach the driver as the file name:
  // reference wave gives \Device\KxPdo0001\wave, which resolve splits into the PDO and \wave.
  object.target = pdo_name + (ref.empty() ? u"" : u"\\" + ref);
  // Registering the same class and reference again replaces the entry, which leaves it disabled.
  g_objects[fold(link)] = object;
  return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING link_name, BOOLEAN enable) {
  std::lock_guard lock(g_objects_mutex);
  auto it = g_objects.find(fold(view(link_name)));
  if (it == g_objects.end() || !it->second.is_interface) return STATUS_OBJECT_NAME_NOT_FOUND;
  it->second.enabled = enable != 0;
  return STATUS_SUCCESS;
}

std::vector<std::u16string> KxDeviceInterfaces(const GUID& interface_class) {
  std::lock_guard lock(g_objects_mutex);
  std::vector<std::u16string> links;
  // The names returned are the map's keys, so they are lower case and in sorted order.
  for (auto& [name, object] : g_objects) {
    if (object.is_interface && object.enabled && object.interface_class == interface_class) links.push_back(name);
  }
  return links;
}

bool KxObjectExists(std::u16string_view name) {
  std::lock_guard lock(g_objects_mutex);
  return g_objects.contains(fold(name));
}

// Follows one link only and gives an empty string when the name is absent or is not a link.
std::u16string KxLinkTarget(std::u16string_view link) {
  std::lock_guard lock(g_objects_mutex);
  auto it = g_objects.find(fold(link));
  return it != g_objects.end() && it->second.is_link ? it->second.target : std::u16string();
}

std::u16string KxDeviceName(PDEVICE_OBJECT device) {
  std::lock_guard lock(g_objects_mutex);
  auto it = g_device_names.find(device);
  return it != g_device_names.end() ? it->second : std::u16string();
}

std::vector<std::u16string> KxObjectNames() {
  std::lock_guard lock(g_objects_mutex);
  std::vector<std::u16string> names;
  for (auto& [name, object] : g_objects) names.push_back(name);
  return names;
}

int KxDeviceObjectCount(PDRIVER_OBJECT driver) {
  std::lock_guard lock(g_objects_mutex);
  int n = 0;
  for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice) ++n;
  return n;
}

// Occupies a name with a device owned by a separate driver object, so another driver creating the
// same name meets a collision. Returns null if the name is already taken.
PDEVICE_OBJECT KxCreateStaleDevice(std::u16string_view name) {
  if (!g_stale_driver) g_stale_driver = new_driver_object(u"\\Driver\\KxStale");
  std::u16string n(name);
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, n.c_str());
  PDEVICE_OBJECT device = nullptr;
  IoCreateDevice(g_stale_driver, 0, &u, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  return device;
}

NTSTATUS KxCreateStaleLink(std::u16string_view link, std::u16string_view target) {
  std::u16string l(link), t(target);
  UNICODE_STRING ul, ut;
  RtlInitUnicodeString(&ul, l.c_str());
  RtlInitUnicodeString(&ut, t.c_str());
  return IoCreateSymbolicLink(&ul, &ut);
}

// ---- MDLs ----
PMDL IoAllocateMdl(PVOID va, ULONG length, BOOLEAN, BOOLEAN, PIRP) {
  // An injected failure is reported as null, the same way as a failed allocation.
  if (!NT_SUCCESS(KxFailPoint("IoAllocateMdl"))) return nullptr;
  auto* mdl = static_cast<PMDL>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(MDL), KxMakeTag("KxMd")));
  if (!mdl) return nullptr;
  mdl->StartVa = va;
  mdl->ByteCount = length;
  return mdl;
}

void IoFreeMdl(PMDL mdl) { ExFreePoolWithTag(mdl, KxMakeTag("KxMd")); }

void MmBuildMdlForNonPagedPool(PMDL mdl) {
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
  // There is one address space here, so the system address is simply the original pointer.
  mdl->MappedSystemVa = mdl->StartVa;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE, MEMORY_CACHING_TYPE, PVOID, ULONG, ULONG) {
  if (!NT_SUCCESS(KxFailPoint("MmMapLockedPagesSpecifyCache"))) return nullptr;
  mdl->MappedSystemVa = mdl->StartVa;
  mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  return mdl->MappedSystemVa;
}

// ---- Cancellation ----
void IoAcquireCancelSpinLock(KIRQL* irql) { *irql = KeAcquireSpinLockRaiseToDpc(&g_cancel_lock); }
void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_cancel_lock, irql); }

// The atomic exchange decides who owns the request. A driver that clears the routine and gets it
// back may complete the request; one that gets null after having set it has lost to a cancel, and
// the cancel routine completes it.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
  // The hook fires before the clear and after the set, the two moments where a cancel racing with
  // the driver changes the outcome.
  if (!routine) fire_hook(irp, KxCancelPoint::BeforeClearCancelRoutine);
  PDRIVER_CANCEL old = __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_SEQ_CST);
  if (routine) fire_hook(irp, KxCancelPoint::AfterSetCancelRoutine);
  return old;
}

BOOLEAN IoCancelIrp(PIRP irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Cancel is set before the routine is taken. A driver that sets its routine and then reads
  // Cancel therefore cannot miss the cancel: either the exchange below finds the routine, or the
  // driver sees Cancel as TRUE.
  __atomic_store_n(&irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
  PDRIVER_CANCEL routine = __atomic_exchange_n(&irp->CancelRoutine, nullptr, __ATOMIC_SEQ_CST);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // The routine is entered with the cancel lock held and must release it using this saved IRQL. It
  // may complete the request, so irp is not touched after the call.
  irp->CancelIrql = irql;
  routine(irp->Tail.Overlay.CurrentStackLocation->DeviceObject, irp);
  return TRUE;
}

// Claims the routine now but queues its call, which recreates a cancel that has won the race but
// not yet run. The queue holds a bare pointer, so the request must stay alive until
// KxRunDeferredCancels.
BOOLEAN KxCancelIrpDeferred(PIRP irp) {
  __atomic_store_n(&irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
  PDRIVER_CANCEL routine = __atomic_exchange_n(&irp->CancelRoutine, nullptr, __ATOMIC_SEQ_CST);
  if (!routine) return FALSE;
  t_deferred.push_back({irp, routine});
  return TRUE;
}

void KxRunDeferredCancels() {
  // Waits for a point with no spin locks held, because each routine starts by taking the cancel
  // lock. The flag stops a routine that leads back here from starting a second loop.
  if (t_running_deferred || KxHeldSpinLockCount() != 0) return;
  t_running_deferred = true;
  while (!t_deferred.empty()) {
    // Each entry leaves the queue before its routine runs, so a routine may add further entries
    // without disturbing the one in hand.
    DeferredCancel next = t_deferred.front();
    t_deferred.erase(t_deferred.begin());
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    next.irp->CancelIrql = irql;
    next.routine(next.irp->Tail.Overlay.CurrentStackLocation->DeviceObject, next.irp);
  }
  t_running_deferred = false;
}

void KxSetCancelHook(std::function<void(PIRP, KxCancelPoint)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_cancel_hook = std::move(hook);
}

// ---- Requests ----
void IoMarkIrpPending(PIRP irp) {
  // This copy lives in the request itself and is what dispatch checks when a routine returns
  // STATUS_PENDING.
  irp->Kx->marked_pending = true;
  irp->PendingReturned = TRUE;
}

// Returns false on timeout and at once if the request is already done. A timeout does not cancel
// anything.
bool KxIoRequest::wait(ULONG64 timeout_ns) {
  std::unique_lock lock(mutex);
  return done_cv.wait_for(lock, std::chrono::nanoseconds(timeout_ns), [&] { return done(); });
}

void IoCompleteRequest(PIRP irp, char priority_boost) {
  KxIoRequest* request = irp->Kx;
  if (!request) KxFatal("IoCompleteRequest of a request the I/O manager did not send");
  if (request->done()) KxFatal("request completed twice");
  // A routine left set could still be called by a later cancel, on a request that is already
  // finished.
  if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
    KxViolation("request completed with its cancel routine still set");
  }
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) KxViolation("IoCompleteRequest above DISPATCH_LEVEL");
  KxCheckNesting(KX_COMPLETION);
  if (request->stack.MajorFunction == IRP_MJ_DEVICE_CONTROL && irp->IoStatus.Information > request->output_length) {
    KxViolation("request completed with Information " + std::to_string(irp->IoStatus.Information) +
                " beyond its output length " + std::to_string(request->output_length));
  }
  // Takes over the request's reference to itself, which may be the last one, so the request
  // survives until this function returns.
  std::shared_ptr<KxIoRequest> keep;
  if (KxFile* file = request->file) {
    std::lock_guard lock(file->mutex);
    // self is cleared and the set entry erased under one lock, so KxCancelIo sees either both or
    // neither.
    keep = std::move(request->self);
    file->outstanding.erase(request);
    // Notifying with the lock held matters: once it is released, KxCloseHandle may wake and delete
    // the file, so file is not used after this block.
    file->idle.notify_all();
  } else {
    keep = std::move(request->self);
  }
  request->status = irp->IoStatus.Status;
  request->information = irp->IoStatus.Information;
  request->boost = priority_boost;
  // Only buffered requests need copying back; direct ones wrote to the caller's memory through the
  // MDL. A failed request copies nothing, and the copy is capped, so Information 8 with room for 4
  // copies 4 bytes.
  if (request->method == 0 && irp->AssociatedIrp.SystemBuffer) {
    if (request->user_output && NT_SUCCESS(request->status) && request->information > 0) {
      std::memcpy(request->user_output, irp->AssociatedIrp.SystemBuffer,
                  std::min<std::size_t>(request->information, request->output_length));
    }
  }
  if (irp->AssociatedIrp.SystemBuffer) {
    ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kIoTag);
    irp->AssociatedIrp.SystemBuffer = nullptr;
  }
  --g_outstanding;
  // Moving the callback out releases whatever it captured when this function ends. A callback that
  // captured its own request would otherwise keep it alive forever.
  auto on_done = std::move(request->on_done);
  {
    std::lock_guard lock(request->mutex);
    // Status and information are written before this store, so whoever sees done() also sees them.
    // Holding the mutex keeps a waiter from missing the signal between its test and its sleep.
    request->completed.store(true, std::memory_order_release);
    request->done_cv.notify_all();
  }
  // Runs on the completing thread with neither the file nor the request mutex held, and possibly
  // at DISPATCH_LEVEL.
  if (on_done) on_done(*request);
}

namespace {

KxIo new_request(PDEVICE_OBJECT device, KxFile* file, UCHAR major, UCHAR minor) {
  auto request = std::make_shared<KxIoRequest>();
  request->device = device;
  request->file = file;
  request->stack.MajorFunction = major;
  request->stack.MinorFunction = minor;
  request->stack.DeviceObject = device;
  request->stack.FileObject = file ? &file->object : nullptr;
  request->irp.Tail.Overlay.CurrentStackLocation = &request->stack;
  request->irp.IoStatus.Status = STATUS_PENDING;
  // The link back from irp to request is a bare pointer; dispatch adds the owning reference, self.
  request->irp.Kx = request.get();
  return request;
}

// Fails a request the I/O manager refuses before the driver sees it.
void refuse(const KxIo& request, NTSTATUS status) {
  request->status = status;
  request->information = 0;
  // The callback runs on the caller's thread, before KxDeviceIoControlAsync has returned the
  // request. Nothing is notified, since no other thread can be waiting yet.
  auto on_done = std::move(request->on_done);
  request->completed.store(true, std::memory_order_release);
  if (on_done) on_done(*request);
}

void dispatch(const KxIo& request) {
  // Keeps the request alive while the driver holds it, even if the caller drops its own reference.
  // IoCompleteRequest gives this up.
  request->self = request;
  ++g_outstanding;
  if (KxFile* file = request->file) {
    std::lock_guard lock(file->mutex);
    // Must come before the routine is called, because the driver may complete the request inside
    // it and IoCompleteRequest erases the entry.
    file->outstanding.insert(request.get());
  }
  fire_hook(&request->irp, KxCancelPoint::BeforeDispatch);
  PDEVICE_OBJECT device = request->device;
  PDRIVER_DISPATCH routine = device->DriverObject->MajorFunction[request->stack.MajorFunction];
  NTSTATUS status = routine(device, &request->irp);
  if (KeGetCurrentIrql() != PASSIVE_LEVEL || KxHeldSpinLockCount() != 0) {
    KxViolation("dispatch routine returned at raised IRQL or holding a spin lock");
  }
  // Cancels queued during the routine run now that no spin lock is held, ahead of the checks below
  // that read the request's state.
  KxRunDeferredCancels();
  // The return value must agree with what happened: STATUS_PENDING needs the pending mark, and any
  // other status needs a completed request.
  if (status == STATUS_PENDING) {
    if (!request->marked_pending) KxViolation("dispatch returned STATUS_PENDING without IoMarkIrpPending");
  } else if (!request->done()) {
    KxViolation("dispatch returned " + std::to_string(status) + " without completing the request");
  }
}

}  // namespace

NTSTATUS KxCreateFile(std::u16string_view path, ACCESS_MASK access, KxFile** out) {
  *out = nullptr;
  PDEVICE_OBJECT device = nullptr;
  std::u16string rest;
  if (NTSTATUS status = resolve(std::u16string(path), &device, &rest); !NT_SUCCESS(status)) return status;
  auto* file = new KxFile;
  // Opens go to the top of the stack, so an attached device sees requests made under the lower
  // device's name.
  file->device = top_of_stack(device);
  file->file_name = rest;
  file->object.DeviceObject = file->device;
  file->object.Access = access;
  // FileName points into file_name, which therefore must not change while the file is open.
  RtlInitUnicodeString(&file->object.FileName, file->file_name.c_str());
  KxIo request = new_request(file->device, file, IRP_MJ_CREATE, 0);
  request->stack.Parameters.Create.DesiredAccess = access;
  dispatch(request);
  request->wait(30'000'000'000ull);
  if (!NT_SUCCESS(request->status)) {
    // A failed create gets no cleanup or close request; the file is just discarded.
    delete file;
    return request->status;
  }
  *out = file;
  return STATUS_SUCCESS;
}

KxIo KxDeviceIoControlAsync(KxFile* file, ULONG code, const void* input, ULONG input_length, void* output,
                            ULONG output_length, std::function<void(KxIoRequest&)> on_done) {
  KxIo request = new_request(file->device, file, IRP_MJ_DEVICE_CONTROL, 0);
  request->on_done = std::move(on_done);
  request->user_output = output;
  request->output_length = output_length;
  // The low two bits of a control code are its transfer method: 0 is buffered, 1 and 2 are direct,
  // 3 is neither.
  request->method = code & 3;
  auto& p = request->stack.Parameters.DeviceIoControl;
  p.IoControlCode = code;
  p.InputBufferLength = input_length;
  p.OutputBufferLength = output_length;
  // Bits 14 and 15 hold the access the code demands, 1 for read and 2 for write. Code 0x226004
  // gives 1, so the handle needs GENERIC_READ; a value of 3 needs both rights.
  ULONG needed_access = (code >> 14) & 3;
  bool can_read = (file->object.Access & GENERIC_READ) != 0;
  bool can_write = (file->object.Access & GENERIC_WRITE) != 0;
  if (((needed_access & 1) && !can_read) || ((needed_access & 2) && !can_write)) {
    refuse(request, STATUS_ACCESS_DENIED);
    return request;
  }
  if (request->method == 3) {  // METHOD_NEITHER: this layer does not hand out user pointers
    refuse(request, STATUS_INVALID_PARAMETER);
    return request;
  }
  // A buffered request uses one buffer for both directions, so it must hold the larger: input 16
  // and output 64 allocate 64. A direct request allocates only the 16 bytes of input.
  ULONG system_length = request->method == 0 ? std::max(input_length, output_length) : input_length;
  if (system_length > 0) {
    void* buffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, system_length, kIoTag);
    if (!buffer) {
      refuse(request, STATUS_INSUFFICIENT_RESOURCES);
      return request;
    }
    if (input && input_length) std::memcpy(buffer, input, input_length);
    // From here the buffer belongs to the request, and IoCompleteRequest frees it whatever the
    // status.
    request->irp.AssociatedIrp.SystemBuffer = buffer;
  }
  // The MDL is part of the request, so it needs no freeing. It describes the caller's own memory,
  // which must stay valid until the request completes.
  if (request->method != 0 && output && output_length > 0) {
    request->mdl.StartVa = output;
    request->mdl.ByteCount = output_length;
    request->irp.MdlAddress = &request->mdl;
  }
  dispatch(request);
  return request;
}

void KxCancelIo(KxFile* file, KxIoRequest* only) {
  // References are collected under the lock and cancelled after it is released, because a cancel
  // routine may complete its request and IoCompleteRequest takes the same mutex.
  std::vector<KxIo> requests;
  {
    std::lock_guard lock(file->mutex);
    for (KxIoRequest* r : file->outstanding) {
      if ((!only || r == only) && r->self) requests.push_back(r->self);
    }
  }
  for (const KxIo& r : requests) IoCancelIrp(&r->irp);
}

// Runs cleanup, waits for the handle's other requests to finish, then sends close and frees the
// file. The order lets a driver finish its queued requests in cleanup and treat close as the last
// use of the file object.
void KxCloseHandle(KxFile* file) {
  KxIo cleanup = new_request(file->device, file, IRP_MJ_CLEANUP, 0);
  {
    // Cleanup itself is not counted as outstanding for the idle wait below.
    cleanup->file = nullptr;
    cleanup->stack.FileObject = &file->object;
  }
  dispatch(cleanup);
  cleanup->wait(30'000'000'000ull);
  {
    std::unique_lock lock(file->mutex);
    // With a simulated clock the set is checked once without waiting; otherwise requests get five
    // seconds to finish.
    bool idle = file->idle.wait_for(lock, std::chrono::seconds(KxClockIsSimulated() ? 0 : 5),
                                    [&] { return file->outstanding.empty(); });
    if (!idle) {
      // KxCancelIo and the completions it causes both take this mutex, so it is released around
      // them.
      lock.unlock();
      KxViolation(std::to_string(file->outstanding.size()) + " request(s) still waiting after their handle's cleanup");
      KxCancelIo(file);
      lock.lock();
      file->idle.wait_for(lock, std::chrono::seconds(5), [&] { return file->outstanding.empty(); });
    }
  }
  // Sent without a file so it never joins outstanding; FileObject is filled in by hand so the
  // driver can still tell which file is closing.
  KxIo close = new_request(file->device, nullptr, IRP_MJ_CLOSE, 0);
  close->stack.FileObject = &file->object;
  dispatch(close);
  close->wait(30'000'000'000ull);
  delete file;
}

KxIo KxSendFileRequest(KxFile* file, UCHAR major) {
  KxIo request = new_request(file->device, file, major, 0);
  dispatch(request);
  return request;
}

// Sends straight to the given device with no file, so KxCancelIo cannot find the request. It may
// still be pending on return, and the caller decides whether to wait.
KxIo KxSendDeviceRequest(PDEVICE_OBJECT device, UCHAR major, UCHAR minor) {
  KxIo request = new_request(device, nullptr, major, minor);
  dispatch(request);
  return request;
}

int KxOutstandingRequestCount() { return g_outstanding.load(); }
PDEVICE_OBJECT KxFileDevice(KxFile* file) { return file->device; }
PFILE_OBJECT KxFileObject(KxFile* file) { return &file->object; }

// Only counts the calls, for KxPowerIrpsStarted to report.
void PoStartNextPowerIrp(PIRP) {
  std::lock_guard lock(g_objects_mutex);
  ++g_power_started;
}

int KxPowerIrpsStarted() {
  std::lock_guard lock(g_objects_mutex);
  return g_power_started;
}

// ---- Drivers and Plug and Play ----
PDRIVER_OBJECT KxLoadDriver(PDRIVER_INITIALIZE entry, std::u16string_view name, NTSTATUS* status) {
  PDRIVER_OBJECT driver = new_driver_object(u"\\Driver\\" + std::u16string(name));
  std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + std::u16string(name);
  UNICODE_STRING registry;
  // The path is a local string, so DriverEntry must copy it if it wants to keep it.
  RtlInitUnicodeString(&registry, path.c_str());
  NTSTATUS result = entry(driver, &registry);
  if (KeGetCurrentIrql() != PASSIVE_LEVEL || KxHeldSpinLockCount() != 0) KxViolation("DriverEntry returned at raised IRQL");
  if (status) *status = result;
  if (!NT_SUCCESS(result)) {
    // A device left behind still points at its driver object, so the object is kept in that case
    // and freed otherwise.
    if (driver->DeviceObject) KxViolation("DriverEntry failed and left a device object behind");
    else delete_driver_object(driver);
    return nullptr;
  }
  return driver;
}

void KxUnloadDriver(PDRIVER_OBJECT driver) {
  if (driver->DriverUnload) driver->DriverUnload(driver);
  if (driver->DeviceObject) return;  // left for the caller's leak check
  delete_driver_object(driver);
}

PDEVICE_OBJECT KxCreatePdo() {
  if (!g_bus_driver) g_bus_driver = new_driver_object(u"\\Driver\\KxBus");
  std::u16string name;
  {
    // This scope ends before IoCreateDevice, which takes the same mutex. The counter goes up
    // first, so the first name is \Device\KxPdo0001.
    std::lock_guard lock(g_objects_mutex);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "\\Device\\KxPdo%04d", ++g_pdo_counter);
    name = KxUtf16(buffer);
  }
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, name.c_str());
  PDEVICE_OBJECT pdo = nullptr;
  IoCreateDevice(g_bus_driver, 0, &u, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo);
  if (pdo) pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return pdo;
}

void KxDeletePdo(PDEVICE_OBJECT pdo) { IoDeleteDevice(pdo); }

NTSTATUS KxAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  // A driver that set no AddDevice in its extension is not a Plug and Play driver for this
  // purpose, and the caller gets an error rather than a null call.
  if (!driver->DriverExtension->AddDevice) return STATUS_NOT_SUPPORTED;
  return driver->DriverExtension->AddDevice(driver, pdo);
}

static NTSTATUS pnp(PDEVICE_OBJECT pdo, UCHAR minor) {
  // With nothing attached the request would go to the bus driver's default handler, so it is
  // turned down here.
  if (!pdo->AttachedDevice) return STATUS_INVALID_DEVICE_REQUEST;
  // Sent to the top of the stack; each driver is expected to act on it and pass it down as needed.
  KxIo request = KxSendDeviceRequest(top_of_stack(pdo), IRP_MJ_PNP, minor);
  request->wait(30'000'000'000ull);
  return request->status;
}

NTSTATUS KxStartDevice(PDEVICE_OBJECT pdo) { return pnp(pdo, IRP_MN_START_DEVICE); }
NTSTATUS KxRemoveDevice(PDEVICE_OBJECT pdo) { return pnp(pdo, IRP_MN_REMOVE_DEVICE); }

void KxResetRules();
void KxResetClock();
void KxResetPortClass();

// Puts shared state back to its starting point between runs. The maps are emptied without freeing
// the devices they name, so devices should be deleted first. The bus and stale driver objects are
// kept for reuse.
void KxResetMachine() {
  {
    std::lock_guard lock(g_objects_mutex);
    g_objects.clear();
    g_device_names.clear();
    g_pdo_counter = 0;
    g_power_started = 0;
  }
  KxSetCancelHook({});
  KxResetRules();
  KxResetClock();
  KxResetPortClass();
  KxClearFailures();
  KxPoolClearFailures();
  KxClearDebugLines();
  KxSetDebugSink({});
}
