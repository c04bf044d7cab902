// The topology miniport: the endpoint's path from the wave filter through a volume, a
// mute and a DAC node to a speaker, its volume, mute and jack properties, and the volume
// the program pushes.
#include "ioctl.h"

// Serves the volume, mute and jack properties of a render endpoint and keeps its two channel
// levels and mute flag under one spin lock. Port class takes the static filter description from
// GetDescription and sends property requests, which the handlers map back to the miniport. A
// change made through a property is stored and posted as a ControlEvent to the IoctlCtx while the
// lock is held. A pushed change goes the other way: TopologyPushVolume stores it and announces it
// through the port's event list. TopologyMiniportSetAdapterCtx must supply the context before
// ControlEvents can flow.
class TopologyMiniport final : public IMiniportTopology, public CUnknown {
 public:
  explicit TopologyMiniport(PUNKNOWN outer) : CUnknown(outer) {}
  ~TopologyMiniport() override;
  IMP_FORWARD_UNKNOWN
  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;
  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
  NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, ULONG* resultant_length) override;
  NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, IPortTopology* port) override;

  // Holds a reference from Init until the destructor, as PortEvents does when the port offers that
  // interface.
  IPortTopology* Port = nullptr;
  PUNKNOWN AdapterUnknown = nullptr;
  AdapterCtx* Adapter = nullptr;  // cleared when the device goes (TopologyDetach)
  IoctlCtx* Ioctl = nullptr;      // where events go; contexts live until unload
  IPortEvents* PortEvents = nullptr;
  // Both levels and Muted are guarded by Lock once the miniport is in use.
  LONG LevelLeft = 0;
  LONG LevelRight = 0;
  BOOLEAN Muted = FALSE;
  KSPIN_LOCK Lock{};
};

namespace {

constexpr LONG kMinLevel = CORVANE_VOLUME_MIN_MB;
constexpr LONG kMaxLevel = CORVANE_VOLUME_MAX_MB;
constexpr ULONG kVolumeStep = 50;
// Node ids are positions in kNodes. TopologyPushVolume reports changes under these ids, so
// reordering the array means changing them too.
constexpr ULONG kNodeVolume = 0;
constexpr ULONG kNodeMute = 1;

NTSTATUS TopologyNodePropertyHandler(PPCPROPERTY_REQUEST Request);
NTSTATUS JackPropertyHandler(PPCPROPERTY_REQUEST Request);

const PCPROPERTY_ITEM kJackProperties[] = {
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT, JackPropertyHandler},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT, JackPropertyHandler},
};
// The item count is written by hand and must match the length of kJackProperties; the same holds
// for the two node tables below.
const PCAUTOMATION_TABLE kFilterAutomation = {sizeof(PCPROPERTY_ITEM), 2, kJackProperties, 0, 0, nullptr, 0, 0, nullptr, 0};

constexpr ULONG kGetSetBasic = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
const PCPROPERTY_ITEM kVolumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGetSetBasic, TopologyNodePropertyHandler}};
const PCPROPERTY_ITEM kMuteProperties[] = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kGetSetBasic, TopologyNodePropertyHandler}};
const PCAUTOMATION_TABLE kVolumeAutomation = {sizeof(PCPROPERTY_ITEM), 1, kVolumeProperties, 0, 0, nullptr, 0, 0, nullptr, 0};
const PCAUTOMATION_TABLE kMuteAutomation = {sizeof(PCPROPERTY_ITEM), 1, kMuteProperties, 0, 0, nullptr, 0, 0, nullptr, 0};

KSDATARANGE kAnalogRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                            KSDATAFORMAT_SPECIFIER_NONE};
const PKSDATARANGE kAnalogRanges[] = {&kAnalogRange};

