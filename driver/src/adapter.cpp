// The adapter: driver entry and unload, adding, starting and removing the audio device,
// and the control device `\Device\CorvaneCtrl` (link `\DosDevices\Corvane`) through which
// the program talks to the driver.
#include <kernel/kx.h>

#include "ioctl.h"

namespace {

// Shared by the request hooks, the add and remove paths and unload. DriverEntry clears it, and
// CorvaneUnload empties it in the reverse order of use: serving stops first and the contexts go
// last.
struct DriverState {
  PDEVICE_OBJECT ControlDevice;
  // The context that control requests are dispatched to, or null while no audio device is served.
  // CorvaneAddDeviceInit swaps in the newest one, and CorvaneDeviceRemoved replaces it by
  // compare-exchange.
  IoctlCtx* Published;  // interlocked only
  BOOLEAN LinkCreated;
  // The handlers port class had installed before DriverEntry replaced them, indexed by major
  // function; ForwardToPortClass calls them.
  PDRIVER_DISPATCH SavedDispatch[IRP_MJ_MAXIMUM_FUNCTION + 1];
  // Every context allocated since load; each lives until unload, so that a request still
  // in flight on a removed device never touches freed memory.
  IoctlCtx* Contexts[CORVANE_MAX_DEVICES];  // interlocked only
};
DriverState g_Driver;

const WCHAR kControlDeviceName[] = u"\\Device\\CorvaneCtrl";
const WCHAR kControlLinkName[] = u"\\DosDevices\\Corvane";

// Finishes a request that returns no data. The IRP belongs to the I/O manager once
// IoCompleteRequest is called, so callers return the status from their own constant and don't read
// it back from the IRP.
void CompleteIrp(PIRP Irp, NTSTATUS Status) {
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

bool IsControlDevice(PDEVICE_OBJECT DeviceObject) { return DeviceObject == g_Driver.ControlDevice; }

// Hands the request over together with the duty to complete it: after a saved handler returns, the
// IRP may already be gone. A major function without a saved handler is completed here, so that the
// request doesn't hang.
NTSTATUS ForwardToPortClass(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDRIVER_DISPATCH saved = g_Driver.SavedDispatch[IoGetCurrentIrpStackLocation(Irp)->MajorFunction];
  if (saved) return saved(DeviceObject, Irp);
  CompleteIrp(Irp, STATUS_NOT_SUPPORTED);
  return STATUS_NOT_SUPPORTED;
}

// The newest context whose device is still there, other than `Except`.
IoctlCtx* NewestLiveContext(IoctlCtx* Except) {
  // Slots are filled from index 0 upwards and emptied only at unload, so a higher index means a
  // later device. With live contexts in slots 0 and 2 and slot 2 passed as `Except`, the scan
  // skips 2, finds 1 empty or without a device, and returns slot 0.
  for (ULONG i = CORVANE_MAX_DEVICES; i-- > 0;) {
    IoctlCtx* ctx = ReadPointerAcquire(&g_Driver.Contexts[i]);
    if (ctx && ctx != Except && ReadPointerAcquire(&ctx->Fdo) != nullptr) return ctx;
  }
  return nullptr;
}

// A request queued in a context that is no longer the served one (a newer device was
// published, or the device went away meanwhile) moves to the served one.
void Rehome(IoctlCtx* Ctx) {
  // Read again after the request was queued, because the served context may have changed since the
  // caller picked `Ctx`. If nothing is served but `Ctx` still has its device, the requests stay
  // where they are.
  IoctlCtx* current = CurrentIoctlCtx();
  if (current == Ctx) return;
  if (current) {
    IoctlCtxMoveRequests(Ctx, current);
  } else if (ReadPointerAcquire(&Ctx->Fdo) == nullptr) {
    IoctlCtxRetireRequests(Ctx);
  }
}

// Opening a handle sets up no state. Waiting requests are tied to their handle by the file object,
// which ControlDeviceCleanup uses to find them.
NTSTATUS ControlDeviceCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (!IsControlDevice(DeviceObject)) return ForwardToPortClass(DeviceObject, Irp);
  CompleteIrp(Irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

// Cleanup precedes the close of every handle: the handle's waiting requests end here.
NTSTATUS ControlDeviceCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (!IsControlDevice(DeviceObject)) return ForwardToPortClass(DeviceObject, Irp);
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
  // All slots are searched, not just the published one: a request may have been queued in an older
  // context or moved to another since the handle issued it.
  for (IoctlCtx*& slot : g_Driver.Contexts) {
    if (IoctlCtx* ctx = ReadPointerAcquire(&slot)) IoctlCtxCancelFile(ctx, file);
  }
  CompleteIrp(Irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

// Answers the four known control codes through the served context. A request either completes here
// with the dispatch result or stays queued in a context and is completed later.
NTSTATUS ControlDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (!IsControlDevice(DeviceObject)) return ForwardToPortClass(DeviceObject, Irp);
  ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
  // The code is checked before the context, so an unknown code gets the same error whether or not
  // an audio device is present.
  if (code != IOCTL_CORVANE_GET_AUDIO_PACKET && code != IOCTL_CORVANE_GET_CONTROL_EVENT &&
      code != IOCTL_CORVANE_GET_VERSION && code != IOCTL_CORVANE_PUSH_VOLUME) {
    CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  IoctlCtx* ctx = CurrentIoctlCtx();
  if (!ctx) {
    CompleteIrp(Irp, STATUS_DEVICE_NOT_READY);
    return STATUS_DEVICE_NOT_READY;
  }
  NTSTATUS status = IoctlCtxDispatch(ctx, Irp);
  // A pending IRP may be completed by another thread at any moment, so only `ctx` is used from
  // here on. Say A is read as the served context, then B is published and A's queue is moved to B,
  // and only then does this request enter A's queue: Rehome sees B and moves it there too, where
  // otherwise it would wait in a context that is no longer served.
  if (status == STATUS_PENDING) {
    Rehome(ctx);
    return STATUS_PENDING;
  }
  // Information is left untouched here, unlike in CompleteIrp, because it tells the I/O manager
  // how many output bytes to return to the caller.
  Irp->IoStatus.Status = status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS ControlDevicePower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (!IsControlDevice(DeviceObject)) return ForwardToPortClass(DeviceObject, Irp);
  Irp->IoStatus.Status = STATUS_SUCCESS;
  Irp->IoStatus.Information = 0;
  // Must come before completion, while this driver still owns the IRP.
  PoStartNextPowerIrp(Irp);
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

NTSTATUS ControlDeviceSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (!IsControlDevice(DeviceObject)) return ForwardToPortClass(DeviceObject, Irp);
  CompleteIrp(Irp, STATUS_NOT_SUPPORTED);
  return STATUS_NOT_SUPPORTED;
}

// The audio device's removal: its context stops serving before port class deletes it.
void CorvaneDeviceRemoved(PDEVICE_OBJECT DeviceObject) {
  AdapterCtx* adapter = AdapterCtxOf(DeviceObject);
  // The context pointer also marks whether removal was already handled: it is cleared below, so a
  // second call for the same device returns here.
  if (!adapter || !adapter->Ioctl) return;
  IoctlCtx* ctx = adapter->Ioctl;
  CV_INFO("audio device removed DO=%p", DeviceObject);
  // Comes before the successor is chosen and the queue emptied, so that the context is already
  // marked as removed when a dispatch running at the same time reaches Rehome.
  IoctlCtxDeviceRemoved(ctx);
  IoctlCtx* successor = NewestLiveContext(ctx);
  // Takes effect only if this context is still the published one. With A older than B, removing B
  // publishes A, while removing A leaves B published and only moves A's requests to it. Without a
  // live successor, null is published and new control requests get STATUS_DEVICE_NOT_READY.
  InterlockedCompareExchangePointer(&g_Driver.Published, successor, ctx);
  if (successor) {
    IoctlCtxMoveRequests(ctx, successor);
  } else {
    IoctlCtxRetireRequests(ctx);
  }
  // Only the link is cut; the context stays in Contexts and is freed by CorvaneUnload.
  adapter->Ioctl = nullptr;
  if (adapter->Topology) {
    TopologyDetach(adapter->Topology);
    adapter->Topology = nullptr;
  }
  // IoRegisterDeviceInterface allocated the link string, so it is freed exactly when registration
  // had succeeded, and after the last call that uses it.
  if (adapter->InterfaceRegistered) {
    IoSetDeviceInterfaceState(&adapter->InterfaceLink, FALSE);
    RtlFreeUnicodeString(&adapter->InterfaceLink);
    adapter->InterfaceRegistered = FALSE;
  }
}

// Removal is handled before forwarding because AdapterCtx lies inside the device extension, which
// disappears with the device object. Plug and play requests other than removal pass straight
// through.
NTSTATUS ControlDevicePnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (IsControlDevice(DeviceObject)) {
    CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_REMOVE_DEVICE) CorvaneDeviceRemoved(DeviceObject);
  return ForwardToPortClass(DeviceObject, Irp);
}

// Every other request: the control device has nothing to offer; the audio device's go to
// port class unchanged.
NTSTATUS ControlDeviceOther(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (!IsControlDevice(DeviceObject)) return ForwardToPortClass(DeviceObject, Irp);
  CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// Second half of adding a device: fills the adapter part of the extension, creates the request
// context and makes it the served one. On failure nothing has been published, and CorvaneAddDevice
// deletes the device object.
NTSTATUS CorvaneAddDeviceInit(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
  // The I/O manager puts each new device object at the head of the driver's list, so this is the
  // one PcAddAdapterDevice has just created. Were the control device at the head instead,
  // AdapterCtxOf would return null for it.
  PDEVICE_OBJECT fdo = DriverObject->DeviceObject;
  if (!fdo) {
    CV_ERR("CorvaneAddDeviceInit: no FDO created");
    return STATUS_DEVICE_CONFIGURATION_ERROR;
  }
  AdapterCtx* adapter = AdapterCtxOf(fdo);
  if (!adapter) {
    CV_ERR("CorvaneAddDeviceInit: ext is null");
    return STATUS_DEVICE_CONFIGURATION_ERROR;
  }
  adapter->Fdo = fdo;
  adapter->Pdo = PhysicalDeviceObject;
  adapter->InterfaceLink = UNICODE_STRING{0, 0, nullptr};
  adapter->InterfaceRegistered = FALSE;
  adapter->Topology = nullptr;

  ULONG slot = CORVANE_MAX_DEVICES;
  // Takes the first empty slot, which lies above all used ones because removal doesn't empty a
  // slot. NewestLiveContext depends on this order. CORVANE_MAX_DEVICES therefore bounds the
  // devices added since load, not those present at once; with no slot left, `ctx` stays null and
  // the add fails.
  for (ULONG i = 0; i < CORVANE_MAX_DEVICES; ++i) {
    if (!ReadPointerAcquire(&g_Driver.Contexts[i])) {
      slot = i;
      break;
    }
  }
  auto* ctx = slot < CORVANE_MAX_DEVICES
                  ? static_cast<IoctlCtx*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(IoctlCtx), CORVANE_POOL_TAG))
                  : nullptr;
  if (!ctx) {
    CV_ERR("IoctlCtx allocation failed");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = IoctlCtxInit(ctx, fdo);
  if (!NT_SUCCESS(status)) {
    CV_ERR("IoctlCtxInit failed 0x%08x", status);
    // ExAllocatePool2 zeroes the block, so ring fields that a failed init never reached read as
    // zero here. The ring has to go before the context that holds it.
    PcmRingFree(&ctx->Pcm);
    ExFreePoolWithTag(ctx, CORVANE_POOL_TAG);
    return status;
  }
  adapter->Ioctl = ctx;
  // The context enters the table before it is published, so that cleanup and unload can find any
  // request it receives.
  InterlockedExchangePointer(&g_Driver.Contexts[slot], ctx);
  // The newest device is the one served; requests waiting in the one before move over.
  IoctlCtx* previous = InterlockedExchangePointer(&g_Driver.Published, ctx);
  // Null for the first device. A request that slips into the previous context after this move is
  // caught by Rehome.
  if (previous) IoctlCtxMoveRequests(previous, ctx);

  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, u"control");
  status = IoRegisterDeviceInterface(PhysicalDeviceObject, &CORVANE_CONTROL_INTERFACE, &reference, &adapter->InterfaceLink);
  // The add goes on without the interface, since the control device is reached through its own
  // symbolic link. InterfaceRegistered stays FALSE, so later teardown leaves the unused link
  // string alone.
  if (!NT_SUCCESS(status)) {
    CV_WARN("IoRegisterDeviceInterface failed 0x%08x (non-fatal)", status);
  } else {
    adapter->InterfaceRegistered = TRUE;
    IoSetDeviceInterfaceState(&adapter->InterfaceLink, TRUE);
    CV_INFO("device interface registered with reference '%wZ'", &adapter->InterfaceLink);
  }
  fdo->Flags |= DO_DIRECT_IO;
  CV_INFO("CorvaneAddDeviceInit complete");
  return STATUS_SUCCESS;
}

// Creates a port, binds it to the miniport and registers the pair under `Name`. The caller keeps
// its own miniport reference; a non-null out parameter receives an additional reference that the
// caller must release.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PCWSTR Name, REFGUID PortClassId, REFGUID,
                          PUNKNOWN Miniport, PRESOURCELIST ResourceList, PUNKNOWN* OutMiniport, PPORT* OutPort) {
  CV_INFO("InstallSubdevice '%ws' begin", Name);
  PPORT port = nullptr;
  NTSTATUS status = PcNewPort(&port, PortClassId);
  if (!NT_SUCCESS(status)) {
    CV_ERR("PcNewPort '%ws' failed 0x%08x", Name, status);
    return status;
  }
  CV_INFO("PcNewPort '%ws' ok", Name);
  // Init must succeed before registration, because registering makes the port reachable by name.
  status = port->Init(DeviceObject, Irp, Miniport, nullptr, ResourceList);
  if (!NT_SUCCESS(status)) {
    CV_ERR("port->Init '%ws' failed 0x%08x", Name, status);
    port->Release();
    return status;
  }
  CV_INFO("port->Init '%ws' ok", Name);
  status = PcRegisterSubdevice(DeviceObject, Name, port);
  if (!NT_SUCCESS(status)) {
    CV_ERR("PcRegisterSubdevice '%ws' failed 0x%08x", Name, status);
    port->Release();
    return status;
  }
  CV_INFO("PcRegisterSubdevice '%ws' ok", Name);
  if (OutMiniport) {
    *OutMiniport = Miniport;
    Miniport->AddRef();
  }
  if (OutPort) {
    *OutPort = port;
    port->AddRef();
  }
  // Drops the reference from PcNewPort. The registered subdevice stays alive through port class's
  // own reference, and `OutPort` has had one added above.
  port->Release();
  return STATUS_SUCCESS;
}

// Appends four hexadecimal digits of the interrupt time to `Name`, least significant
// digit first, upper case.
void AppendCollisionSuffix(PUNICODE_STRING Name) {
  // Only the low 16 bits are used, one digit per four bits. For 0x1A2F the loop yields F, 2, A and
  // 1, so the name ends in "F2A1".
  ULONG bits = static_cast<ULONG>(KeQueryInterruptTime() & 0xFFFF);
  WCHAR suffix[5];
  for (int i = 0; i < 4; ++i) {
    ULONG digit = (bits >> (4 * i)) & 0xF;
    suffix[i] = static_cast<WCHAR>(digit < 10 ? u'0' + digit : u'A' + digit - 10);
  }
  suffix[4] = 0;
  // The append fails and leaves the name unchanged if the buffer is too small. DriverEntry's 128
  // bytes are ample: 19 characters of name plus 4 of suffix take 46 bytes.
  RtlAppendUnicodeToString(Name, suffix);
}

}  // namespace

