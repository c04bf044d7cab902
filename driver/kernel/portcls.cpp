// Port class: the adapter routines, the WaveRT and topology ports, subdevice registration
// and the dispatch routine port class installs for every request of the driver.
#include <map>

#include "kernel/kx_portcls.h"

// Kernel-streaming identifiers with their Windows values.
const GUID KSDATAFORMAT_TYPE_AUDIO{0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID KSDATAFORMAT_TYPE_WILDCARD = GUID_NULL;
const GUID KSDATAFORMAT_SUBTYPE_PCM{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID KSDATAFORMAT_SUBTYPE_ANALOG{0x6dba3190, 0x67bd, 0x11cf, {0xa0, 0xf7, 0x00, 0x20, 0xaf, 0xd1, 0x56, 0xe4}};
const GUID KSDATAFORMAT_SUBTYPE_WILDCARD = GUID_NULL;
const GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX{0x05589f81, 0xc356, 0x11ce, {0xbf, 0x01, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a}};
const GUID KSDATAFORMAT_SPECIFIER_NONE{0x0f6417d6, 0xc318, 0x11d0, {0xa4, 0x3f, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
const GUID KSDATAFORMAT_SPECIFIER_WILDCARD = GUID_NULL;
const GUID KSCATEGORY_AUDIO{0x6994ad04, 0x93ef, 0x11d0, {0xa3, 0xcc, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
const GUID KSNODETYPE_SPEAKER{0xdff21ce1, 0xf70f, 0x11d0, {0xb9, 0x17, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
const GUID KSNODETYPE_VOLUME{0x3a5acc00, 0xc557, 0x11d0, {0x8a, 0x2b, 0x00, 0xa0, 0xc9, 0x25, 0x5a, 0xc1}};
const GUID KSNODETYPE_MUTE{0x02b223c0, 0xc557, 0x11d0, {0x8a, 0x2b, 0x00, 0xa0, 0xc9, 0x25, 0x5a, 0xc1}};
const GUID KSNODETYPE_DAC{0x507ae360, 0xc554, 0x11d0, {0x8a, 0x2b, 0x00, 0xa0, 0xc9, 0x25, 0x5a, 0xc1}};
const GUID KSPROPSETID_Pin{0x8c134960, 0x51ad, 0x11cf, {0x87, 0x8a, 0x94, 0xf8, 0x01, 0xc1, 0x00, 0x00}};
const GUID KSPROPSETID_Audio{0x45ffaaa0, 0x6e1b, 0x11d0, {0xbc, 0xf2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const GUID KSPROPSETID_Jack{0x4509f757, 0x2d46, 0x4637, {0x8e, 0x62, 0xce, 0x7d, 0xb9, 0x44, 0xf5, 0x7b}};
const GUID KSPROPTYPESETID_General{0x97e99ba0, 0xbdea, 0x11cf, {0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00}};
const GUID KSEVENTSETID_AudioControlChange{0xe85e9698, 0xfa2f, 0x11d1, {0x95, 0xbd, 0x00, 0xc0, 0x4f, 0xb9, 0x25, 0xd3}};
const GUID KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE{0xe1f89eb5, 0x5f46, 0x419b, {0x96, 0x7b, 0xff, 0x67, 0x70, 0xb9, 0x84, 0x01}};
const GUID AUDIO_SIGNALPROCESSINGMODE_DEFAULT{0xc18e2f7e, 0x933d, 0x4965, {0xb7, 0xd1, 0x1e, 0xef, 0x22, 0x8d, 0x2a, 0xf3}};
const GUID AUDIO_SIGNALPROCESSINGMODE_RAW{0x9e90ea20, 0xb493, 0x4fd1, {0xa1, 0xa8, 0x7e, 0x13, 0x61, 0xa9, 0x56, 0xcf}};

// Interface and class identifiers of this layer (values of our own: nothing outside this
// process compares them).
static constexpr GUID layer_id(ULONG n) { return GUID{0x4b580000u + n, 0x4b58, 0x4b58, {0x4b, 0x58, 0, 0, 0, 0, 0, 0}}; }
// The number goes into the first field: layer_id(1) starts with 0x4b580001 and layer_id(20) with
// 0x4b580014. Each number must stay unique, because QueryInterface and PcNewPort tell interfaces
// and classes apart by value alone.
const GUID IID_IUnknown = layer_id(1);
const GUID IID_IMiniport = layer_id(2);
const GUID IID_IMiniportWaveRT = layer_id(3);
const GUID IID_IMiniportTopology = layer_id(4);
const GUID IID_IMiniportAudioSignalProcessing = layer_id(5);
const GUID IID_IMiniportWaveRTStream = layer_id(6);
const GUID IID_IMiniportWaveRTStreamNotification = layer_id(7);
const GUID IID_IMiniportWaveRTOutputStream = layer_id(8);
const GUID IID_IPort = layer_id(9);
const GUID IID_IPortWaveRT = layer_id(10);
const GUID IID_IPortTopology = layer_id(11);
const GUID IID_IPortEvents = layer_id(12);
const GUID IID_IPortWaveRTStream = layer_id(13);
const GUID CLSID_PortWaveRT = layer_id(20);
const GUID CLSID_PortTopology = layer_id(21);

namespace {
// Packs to 0x6350784B, the first letter in the low byte. KxPoolReport with this tag shows the
// ports and port streams still alive.
constexpr ULONG kPortClassTag = KxMakeTag("KxPc");
constexpr ULONG kPortClassMagic = 0x50435043;  // "CPCP"
}  // namespace

// ---- CUnknown ----
CUnknown::CUnknown(PUNKNOWN outer) : ref_count_(0), outer_(nullptr) {
  // The count starts at zero, so the creator must take the first reference, as PcNewPort and
  // KxNewPortStream do. A given outer object is stored without adding a reference to it.
  self_.owner = this;
  outer_ = outer ? outer : &self_;
}
CUnknown::~CUnknown() = default;
ULONG CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(InterlockedIncrement(&ref_count_)); }
ULONG CUnknown::NonDelegatingRelease() {
  LONG n = InterlockedDecrement(&ref_count_);
  if (n < 0) KxFatal("reference count below zero");
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}
// Takes a reference only while the count is above zero, so an object on its way to deletion cannot
// be revived. If the count moves from 2 to 1 between the read and the exchange, the exchange
// fails, n becomes 1 and the loop tries again; if it drops to 0 the result is false.
bool CUnknown::TryAddRef() {
  LONG n = ReadLongAcquire(&ref_count_);
  while (n > 0) {
    LONG seen = InterlockedCompareExchange(&ref_count_, n + 1, n);
    if (seen == n) return true;
    n = seen;
  }
  return false;
}

// Being noexcept, a failed allocation gives a null pointer without running the constructor, so
// callers must test the result of new.
void* operator new(std::size_t bytes, POOL_FLAGS flags, ULONG tag) noexcept { return ExAllocatePool2(flags, bytes, tag); }
void operator delete(void* p, POOL_FLAGS, ULONG) noexcept { ExFreePool(p); }

namespace {

// Port class's part of an audio device's extension.
struct PcDeviceData {
  ULONG magic;
  PCPFNSTARTDEVICE start;
  PDEVICE_OBJECT lower;
  ULONG max_objects;
};
// Drivers keep their own data behind this reserved area, so growing PcDeviceData past it would
// overlap theirs.
static_assert(sizeof(PcDeviceData) <= PORT_CLASS_DEVICE_EXTENSION_SIZE);

struct Subdevice {
  std::u16string name;
  IPort* port;
};

// Guards the four globals below. It is not recursive, so the start routine, Teardown and the event
// observer run without it, since they may reach functions here that take it.
std::mutex g_mutex;
std::map<PDEVICE_OBJECT, std::vector<Subdevice>> g_subdevices;
std::map<PDEVICE_OBJECT, std::vector<KxPhysicalConnection>> g_connections;
std::function<void(const KxPortEvent&)> g_event_observer;
int g_dispatch_count = 0;

// Holds what the two port kinds share: the miniport and its device. miniport_ is set only after a
// successful Init and carries one reference, which Teardown gives back.
class PortBase : public CUnknown {
 public:
  PortBase() : CUnknown(nullptr) {}
  ~PortBase() override { Teardown(); }
  // Port class lets go of the miniport when the subdevice goes away, which breaks the
  // reference cycle between a port and its miniport.
  void Teardown() {
    if (miniport_) {
      IMiniport* m = miniport_;
      // Cleared before the Release, which may destroy the miniport and with it a reference to this
      // port: a nested Teardown then finds null and cannot release twice.
      miniport_ = nullptr;
      m->Release();
    }
  }
  IMiniport* miniport_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;

 protected:
  // What both ports' Init do: find the miniport's interface, let it initialise against
  // this port, and keep it (and the device) once it has.
  template <class Miniport, class Port>
  NTSTATUS InitMiniport(const char* fail_point, REFIID miniport_iid, PDEVICE_OBJECT device, PUNKNOWN miniport,
                        PUNKNOWN adapter, PRESOURCELIST resources, Port* port) {
    if (NTSTATUS injected = KxFailPoint(fail_point); !NT_SUCCESS(injected)) return injected;
    Miniport* m = nullptr;
    NTSTATUS status = miniport->QueryInterface(miniport_iid, reinterpret_cast<PVOID*>(&m));
    if (!NT_SUCCESS(status)) return status;
    // Init runs while miniport_ is still null, so KxPortMiniport gives null for this port until
    // Init has succeeded.
    status = m->Init(adapter, resources, port);
    if (!NT_SUCCESS(status)) {
      m->Release();
      return status;
    }
    device_ = device;
    miniport_ = m;
    return STATUS_SUCCESS;
  }
};

class PortWaveRT final : public IPortWaveRT, public PortBase {
 public:
  IMP_FORWARD_UNKNOWN
  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
    if (iid == IID_IUnknown || iid == IID_IPort || iid == IID_IPortWaveRT) {
      *object = static_cast<IPortWaveRT*>(this);
      AddRef();
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS Init(PDEVICE_OBJECT device, PIRP, PUNKNOWN miniport, PUNKNOWN adapter, PRESOURCELIST resources) override {
    return InitMiniport<IMiniportWaveRT>("IPortWaveRT::Init", IID_IMiniportWaveRT, device, miniport, adapter,
                                         resources, this);
  }
};

// Has two interface bases, each with IUnknown's methods, so the three forwards are written once
// here and override both.
class PortTopology final : public IPortTopology, public IPortEvents, public PortBase {
 public:
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override { return Outer()->QueryInterface(iid, object); }
  ULONG AddRef() override { return Outer()->AddRef(); }
  ULONG Release() override { return Outer()->Release(); }
  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
    if (iid == IID_IUnknown || iid == IID_IPort || iid == IID_IPortTopology) {
      *object = static_cast<IPortTopology*>(this);
    } else if (iid == IID_IPortEvents) {
      *object = static_cast<IPortEvents*>(this);
    } else {
      *object = nullptr;
      return STATUS_INVALID_PARAMETER;
    }
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
  }
  NTSTATUS Init(PDEVICE_OBJECT device, PIRP, PUNKNOWN miniport, PUNKNOWN adapter, PRESOURCELIST resources) override {
    return InitMiniport<IMiniportTopology>("IPortTopology::Init", IID_IMiniportTopology, device, miniport, adapter,
                                           resources, this);
  }
  void GenerateEventList(const GUID* set, ULONG event_id, BOOLEAN pin_event, ULONG pin_id, BOOLEAN node_event,
                         ULONG node_id) override {
    // The observer is copied under the lock and called outside it, so it may itself call functions
    // that take g_mutex, such as KxSetPortEventObserver.
    std::function<void(const KxPortEvent&)> observer;
    {
      std::lock_guard lock(g_mutex);
      observer = g_event_observer;
    }
    if (observer) observer(KxPortEvent{set ? *set : GUID_NULL, event_id, pin_event, pin_id, node_event, node_id});
  }
};

class PortStream final : public IPortWaveRTStream, public CUnknown {
 public:
  PortStream() : CUnknown(nullptr) {}
  IMP_FORWARD_UNKNOWN
  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
    if (iid == IID_IUnknown || iid == IID_IPortWaveRTStream) {
      *object = static_cast<IPortWaveRTStream*>(this);
      AddRef();
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
};

// IPort and PortBase are unrelated bases, so the way from one to the other goes through the
// concrete classes. Null or another implementation of IPort gives null.
PortBase* port_base(IPort* port) {
  if (auto* w = dynamic_cast<PortWaveRT*>(port)) return w;
  if (auto* t = dynamic_cast<PortTopology*>(port)) return t;
  return nullptr;
}

// Checks that the extension is large enough before reading the magic, so a device with a smaller
// extension is turned down without reading past its end.
PcDeviceData* device_data(PDEVICE_OBJECT device) {
  if (!device->DeviceExtension || device->ExtensionSize < sizeof(PcDeviceData)) return nullptr;
  auto* data = static_cast<PcDeviceData*>(device->DeviceExtension);
  return data->magic == kPortClassMagic ? data : nullptr;
}

void complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void remove_device(PDEVICE_OBJECT device, PcDeviceData* data) {
  std::vector<Subdevice> subdevices;
  {
    std::lock_guard lock(g_mutex);
    subdevices = std::move(g_subdevices[device]);
    g_subdevices.erase(device);
    g_connections.erase(device);
  }
  for (auto& s : subdevices) {
    // Teardown runs while the list's reference still keeps the port alive. It must come first: if
    // the miniport holds a reference to the port, the Release below alone would not bring the
    // count to zero.
    if (PortBase* base = port_base(s.port)) base->Teardown();
    s.port->Release();
  }
  // data lies in the extension of the device, so it must be used before IoDeleteDevice.
  if (data->lower) IoDetachDevice(data->lower);
  IoDeleteDevice(device);
}

// Each path completes the request once and returns the status it completed with, kept in a local
// because the request must not be touched after completion.
NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp) {
  PcDeviceData* data = device_data(device);
  if (!data) {
    KxViolation("port class dispatch on a device it did not create (its extension is not port class's)");
    complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  {
    std::lock_guard lock(g_mutex);
    // Requests for foreign devices were turned away above and are not counted. The lock ends with
    // this block because the start routine may register subdevices, which takes it again.
    ++g_dispatch_count;
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
      if (stack->MinorFunction == IRP_MN_START_DEVICE) {
        // The start routine must leave the request uncompleted, since the common path below
        // completes it with the status it returns. It gets no resource list.
        status = data->start(device, irp, nullptr);
      } else if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        // Removal returns here itself: after remove_device neither device nor data may be used,
        // and the request is already complete.
        complete(irp, STATUS_SUCCESS);
        remove_device(device, data);
        return STATUS_SUCCESS;
      } else {
        status = STATUS_SUCCESS;
      }
      break;
    case IRP_MJ_CREATE: {
      // Opens of a subdevice's filter ("\Wave", "\Topology"); anything else is unknown.
      std::u16string name = stack->FileObject ? std::u16string(stack->FileObject->FileName.Buffer ? stack->FileObject->FileName.Buffer : u"") : u"";
      // Stays not found unless a name matches: for a subdevice "Wave" the file name must be
      // exactly "\Wave". An empty name matches none.
      status = STATUS_OBJECT_NAME_NOT_FOUND;
      std::lock_guard lock(g_mutex);
      for (auto& s : g_subdevices[device]) {
        if (name == u"\\" + s.name) status = STATUS_SUCCESS;
      }
      break;
    }
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
      status = STATUS_SUCCESS;
      break;
    case IRP_MJ_POWER:
      // This call must come before the power request is completed, so it stands here and not after
      // the switch.
      PoStartNextPowerIrp(irp);
      status = STATUS_SUCCESS;
      break;
    default:
      // Kernel-streaming requests need a filter or pin handle, which this layer's
      // callers do not open through requests.
      status = STATUS_INVALID_DEVICE_REQUEST;
      break;
  }
  complete(irp, status);
  return status;
}

}  // namespace

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driver, PUNICODE_STRING, PDRIVER_ADD_DEVICE add_device) {
  if (NTSTATUS injected = KxFailPoint("PcInitializeAdapterDriver"); !NT_SUCCESS(injected)) return injected;
  driver->DriverExtension->AddDevice = add_device;
  // Overwrites every dispatch slot and, below, clears the unload routine, so a driver that wants
  // its own must set them after this call.
  for (auto& f : driver->MajorFunction) f = dispatch;
  driver->DriverUnload = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, PCPFNSTARTDEVICE start, ULONG max_objects,
                            ULONG extension_size) {
  if (NTSTATUS injected = KxFailPoint("PcAddAdapterDevice"); !NT_SUCCESS(injected)) return injected;
  if (extension_size < PORT_CLASS_DEVICE_EXTENSION_SIZE) return STATUS_INVALID_PARAMETER;
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, extension_size, nullptr, FILE_DEVICE_KS, FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  auto* data = static_cast<PcDeviceData*>(fdo->DeviceExtension);
  // The data is filled in before the device joins the stack, since requests sent to the stack
  // reach dispatch, which reads it.
  data->magic = kPortClassMagic;
  data->start = start;
  data->max_objects = max_objects;
  data->lower = pdo;
  IoAttachDeviceToDeviceStack(fdo, pdo);
  // The driver side must clear this flag itself for a device created in AddDevice; while it is set
  // the I/O manager refuses opens.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS PcNewPort(PPORT* port, REFCLSID class_id) {
  *port = nullptr;
  if (NTSTATUS injected = KxFailPoint("PcNewPort"); !NT_SUCCESS(injected)) return injected;
  PortBase* base = nullptr;
  IPort* iface = nullptr;
  if (class_id == CLSID_PortWaveRT) {
    auto* p = new (POOL_FLAG_NON_PAGED, kPortClassTag) PortWaveRT();
    // Converting a null pointer to a base class gives null again, so the test of base below
    // catches a failed allocation for either class.
    base = p;
    iface = p;
  } else if (class_id == CLSID_PortTopology) {
    auto* p = new (POOL_FLAG_NON_PAGED, kPortClassTag) PortTopology();
    base = p;
    iface = static_cast<IPortTopology*>(p);
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  if (!base) return STATUS_INSUFFICIENT_RESOURCES;
  // Takes the count from 0 to 1; this reference belongs to the caller.
  base->NonDelegatingAddRef();
  *port = iface;
  return STATUS_SUCCESS;
}

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT device, PCWSTR name, PUNKNOWN unknown) {
  if (NTSTATUS injected = KxFailPoint("PcRegisterSubdevice"); !NT_SUCCESS(injected)) return injected;
  PcDeviceData* data = device_data(device);
  if (!data) return STATUS_INVALID_PARAMETER;
  IPort* port = nullptr;
  // Asked before the lock is taken, as it runs the object's own code. The reference it adds goes
  // into the list on success and is released on both refusals below.
  NTSTATUS status = unknown->QueryInterface(IID_IPort, reinterpret_cast<PVOID*>(&port));
  if (!NT_SUCCESS(status)) return status;
  std::lock_guard lock(g_mutex);
  auto& list = g_subdevices[device];
  // Names are compared before room is checked, so a repeated name gives
  // STATUS_OBJECT_NAME_COLLISION even on a full device. With max_objects 2, a third distinct name
  // gives STATUS_INSUFFICIENT_RESOURCES.
  for (auto& s : list) {
    if (s.name == name) {
      port->Release();
      return STATUS_OBJECT_NAME_COLLISION;
    }
  }
  if (list.size() >= data->max_objects) {
    port->Release();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  list.push_back(Subdevice{name, port});
  return STATUS_SUCCESS;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT device, PUNKNOWN from, ULONG from_pin, PUNKNOWN to, ULONG to_pin) {
  if (NTSTATUS injected = KxFailPoint("PcRegisterPhysicalConnection"); !NT_SUCCESS(injected)) return injected;
  std::lock_guard lock(g_mutex);
  std::u16string from_name, to_name;
  for (auto& s : g_subdevices[device]) {
    // Ports are recognised by address, so the caller must pass the pointer under which the port is
    // registered. A topology port's IPortEvents pointer has another address and would not match.
    if (static_cast<IUnknown*>(s.port) == from) from_name = s.name;
    if (static_cast<IUnknown*>(s.port) == to) to_name = s.name;
  }
  if (from_name.empty() || to_name.empty()) return STATUS_INVALID_PARAMETER;
  g_connections[device].push_back(KxPhysicalConnection{from_name, from_pin, to_name, to_pin});
  return STATUS_SUCCESS;
}

IPort* KxPortClassSubdevice(PDEVICE_OBJECT fdo, std::u16string_view name) {
  std::lock_guard lock(g_mutex);
  for (auto& s : g_subdevices[fdo]) {
    if (s.name == name) return s.port;
  }
  return nullptr;
}

std::vector<std::u16string> KxPortClassSubdeviceNames(PDEVICE_OBJECT fdo) {
  std::lock_guard lock(g_mutex);
  std::vector<std::u16string> names;
  for (auto& s : g_subdevices[fdo]) names.push_back(s.name);
  return names;
}

IMiniport* KxPortMiniport(IPort* port) {
  PortBase* base = port_base(port);
  return base ? base->miniport_ : nullptr;
}

std::vector<KxPhysicalConnection> KxPortClassConnections(PDEVICE_OBJECT fdo) {
  std::lock_guard lock(g_mutex);
  return g_connections[fdo];
}

NTSTATUS KxPortClassProperty(IPort* port, ULONG node, const GUID& set, ULONG id, ULONG verb, void* instance,
                             ULONG instance_size, void* value, ULONG* value_size) {
  IMiniport* miniport = KxPortMiniport(port);
  if (!miniport) return STATUS_INVALID_DEVICE_STATE;
  PPCFILTER_DESCRIPTOR description = nullptr;
  NTSTATUS status = miniport->GetDescription(&description);
  if (!NT_SUCCESS(status)) return status;
  const PCAUTOMATION_TABLE* table = nullptr;
  // PCFILTER_NODE stands for the filter itself, so it is told apart before node is used as an
  // index. An index past the last node leaves table null and ends as STATUS_NOT_FOUND.
  if (node == PCFILTER_NODE) {
    table = description->AutomationTable;
  } else if (node < description->NodeCount) {
    table = description->Nodes[node].AutomationTable;
  }
  if (!table) return STATUS_NOT_FOUND;
  for (ULONG i = 0; i < table->PropertyCount; ++i) {
    const PCPROPERTY_ITEM& item = table->Properties[i];
    if (!(*item.Set == set) || item.Id != id) continue;
    // The first item with the set and id decides; later items are not tried when it lacks the
    // verb. One shared bit between Flags and verb is enough.
    if ((item.Flags & verb) == 0) return STATUS_NOT_FOUND;
    PCPROPERTY_REQUEST request{};
    request.MajorTarget = miniport;
    request.Node = node;
    request.PropertyItem = &item;
    request.Verb = verb;
    request.InstanceSize = instance_size;
    request.Instance = instance;
    request.ValueSize = value_size ? *value_size : 0;
    request.Value = value;
    status = item.Handler(&request);
    // Copied back on failure too, so a handler can report the size it needs.
    if (value_size) *value_size = request.ValueSize;
    return status;
  }
  return STATUS_NOT_FOUND;
}

void KxSetPortEventObserver(std::function<void(const KxPortEvent&)> observer) {
  std::lock_guard lock(g_mutex);
  g_event_observer = std::move(observer);
}

int KxPortClassDispatchCount() {
  std::lock_guard lock(g_mutex);
  return g_dispatch_count;
}

IPortWaveRTStream* KxNewPortStream() {
  auto* s = new (POOL_FLAG_NON_PAGED, kPortClassTag) PortStream();
  if (!s) return nullptr;
  // The new object's count is 0; this makes the one reference that the caller releases.
  s->NonDelegatingAddRef();
  return s;
}

void KxResetPortClass() {
  std::lock_guard lock(g_mutex);
  g_subdevices.clear();
  g_connections.clear();
  g_event_observer = nullptr;
  g_dispatch_count = 0;
}