// A pin's id is its position here. kConnections and the pin checks in JackPropertyHandler rely on
// this order.
const PCPIN_DESCRIPTOR kPins[] = {
    // Pin 0: the bridge from the wave filter.
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, kAnalogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr}},
    // Pin 1: the speaker.
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, kAnalogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER, nullptr}},
};
const PCNODE_DESCRIPTOR kNodes[] = {
    {0, &kVolumeAutomation, &KSNODETYPE_VOLUME, nullptr},
    {0, &kMuteAutomation, &KSNODETYPE_MUTE, nullptr},
    {0, nullptr, &KSNODETYPE_DAC, nullptr},
};
// Node pin 1 is a node's input, node pin 0 its output.
const PCCONNECTION_DESCRIPTOR kConnections[] = {
    {PCFILTER_NODE, 0, 0, 1},
    {0, 0, 1, 1},
    {1, 0, 2, 1},
    {2, 0, PCFILTER_NODE, 1},
};
// The 2 pins, 3 nodes and 4 connections must match the arrays. The connections run from filter pin
// 0 through node 0 (volume), node 1 (mute) and node 2 (DAC) to filter pin 1.
PCFILTER_DESCRIPTOR kFilter = {0, &kFilterAutomation, sizeof(PCPIN_DESCRIPTOR), 2, kPins, sizeof(PCNODE_DESCRIPTOR), 3,
                               kNodes, 4, kConnections, 0, nullptr};

// The closing TRUE reports the speaker as connected; it is a constant, with no detection behind
// it.
const KSJACK_DESCRIPTION kJack = {KSAUDIO_SPEAKER_STEREO, 0x00B3C98C, eConnTypeUnknown, eGeoLocFront,
                                  eGenLocPrimaryBox, ePortConnIntegratedDevice, TRUE};
const KSJACK_DESCRIPTION2 kJack2 = {0, 0};

LONG Clamp(LONG level) { return level < kMinLevel ? kMinLevel : (level > kMaxLevel ? kMaxLevel : level); }

// The class has two bases, so the target is first cast to the interface it was handed out as, and
// from there to the class. A direct reinterpretation could miss a pointer adjustment.
TopologyMiniport* MiniportOf(PPCPROPERTY_REQUEST Request) {
  return static_cast<TopologyMiniport*>(static_cast<IMiniportTopology*>(Request->MajorTarget));
}

// Null until an adapter with a context is set. TopologyDetach leaves it in place, so a late
// property request still has a valid context to post to.
IoctlCtx* EventTarget(TopologyMiniport* m) { return m->Ioctl; }

// Caller holds the topology lock.
void TopologyPostVolume(TopologyMiniport* m) {
  if (IoctlCtx* ctx = EventTarget(m)) {
    ControlEvent event{};
    event.type = CORVANE_EVENT_VOLUME_CHANGED;
    // One value stands for both channels: the louder one. With left at -1000 and right at -2000
    // the event carries -1000, as the unsigned 0xFFFFFC18, which the receiver must read as signed.
    event.value = static_cast<ULONG>(m->LevelLeft > m->LevelRight ? m->LevelLeft : m->LevelRight);
    IoctlCtxPostEvent(ctx, &event);
  }
}

// The caller holds the topology lock here too, so the flag sent is the one just stored.
void TopologyPostMute(TopologyMiniport* m) {
  if (IoctlCtx* ctx = EventTarget(m)) {
    ControlEvent event{};
    event.type = CORVANE_EVENT_MUTE_CHANGED;
    event.value = m->Muted ? 1 : 0;
    IoctlCtxPostEvent(ctx, &event);
  }
}