// Comparing with null and storing null changes nothing in either case, which makes this an atomic
// read with a full barrier. The result may be outdated at once, so callers that queue a request
// check again afterwards.
IoctlCtx* CurrentIoctlCtx() {
  return InterlockedCompareExchangePointer(&g_Driver.Published, static_cast<IoctlCtx*>(nullptr),
                                           static_cast<IoctlCtx*>(nullptr));
}

// The driver's own data follows port class's part of the device extension. Null means that the
// device has no such part: the control device, or an extension too small to hold both. Callers
// must test for it.
AdapterCtx* AdapterCtxOf(PDEVICE_OBJECT DeviceObject) {
  if (!DeviceObject || !DeviceObject->DeviceExtension || DeviceObject == g_Driver.ControlDevice) return nullptr;
  if (DeviceObject->ExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(AdapterCtx)) return nullptr;
  return reinterpret_cast<AdapterCtx*>(static_cast<UCHAR*>(DeviceObject->DeviceExtension) + PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

// Sets up port class, puts the hooks in front of its handlers, then creates the control device and
// its link. Windows doesn't call the unload routine after a failed DriverEntry, so the later
// failure paths delete the control device and free the name buffer themselves.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  // The lock rule: the topology lock comes before the event lock, and an event read may
  // complete under it; every other lock is taken alone.
  KxAllowLockNesting(CV_LOCK_TOPOLOGY, CV_LOCK_EVENT);
  KxAllowLockNesting(CV_LOCK_TOPOLOGY, KX_COMPLETION);

  g_Driver = DriverState{};
  NTSTATUS status = PcInitializeAdapterDriver(DriverObject, RegistryPath, CorvaneAddDevice);
  if (!NT_SUCCESS(status)) {
    CV_ERR("PcInitializeAdapterDriver failed 0x%08x", status);
    return status;
  }
  // Has to run after PcInitializeAdapterDriver has filled the table and before the hooks overwrite
  // it; otherwise ForwardToPortClass would call the hooks again without end.
  for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) g_Driver.SavedDispatch[i] = DriverObject->MajorFunction[i];
  // Every request reaches a hook: the control device's are answered here, the audio
  // device's go on to port class.
  for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) DriverObject->MajorFunction[i] = ControlDeviceOther;
  DriverObject->MajorFunction[IRP_MJ_CREATE] = ControlDeviceCreateClose;
  DriverObject->MajorFunction[IRP_MJ_CLOSE] = ControlDeviceCreateClose;
  DriverObject->MajorFunction[IRP_MJ_CLEANUP] = ControlDeviceCleanup;
  DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ControlDeviceControl;
  DriverObject->MajorFunction[IRP_MJ_POWER] = ControlDevicePower;
  DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = ControlDeviceSystemControl;
  DriverObject->MajorFunction[IRP_MJ_PNP] = ControlDevicePnp;
  DriverObject->DriverUnload = CorvaneUnload;

  UNICODE_STRING link;
  RtlInitUnicodeString(&link, kControlLinkName);
  IoDeleteSymbolicLink(&link);  // may be left from an earlier load

  UNICODE_STRING name;
  RtlInitUnicodeString(&name, kControlDeviceName);
  PDEVICE_OBJECT control = nullptr;
  WCHAR* suffixed = nullptr;
  // The zero is the extension size: the control device keeps its state in g_Driver. It isn't
  // exclusive, so several handles can be open at once, and FILE_DEVICE_SECURE_OPEN applies the
  // device's security descriptor to opens with a trailing path too.
  status = IoCreateDevice(DriverObject, 0, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &control);
  if (status == STATUS_OBJECT_NAME_COLLISION) {
    CV_WARN("control device name collision; reboot to fully clear, retrying with suffix");
    constexpr USHORT kBufferBytes = 128;
    suffixed = static_cast<WCHAR*>(ExAllocatePool2(POOL_FLAG_PAGED, kBufferBytes, CORVANE_POOL_TAG));
    // If the allocation fails, `status` still holds the name collision and the check below ends
    // the load.
    if (suffixed) {
      UNICODE_STRING retry{0, kBufferBytes, suffixed};
      RtlAppendUnicodeToString(&retry, kControlDeviceName);
      AppendCollisionSuffix(&retry);
      status = IoCreateDevice(DriverObject, 0, &retry, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &control);
      // The link below must name the device actually created.
      name = retry;
    }
  }
  if (!NT_SUCCESS(status)) {
    CV_ERR("IoCreateDevice(control) failed 0x%08x", status);
    if (suffixed) ExFreePoolWithTag(suffixed, CORVANE_POOL_TAG);
    return status;
  }
  control->Flags |= DO_DIRECT_IO;
  control->Flags &= ~DO_DEVICE_INITIALIZING;

  status = IoCreateSymbolicLink(&link, &name);
  // The old link was deleted above, so a collision here means the name exists again; it is deleted
  // and tried once more.
  if (status == STATUS_OBJECT_NAME_COLLISION) {
    IoDeleteSymbolicLink(&link);
    status = IoCreateSymbolicLink(&link, &name);
  }
  if (!NT_SUCCESS(status)) {
    CV_ERR("IoCreateSymbolicLink failed 0x%08x — control device unreachable", status);
    IoDeleteDevice(control);
    g_Driver.ControlDevice = nullptr;
    if (suffixed) ExFreePoolWithTag(suffixed, CORVANE_POOL_TAG);
    return status;
  }
  g_Driver.ControlDevice = control;
  g_Driver.LinkCreated = TRUE;
  CV_INFO("control device created: %wZ  symlink: %wZ", &name, &link);
  // `name` shares this buffer after a retry, so it is freed only after the link has been created
  // and the name traced.
  if (suffixed) ExFreePoolWithTag(suffixed, CORVANE_POOL_TAG);
  CV_INFO("Corvane driver loaded, build %u, proto %u", CORVANE_DRIVER_BUILD, CORVANE_PROTOCOL_VERSION);
  return STATUS_SUCCESS;
}

// Called for each audio device. The extension size passed on covers port class's part plus
// AdapterCtx, the same sum that AdapterCtxOf checks.
NTSTATUS CorvaneAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
  constexpr ULONG extension = PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(AdapterCtx);
  CV_INFO("CorvaneAddDevice entry, DO=%p PDO=%p MaxMP=%u ExtSize=%u (port=%u+ours=%u) StartDev=%p", DriverObject,
          PhysicalDeviceObject, CORVANE_MAX_MINIPORTS, extension, PORT_CLASS_DEVICE_EXTENSION_SIZE,
          static_cast<ULONG>(sizeof(AdapterCtx)), reinterpret_cast<void*>(&CorvaneStartDevice));
  NTSTATUS status = PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, CorvaneStartDevice, CORVANE_MAX_MINIPORTS, extension);
  if (!NT_SUCCESS(status)) {
    CV_ERR("PcAddAdapterDevice failed 0x%08x", status);
    return status;
  }
  CV_INFO("PcAddAdapterDevice succeeded");
  status = CorvaneAddDeviceInit(DriverObject, PhysicalDeviceObject);
  if (!NT_SUCCESS(status)) {
    CV_ERR("CorvaneAddDeviceInit failed 0x%08x", status);
    // A failed AddDevice leaves no device object behind.
    if (PDEVICE_OBJECT fdo = DriverObject->DeviceObject; fdo && fdo != g_Driver.ControlDevice) {
      // The device is detached from the stack before it is deleted. The condition above keeps the
      // control device from being deleted when it heads the list.
      IoDetachDevice(PhysicalDeviceObject);
      IoDeleteDevice(fdo);
    }
    return status;
  }
  return STATUS_SUCCESS;
}