// Answers in as much detail as the buffer holds: under 4 bytes fails, a ULONG gets the access
// flags, a KSPROPERTY_DESCRIPTION gets the header, and the full size adds a range for each
// channel. ValueSize returns the bytes written.
NTSTATUS TopologyBasicSupport(PPCPROPERTY_REQUEST Request, USHORT Type, LONG Minimum, LONG Maximum, ULONG Step) {
  constexpr ULONG access = kGetSetBasic;
  if (Request->ValueSize < sizeof(ULONG)) {
    Request->ValueSize = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (Request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
    *static_cast<ULONG*>(Request->Value) = access;
    Request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  // 40 bytes of description, 16 of members header and two 16-byte ranges make 88. The description
  // carries this full size even when it is returned alone, so a caller can come back with a large
  // enough buffer.
  constexpr ULONG full =
      sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + 2 * sizeof(KSPROPERTY_STEPPING_LONG);
  auto* description = static_cast<KSPROPERTY_DESCRIPTION*>(Request->Value);
  *description = KSPROPERTY_DESCRIPTION{access, full, {KSPROPTYPESETID_General, Type, 0}, 1, 0};
  if (Request->ValueSize < full) {
    Request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
  }
  auto* members = reinterpret_cast<KSPROPERTY_MEMBERSHEADER*>(description + 1);
  *members = KSPROPERTY_MEMBERSHEADER{KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), 2,
                                      KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL};
  auto* ranges = reinterpret_cast<KSPROPERTY_STEPPING_LONG*>(members + 1);
  for (int channel = 0; channel < 2; ++channel) ranges[channel] = KSPROPERTY_STEPPING_LONG{Step, 0, Minimum, Maximum};
  Request->ValueSize = full;
  return STATUS_SUCCESS;
}

// The channel in a volume or mute request's instance: -1 (all), 0 (left) or 1 (right).
bool ReadChannel(PPCPROPERTY_REQUEST Request, LONG* Channel) {
  // The size is tested before the read, so a short instance is refused without touching its
  // memory.
  if (Request->InstanceSize < sizeof(LONG) || !Request->Instance) return false;
  *Channel = *static_cast<LONG*>(Request->Instance);
  return *Channel >= -1 && *Channel <= 1;
}

NTSTATUS TopologyVolumeHandler(PPCPROPERTY_REQUEST Request, TopologyMiniport* m) {
  // Tested before the channel is read, because the answer covers both channels and needs no
  // instance.
  if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return TopologyBasicSupport(Request, VT_I4, kMinLevel, kMaxLevel, kVolumeStep);
  LONG channel = 0;
  if (!ReadChannel(Request, &channel)) return STATUS_INVALID_PARAMETER;
  if (Request->Verb & KSPROPERTY_TYPE_GET) {
    if (Request->ValueSize < sizeof(LONG)) {
      // Returns the needed size with the status, so a caller can probe with a small or empty
      // buffer first.
      Request->ValueSize = sizeof(LONG);
      return STATUS_BUFFER_OVERFLOW;
    }
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&m->Lock);
    // A request for all channels (-1) gets the left level.
    LONG level = channel == 1 ? m->LevelRight : m->LevelLeft;
    KeReleaseSpinLock(&m->Lock, old);
    *static_cast<LONG*>(Request->Value) = level;
    Request->ValueSize = sizeof(LONG);
    return STATUS_SUCCESS;
  }
  if (Request->Verb & KSPROPERTY_TYPE_SET) {
    if (Request->ValueSize < sizeof(LONG)) return STATUS_INVALID_PARAMETER;
    LONG level = Clamp(*static_cast<LONG*>(Request->Value));
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&m->Lock);
    // Channel -1 passes both tests and sets both sides; 0 or 1 changes one and leaves the other as
    // it was.
    if (channel == -1 || channel == 0) m->LevelLeft = level;
    if (channel == -1 || channel == 1) m->LevelRight = level;
    // Posted before the lock is released, so events enter the context in the order the levels were
    // stored. This nests the event lock inside the topology lock, so code holding the event lock
    // must not take this one.
    TopologyPostVolume(m);
    KeReleaseSpinLock(&m->Lock, old);
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS TopologyMuteHandler(PPCPROPERTY_REQUEST Request, TopologyMiniport* m) {
  if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return TopologyBasicSupport(Request, VT_BOOL, 0, 1, 1);
  LONG channel = 0;
  // The instance may be left out, since one flag serves all channels. When present, it must still
  // name a valid channel.
  if (Request->InstanceSize >= sizeof(LONG) && !ReadChannel(Request, &channel)) return STATUS_INVALID_PARAMETER;
  if (Request->Verb & KSPROPERTY_TYPE_GET) {
    if (Request->ValueSize < sizeof(ULONG)) {
      Request->ValueSize = sizeof(ULONG);
      return STATUS_BUFFER_OVERFLOW;
    }
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&m->Lock);
    ULONG muted = m->Muted ? 1 : 0;
    KeReleaseSpinLock(&m->Lock, old);
    *static_cast<ULONG*>(Request->Value) = muted;
    Request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  if (Request->Verb & KSPROPERTY_TYPE_SET) {
    if (Request->ValueSize < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    BOOLEAN muted = *static_cast<ULONG*>(Request->Value) != 0 ? TRUE : FALSE;
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&m->Lock);
    m->Muted = muted;
    TopologyPostMute(m);
    KeReleaseSpinLock(&m->Lock, old);
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_DEVICE_REQUEST;
}


NTSTATUS TopologyNodePropertyHandler(PPCPROPERTY_REQUEST Request) {
  if (!Request || !Request->MajorTarget || !Request->PropertyItem) return STATUS_INVALID_PARAMETER;
  const PCPROPERTY_ITEM* item = Request->PropertyItem;
  if (*item->Set == KSPROPSETID_Audio && item->Id == KSPROPERTY_AUDIO_VOLUMELEVEL) {
    return TopologyVolumeHandler(Request, MiniportOf(Request));
  }
  if (*item->Set == KSPROPSETID_Audio && item->Id == KSPROPERTY_AUDIO_MUTE) {
    return TopologyMuteHandler(Request, MiniportOf(Request));
  }
  return STATUS_NOT_FOUND;
}

NTSTATUS JackPropertyHandler(PPCPROPERTY_REQUEST Request) {
  if (!Request || !Request->MajorTarget || !Request->PropertyItem) return STATUS_INVALID_PARAMETER;
  const PCPROPERTY_ITEM* item = Request->PropertyItem;
  if (!(*item->Set == KSPROPSETID_Jack) ||
      (item->Id != KSPROPERTY_JACK_DESCRIPTION && item->Id != KSPROPERTY_JACK_DESCRIPTION2)) {
    return STATUS_NOT_FOUND;
  }
  if (Request->InstanceSize < sizeof(ULONG) || !Request->Instance) return STATUS_INVALID_PARAMETER;
  ULONG pin = *static_cast<ULONG*>(Request->Instance);
  // Pin ids 2 and up do not exist in kPins, which leaves pin 1 as the one with a jack.
  if (pin >= 2) return STATUS_INVALID_PARAMETER;
  if (pin == 0) return STATUS_NOT_FOUND;  // the bridge pin has no jack
  if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
    if (Request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) return STATUS_BUFFER_TOO_SMALL;
    *static_cast<KSPROPERTY_DESCRIPTION*>(Request->Value) = KSPROPERTY_DESCRIPTION{
        KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT, sizeof(KSPROPERTY_DESCRIPTION), {KSPROPTYPESETID_General, 0, 0}, 0, 0};
    Request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
  }
  if (Request->Verb & KSPROPERTY_TYPE_GET) {
    bool first = item->Id == KSPROPERTY_JACK_DESCRIPTION;
    ULONG body = first ? sizeof(KSJACK_DESCRIPTION) : sizeof(KSJACK_DESCRIPTION2);
    // An 8-byte KSMULTIPLE_ITEM header plus the body: 8 + 28 = 36 bytes for the first description,
    // 8 + 8 = 16 for the second. An empty buffer is a size query; a short but non-empty one is
    // refused.
    ULONG needed = sizeof(KSMULTIPLE_ITEM) + body;
    if (Request->ValueSize == 0) {
      Request->ValueSize = needed;
      return STATUS_BUFFER_OVERFLOW;
    }
    if (Request->ValueSize < needed) return STATUS_BUFFER_TOO_SMALL;
    auto* header = static_cast<KSMULTIPLE_ITEM*>(Request->Value);
    *header = KSMULTIPLE_ITEM{needed, 1};
    std::memcpy(header + 1, first ? static_cast<const void*>(&kJack) : static_cast<const void*>(&kJack2), body);
    Request->ValueSize = needed;
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace

TopologyMiniport::~TopologyMiniport() {
  if (PortEvents) PortEvents->Release();
  if (Port) Port->Release();
  // IoctlCtxPushVolume tries its reference under the link lock this call takes. The destructor
  // therefore waits for a try in progress, and later pushes no longer find the pointer. The
  // object's memory must not go before this.
  if (Ioctl) IoctlCtxClearTopology(Ioctl, this);
  // The comparison keeps a link that already names another miniport.
  if (Adapter && Adapter->Topology == this) Adapter->Topology = nullptr;
  Adapter = nullptr;
}

NTSTATUS TopologyMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportTopology) {
    *object = static_cast<IMiniportTopology*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS TopologyMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
  if (!description) return STATUS_INVALID_PARAMETER;
  *description = &kFilter;
  return STATUS_SUCCESS;
}

// The analog bridge pins are left to port class's own intersection.
NTSTATUS TopologyMiniport::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, ULONG* resultant_length) {
  if (resultant_length) *resultant_length = 0;
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS TopologyMiniport::Init(PUNKNOWN adapter, PRESOURCELIST, IPortTopology* port) {
  if (!port) return STATUS_INVALID_PARAMETER;
  Port = port;
  Port->AddRef();
  AdapterUnknown = adapter;
  // Without this interface the miniport still works, but pushed changes raise no control-change
  // events.
  if (!NT_SUCCESS(port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&PortEvents)))) PortEvents = nullptr;
  // The lock and the levels were set up at creation; initialising the lock again here could
  // pull it from under a holder.
  return STATUS_SUCCESS;
}