// Builds the wave and topology miniports, installs each behind a port and connects the two. Each
// local pointer holds one reference, and every exit releases those taken so far.
NTSTATUS CorvaneStartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList) {
  CV_INFO("CorvaneStartDevice entry DO=%p", DeviceObject);
  AdapterCtx* adapter = AdapterCtxOf(DeviceObject);
  if (!adapter) {
    CV_ERR("StartDevice: ext is null");
    return STATUS_DEVICE_CONFIGURATION_ERROR;
  }
  PUNKNOWN unknown = nullptr;
  NTSTATUS status = CreateMiniportWaveRTCorvane(&unknown, GUID_NULL, nullptr, POOL_FLAG_NON_PAGED);
  if (!NT_SUCCESS(status)) {
    CV_ERR("CreateMiniportWaveRTCorvane failed 0x%08x", status);
    return status;
  }
  CV_INFO("CreateMiniportWaveRTCorvane ok");
  IMiniportWaveRT* wave = nullptr;
  status = unknown->QueryInterface(IID_IMiniportWaveRT, reinterpret_cast<PVOID*>(&wave));
  // QueryInterface took its own reference on success, so the creation reference is dropped in both
  // cases; on failure this releases the object.
  unknown->Release();
  if (!NT_SUCCESS(status)) {
    CV_ERR("QueryInterface(IMiniportWaveRT) failed 0x%08x", status);
    return status;
  }
  CV_INFO("QueryInterface(IMiniportWaveRT) ok");
  // The adapter context is set before InstallSubdevice, because port->Init calls into the
  // miniport. The topology miniport below follows the same order.
  WaveRTMiniportSetAdapterCtx(wave, adapter);

  unknown = nullptr;
  status = CreateMiniportTopologyCorvane(&unknown, GUID_NULL, nullptr, POOL_FLAG_NON_PAGED);
  if (!NT_SUCCESS(status)) {
    CV_ERR("CreateMiniportTopologyCorvane failed 0x%08x", status);
    wave->Release();
    return status;
  }
  CV_INFO("CreateMiniportTopologyCorvane ok");
  IMiniportTopology* topo = nullptr;
  status = unknown->QueryInterface(IID_IMiniportTopology, reinterpret_cast<PVOID*>(&topo));
  unknown->Release();
  if (!NT_SUCCESS(status)) {
    CV_ERR("QueryInterface(IMiniportTopology) failed 0x%08x", status);
    wave->Release();
    return status;
  }
  CV_INFO("QueryInterface(IMiniportTopology) ok");
  adapter->Topology = TopologyMiniportSetAdapterCtx(topo, adapter);

  PPORT wavePort = nullptr;
  status = InstallSubdevice(DeviceObject, Irp, u"Wave", CLSID_PortWaveRT, GUID_NULL, wave, ResourceList, nullptr, &wavePort);
  if (!NT_SUCCESS(status)) {
    topo->Release();
    wave->Release();
    return status;
  }
  PPORT topoPort = nullptr;
  status = InstallSubdevice(DeviceObject, Irp, u"Topology", CLSID_PortTopology, GUID_NULL, topo, ResourceList, nullptr,
                            &topoPort);
  if (!NT_SUCCESS(status)) {
    wavePort->Release();
    topo->Release();
    wave->Release();
    return status;
  }
  // Only an installed (initialised) miniport is handed to the volume-push path: a push
  // may arrive on another thread at any moment once it is linked.
  if (adapter->Ioctl) IoctlCtxSetTopology(adapter->Ioctl, adapter->Topology);
  CV_INFO("ConnectSubdevices wave[%u] -> topo[%u]", 1u, 0u);
  // Joins pin 1 of the wave filter to pin 0 of the topology filter. A failure isn't returned at
  // once: it falls through to the shared releases, and its status then fails the start.
  status = PcRegisterPhysicalConnection(DeviceObject, wavePort, 1, topoPort, 0);
  if (!NT_SUCCESS(status)) {
    CV_ERR("PcRegisterPhysicalConnection failed 0x%08x", status);
  } else {
    CV_INFO("StartDevice complete");
  }
  // Runs after success and after a failed connection alike. The installed subdevices live on
  // through the references port class holds.
  topoPort->Release();
  wavePort->Release();
  topo->Release();
  wave->Release();
  return status;
}

void CorvaneUnload(PDRIVER_OBJECT DriverObject) {
  // First, so that CurrentIoctlCtx returns null and no new request is dispatched to a context
  // about to be freed.
  InterlockedExchangePointer(&g_Driver.Published, static_cast<IoctlCtx*>(nullptr));
  if (g_Driver.LinkCreated) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kControlLinkName);
    IoDeleteSymbolicLink(&link);
    g_Driver.LinkCreated = FALSE;
  }
  if (g_Driver.ControlDevice) {
    IoDeleteDevice(g_Driver.ControlDevice);
    g_Driver.ControlDevice = nullptr;
  }
  // Walks the devices still in the driver's list. Their context pointers are cleared before the
  // contexts are freed, and interfaces still enabled are switched off.
  for (PDEVICE_OBJECT device = DriverObject->DeviceObject; device; device = device->NextDevice) {
    AdapterCtx* adapter = AdapterCtxOf(device);
    if (!adapter) continue;
    adapter->Ioctl = nullptr;  // freed below with every other context
    if (adapter->InterfaceRegistered) {
      IoSetDeviceInterfaceState(&adapter->InterfaceLink, FALSE);
      RtlFreeUnicodeString(&adapter->InterfaceLink);
      adapter->InterfaceRegistered = FALSE;
    }
  }
  for (IoctlCtx*& slot : g_Driver.Contexts) {
    // The exchange empties the slot before the context is freed, so a later scan can't pick up
    // freed memory. Waiting requests are cancelled before the queues that hold them are released.
    IoctlCtx* ctx = InterlockedExchangePointer(&slot, static_cast<IoctlCtx*>(nullptr));
    if (!ctx) continue;
    IoctlCtxCancelAll(ctx);
    IoctlCtxFree(ctx);
    ExFreePoolWithTag(ctx, CORVANE_POOL_TAG);
  }
}