NTSTATUS CreateMiniportTopologyCorvane(PUNKNOWN* Unknown, REFCLSID, PUNKNOWN UnknownOuter, POOL_FLAGS PoolFlags) {
  if (!Unknown) return STATUS_INVALID_PARAMETER;
  *Unknown = nullptr;
  auto* miniport = new (PoolFlags, CORVANE_POOL_TAG) TopologyMiniport(UnknownOuter);
  if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
  // Done before the pointer leaves this function, so no caller can meet an uninitialised lock.
  KeInitializeSpinLock(&miniport->Lock);
  KxNameSpinLock(&miniport->Lock, CV_LOCK_TOPOLOGY);
  miniport->NonDelegatingAddRef();
  *Unknown = static_cast<IMiniportTopology*>(miniport);
  return STATUS_SUCCESS;
}

TopologyMiniport* TopologyMiniportSetAdapterCtx(IMiniportTopology* Miniport, AdapterCtx* Adapter) {
  auto* m = static_cast<TopologyMiniport*>(Miniport);
  m->Adapter = Adapter;
  // Copied once, so the adapter's Ioctl must be set before this call.
  m->Ioctl = Adapter ? Adapter->Ioctl : nullptr;
  return m;
}

// The adapter context is part of the device's extension and goes with it; clearing the pointer
// keeps the destructor from writing into freed memory.
void TopologyDetach(TopologyMiniport* Miniport) { Miniport->Adapter = nullptr; }

bool TopologyTryReference(TopologyMiniport* Miniport) { return Miniport->TryAddRef(); }
// May drop the last reference and run the destructor, which takes the topology link lock, so it
// must not be called with that lock held.
void TopologyRelease(TopologyMiniport* Miniport) { Miniport->NonDelegatingRelease(); }

static void TopologyGenerateControlChange(TopologyMiniport* m, ULONG Node) {
  // This is a node event, so the pin id is the all-ones value that stands for no pin.
  if (m->PortEvents) m->PortEvents->GenerateEventList(&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, FALSE,
                                                      0xFFFFFFFFu, TRUE, Node);
}

void TopologyPushVolume(TopologyMiniport* Miniport, LONG Level, BOOLEAN Muted) {
  if (!Miniport) return;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&Miniport->Lock);
  Miniport->LevelLeft = Miniport->LevelRight = Level;
  Miniport->Muted = Muted;
  KeReleaseSpinLock(&Miniport->Lock, old);
  // No ControlEvent here: Windows learns of the change, the program already knows it.
  TopologyGenerateControlChange(Miniport, kNodeVolume);
  // Both nodes are reported after the lock is released, even if just one value changed; a listener
  // that reads the property back can then take the lock.
  TopologyGenerateControlChange(Miniport, kNodeMute);
}
