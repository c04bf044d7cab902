// Our port-class layer: the reference-counted interface pattern, the adapter and
// subdevice routines, the WaveRT and topology ports with their miniport interfaces, and
// the kernel-streaming records that audio miniports describe themselves with. Written
// from what the driver needs of port class, with layouts at their Windows x64 sizes.
#pragma once

#include "kernel/wdm.h"

// ---- The reference-counted interface pattern ----
struct IUnknown {
  // By the COM convention a success stores the interface in `*object` together with a reference
  // that the caller owns and gives back with one Release.
  virtual NTSTATUS QueryInterface(REFIID iid, PVOID* object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  // Objects are destroyed by their last Release, never through an interface pointer.
  virtual ~IUnknown() = default;
};
using PUNKNOWN = IUnknown*;

// The object's own lookup and count, under names that differ from IUnknown's. A class can thus
// override both sets: AddRef forwards to the outer unknown while NonDelegatingAddRef changes the
// real count. With shared names one override would have to serve both and could never get past the
// forwarding.
struct INonDelegatingUnknown {
  virtual NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) = 0;
  virtual ULONG NonDelegatingAddRef() = 0;
  virtual ULONG NonDelegatingRelease() = 0;
  virtual ~INonDelegatingUnknown() = default;
};

// The base every object of the driver builds on: a reference count and an outer unknown
// to which the interfaces forward (itself when there is none). The object is destroyed
// through its virtual destructor when the count reaches 0.
class CUnknown : public INonDelegatingUnknown {
 public:
  explicit CUnknown(PUNKNOWN outer);
  virtual ~CUnknown();
  ULONG NonDelegatingAddRef() override;
  ULONG NonDelegatingRelease() override;
  // Adds a reference only while the object is alive (count above 0).
  bool TryAddRef();
  // Returns the bare pointer without adding a reference.
  PUNKNOWN Outer() const { return outer_; }
  // Objects of the driver live in pool (see operator new below).
  static void operator delete(void* p) noexcept { ExFreePool(p); }

 protected:
  LONG ref_count_;
  PUNKNOWN outer_;
  // Ends the forwarding chain for an object with no outer unknown: AddRef on an interface calls
  // Outer()->AddRef(), which lands here and goes on to owner->NonDelegatingAddRef(), so the count
  // moves once. It is a member of its owner, so a pointer to it is valid just as long as the owner
  // lives.
  struct SelfUnknown final : IUnknown {
    CUnknown* owner;
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override { return owner->NonDelegatingQueryInterface(iid, object); }
    ULONG AddRef() override { return owner->NonDelegatingAddRef(); }
    ULONG Release() override { return owner->NonDelegatingRelease(); }
  } self_;
};

// The three IUnknown methods of an interface of a CUnknown-based class, forwarded to the
// outer unknown.
#define IMP_FORWARD_UNKNOWN                                                                   \
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override { return Outer()->QueryInterface(iid, object); } \
  ULONG AddRef() override { return Outer()->AddRef(); }                                     \
  ULONG Release() override { return Outer()->Release(); }

// Pool allocation for objects of the driver: `new (POOL_FLAG_NON_PAGED, tag) T(...)`;
// the destroying delete gives the memory back to the pool with the same tag.
void* operator new(std::size_t bytes, POOL_FLAGS flags, ULONG tag) noexcept;
// C++ picks this form only when a constructor throws inside the matching new expression; a plain
// `delete` uses the operator delete of the class. Since the matching operator new is noexcept, a
// null from it makes the whole expression null and skips the constructor, so callers test the
// result.
void operator delete(void* p, POOL_FLAGS flags, ULONG tag) noexcept;
// Base for pool-allocated classes that don't derive from CUnknown. Without it `delete` would pass
// pool memory to the global operator delete, which is a different allocator.
struct PoolObject {
  static void operator delete(void* p) noexcept { ExFreePool(p); }
};

// ---- Kernel-streaming records ----
struct KSIDENTIFIER {
  GUID Set;
  ULONG Id;
  ULONG Flags;
};
using KSPROPERTY = KSIDENTIFIER;
static_assert(sizeof(KSPROPERTY) == 24);
// A property request that names a pin: 8 bytes follow the 24-byte KSPROPERTY. InstanceSize in
// PCPROPERTY_REQUEST counts just those, so PinId is there only if InstanceSize is at least 4.
struct KSP_PIN {
  KSPROPERTY Property;
  ULONG PinId;
  ULONG Reserved;
};
// Heads a list of Count items that follow it directly. Size covers the header too: one KSATTRIBUTE
// makes 8 + 24 = 32, one KSJACK_DESCRIPTION 8 + 28 = 36.
struct KSMULTIPLE_ITEM {
  ULONG Size;
  ULONG Count;
};
// Size covers the whole attribute, including data that a longer attribute appends to this record.
// A list is therefore walked by Size and not by sizeof, and a Size below 24 has to end the walk.
struct KSATTRIBUTE {
  ULONG Size;
  ULONG Flags;
  GUID Attribute;
};
static_assert(sizeof(KSATTRIBUTE) == 24);
// The alignment of 8 also governs what follows a format: an attribute list starts at FormatSize
// rounded up to 8, so at byte 88 after an 82-byte format and at 104 after a 104-byte one.
struct alignas(8) KSDATAFORMAT {
  // Counts this record and the format-specific data after it, but not an attribute list.
  ULONG FormatSize;
  ULONG Flags;
  ULONG SampleSize;
  ULONG Reserved;
  GUID MajorFormat;
  GUID SubFormat;
  GUID Specifier;
};
using KSDATARANGE = KSDATAFORMAT;
using PKSDATAFORMAT = KSDATAFORMAT*;
using PKSDATARANGE = KSDATARANGE*;
static_assert(sizeof(KSDATAFORMAT) == 64);
// Set in Flags when a KSMULTIPLE_ITEM with KSATTRIBUTE records comes after the format.
constexpr ULONG KSDATAFORMAT_ATTRIBUTES = 0x2;
constexpr ULONG KSDATARANGE_ATTRIBUTES = 0x2;
struct KSDATARANGE_AUDIO {
  KSDATARANGE DataRange;
  ULONG MaximumChannels;
  ULONG MinimumBitsPerSample;
  ULONG MaximumBitsPerSample;
  ULONG MinimumSampleFrequency;
  ULONG MaximumSampleFrequency;
};
// The members end at 64 + 5 * 4 = 84; the alignment inherited from KSDATARANGE pads that to 88.
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);

#pragma pack(push, 1)
// Packing keeps this at 18 bytes. Natural alignment would round it to 20 and push the later
// members of WAVEFORMATEXTENSIBLE away from their places.
struct WAVEFORMATEX {
  USHORT wFormatTag;
  USHORT nChannels;
  ULONG nSamplesPerSec;
  // For PCM this is nSamplesPerSec * nBlockAlign, such as 48000 * 4 = 192000.
  ULONG nAvgBytesPerSec;
  // Bytes of one frame over all channels: for PCM nChannels * wBitsPerSample / 8, so 2 * 16 / 8 =
  // 4.
  USHORT nBlockAlign;
  USHORT wBitsPerSample;
  // Bytes that follow this 18-byte record; the extensible form needs at least 40 - 18 = 22.
  USHORT cbSize;
};
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  union {
    // May be smaller than the container size in Format.wBitsPerSample, as with 24 valid bits in
    // 32.
    USHORT wValidBitsPerSample;
    USHORT wSamplesPerBlock;
    USHORT wReserved;
  } Samples;
  ULONG dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
// KSDATAFORMAT followed by a WAVEFORMATEX (82 bytes) or WAVEFORMATEXTENSIBLE (104 bytes).
constexpr ULONG KSDATAFORMAT_WAVEFORMATEX_SIZE = 64 + 18;
constexpr ULONG KSDATAFORMAT_WAVEFORMATEXTENSIBLE_SIZE = 64 + 40;
// Steps over the 64-byte header with no check of its own. The caller first makes sure that
// FormatSize is at least 82 and that Specifier names a WAVEFORMATEX. The cast drops const, so a
// write through the result changes the caller's format.
inline WAVEFORMATEX* WaveFormatOf(const KSDATAFORMAT* f) {
  return reinterpret_cast<WAVEFORMATEX*>(reinterpret_cast<char*>(const_cast<KSDATAFORMAT*>(f)) + 64);
}
// Needs more than WaveFormatOf does: FormatSize of at least 104, and a wFormatTag of
// WAVE_FORMAT_EXTENSIBLE, since with another tag the bytes past the first 18 have a different
// meaning or don't exist.
inline WAVEFORMATEXTENSIBLE* WaveFormatExtensibleOf(const KSDATAFORMAT* f) {
  return reinterpret_cast<WAVEFORMATEXTENSIBLE*>(reinterpret_cast<char*>(const_cast<KSDATAFORMAT*>(f)) + 64);
}
constexpr USHORT WAVE_FORMAT_PCM = 1;
// Says that the actual encoding is in SubFormat, so a test for PCM has to look there as well as at
// the tag.
constexpr USHORT WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
constexpr ULONG SPEAKER_FRONT_LEFT = 0x1;
constexpr ULONG SPEAKER_FRONT_RIGHT = 0x2;
constexpr ULONG SPEAKER_FRONT_CENTER = 0x4;
constexpr ULONG KSAUDIO_SPEAKER_STEREO = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;

constexpr ULONG KSPROPERTY_TYPE_GET = 0x1;
constexpr ULONG KSPROPERTY_TYPE_SET = 0x2;
constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x200;
// The fixed head of a basic-support answer. DescriptionSize covers all that follows as well: a
// stepped range for two channels takes 40 + 16 (members header) + 2 * 16 = 88 bytes.
struct KSPROPERTY_DESCRIPTION {
  // Comes first so that a caller with room for a single ULONG can be given the access flags alone.
  ULONG AccessFlags;
  ULONG DescriptionSize;
  KSIDENTIFIER PropTypeSet;
  ULONG MembersListCount;
  ULONG Reserved;
};
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);
struct KSPROPERTY_MEMBERSHEADER {
  ULONG MembersFlags;
  ULONG MembersSize;
  ULONG MembersCount;
  ULONG Flags;
};
// Volume levels are in units of 1/65536 dB, so -96 dB is -6291456 and a step of half a dB is
// 32768.
struct KSPROPERTY_STEPPING_LONG {
  ULONG SteppingDelta;
  ULONG Reserved;
  LONG SignedMinimum;
  LONG SignedMaximum;
};
constexpr ULONG KSPROPERTY_MEMBER_STEPPEDRANGES = 2;
constexpr ULONG KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL = 2;
constexpr USHORT VT_I4 = 3;
constexpr USHORT VT_BOOL = 11;
// For properties whose value fits no variant type, such as a structure.
constexpr USHORT VT_ILLEGAL = 0xFFFF;

// Seen from the filter: a playback stream enters through an IN pin, and a capture stream leaves
// through an OUT pin.
enum KSPIN_DATAFLOW { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 };
enum KSPIN_COMMUNICATION {
  KSPIN_COMMUNICATION_NONE = 0,
  KSPIN_COMMUNICATION_SINK = 1,
  KSPIN_COMMUNICATION_SOURCE = 2,
  KSPIN_COMMUNICATION_BOTH = 3,
  KSPIN_COMMUNICATION_BRIDGE = 4
};
// The values are ordered, and streams move between neighbours: from STOP to RUN through ACQUIRE
// and PAUSE, and back the same way.
enum KSSTATE { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 };

struct KSJACK_DESCRIPTION {
  ULONG ChannelMapping;
  ULONG Color;
  ULONG ConnectionType;
  ULONG GeoLocation;
  ULONG GenLocation;
  ULONG PortConnection;
  LONG IsConnected;
};
static_assert(sizeof(KSJACK_DESCRIPTION) == 28);
struct KSJACK_DESCRIPTION2 {
  ULONG DeviceStateInfo;
  ULONG JackCapabilities;
};
constexpr ULONG eConnTypeUnknown = 0;
constexpr ULONG eGeoLocFront = 2;
constexpr ULONG eGenLocPrimaryBox = 0;
constexpr ULONG ePortConnIntegratedDevice = 1;

// Both offsets are in bytes, whereas KSAUDIO_PRESENTATION_POSITION counts blocks: at 4 bytes a
// block, 192000 bytes are 48000 blocks.
struct KSAUDIO_POSITION {
  ULONGLONG PlayOffset;
  ULONGLONG WriteOffset;
};
// The counter value belongs to the moment at which the position held; a pair taken at different
// times would skew a clock derived from it.
struct KSAUDIO_PRESENTATION_POSITION {
  ULONGLONG u64PositionInBlocks;
  ULONGLONG u64QPCPosition;
};
// FifoSize is in bytes, the two delays in units of 100 ns.
struct KSRTAUDIO_HWLATENCY {
  ULONG FifoSize;
  ULONG ChipsetDelay;
  ULONG CodecDelay;
};
struct KSRTAUDIO_HWREGISTER {
  PVOID Register;
  ULONG Width;
  ULONGLONG Numerator;
  ULONGLONG Denominator;
  ULONG Accuracy;
};
constexpr ULONG KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM = 0x200;

enum INTERFACE_TYPE { InterfaceTypeUndefined = -1, Internal = 0, PNPBus = 15 };
struct DEVICE_DESCRIPTION {
  ULONG Version;
  BOOLEAN Master;
  BOOLEAN ScatterGather;
  BOOLEAN DemandMode;
  BOOLEAN AutoInitialize;
  BOOLEAN Dma32BitAddresses;
  BOOLEAN IgnoreCount;
  BOOLEAN Reserved1;
  BOOLEAN Dma64BitAddresses;
  ULONG BusNumber;
  ULONG DmaChannel;
  INTERFACE_TYPE InterfaceType;
  ULONG DmaWidth;
  ULONG DmaSpeed;
  ULONG MaximumLength;
  ULONG DmaPort;
};

// ---- Filter descriptions ----
struct PCPROPERTY_ITEM;
struct PCPROPERTY_REQUEST {
  PUNKNOWN MajorTarget;  // the miniport
  PVOID MinorTarget;     // the stream, for pin properties
  ULONG Node;            // ULONG_MAX for filter and pin properties
  const PCPROPERTY_ITEM* PropertyItem;
  // Holds KSPROPERTY_TYPE_* bits, so handlers test it with & and not for equality.
  ULONG Verb;
  ULONG InstanceSize;  // bytes after the KSPROPERTY
  PVOID Instance;
  // In and out: room on entry, bytes produced on success. By convention 0 asks for the size: the
  // handler stores what it needs, such as 36 for one jack description, and returns
  // STATUS_BUFFER_OVERFLOW without touching Value.
  ULONG ValueSize;
  PVOID Value;
  PIRP Irp;
};
using PPCPROPERTY_REQUEST = PCPROPERTY_REQUEST*;
using PCPFNPROPERTY_HANDLER = NTSTATUS (*)(PPCPROPERTY_REQUEST request);
struct PCPROPERTY_ITEM {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;  // KSPROPERTY_TYPE_* the handler takes
  PCPFNPROPERTY_HANDLER Handler;
};
struct PCEVENT_ITEM {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;
  PVOID Handler;
};
// Each item size is the stride for stepping through its array, so it must equal sizeof of the
// element type, 24 for PCPROPERTY_ITEM.
struct PCAUTOMATION_TABLE {
  ULONG PropertyItemSize;
  ULONG PropertyCount;
  const PCPROPERTY_ITEM* Properties;
  ULONG MethodItemSize;
  ULONG MethodCount;
  const void* Methods;
  ULONG EventItemSize;
  ULONG EventCount;
  const PCEVENT_ITEM* Events;
  ULONG Reserved;
};
struct KSPIN_DESCRIPTOR {
  ULONG InterfacesCount;
  const void* Interfaces;
  ULONG MediumsCount;
  const void* Mediums;
  // Counts array slots and not just ranges: an attribute list takes the slot after the range
  // flagged with KSDATARANGE_ATTRIBUTES.
  ULONG DataRangesCount;
  const PKSDATARANGE* DataRanges;
  KSPIN_DATAFLOW DataFlow;
  KSPIN_COMMUNICATION Communication;
  const GUID* Category;
  const GUID* Name;
};
// The global maximum holds across all instances of the filter, the other two counts within one.
struct PCPIN_DESCRIPTOR {
  ULONG MaxGlobalInstanceCount;
  ULONG MaxFilterInstanceCount;
  ULONG MinFilterInstanceCount;
  const PCAUTOMATION_TABLE* AutomationTable;
  KSPIN_DESCRIPTOR KsPinDescriptor;
};
struct PCNODE_DESCRIPTOR {
  ULONG Flags;
  const PCAUTOMATION_TABLE* AutomationTable;
  const GUID* Type;
  const GUID* Name;
};
constexpr ULONG PCFILTER_NODE = 0xFFFFFFFFu;
// One edge of the signal path, from source to destination. A node is given by its index in Nodes;
// PCFILTER_NODE means the filter itself, and the pin number then indexes Pins. {PCFILTER_NODE, 0,
// 0, 1} leads from filter pin 0 to pin 1 of node 0.
struct PCCONNECTION_DESCRIPTOR {
  ULONG FromNode;
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
};
struct PCFILTER_DESCRIPTOR {
  ULONG Version;
  const PCAUTOMATION_TABLE* AutomationTable;
  ULONG PinSize;
  ULONG PinCount;
  const PCPIN_DESCRIPTOR* Pins;
  ULONG NodeSize;
  ULONG NodeCount;
  const PCNODE_DESCRIPTOR* Nodes;
  ULONG ConnectionCount;
  const PCCONNECTION_DESCRIPTOR* Connections;
  ULONG CategoryCount;
  const GUID* Categories;
};
using PPCFILTER_DESCRIPTOR = PCFILTER_DESCRIPTOR*;

// ---- Identifiers ----
// Kernel-streaming format and category identifiers (their Windows values), and the
// interface and class identifiers of this layer.
extern const GUID KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_TYPE_WILDCARD, KSDATAFORMAT_SUBTYPE_PCM,
    KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SUBTYPE_WILDCARD, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX,
    KSDATAFORMAT_SPECIFIER_NONE, KSDATAFORMAT_SPECIFIER_WILDCARD, KSCATEGORY_AUDIO, KSNODETYPE_SPEAKER,
    KSNODETYPE_VOLUME, KSNODETYPE_MUTE, KSNODETYPE_DAC, KSPROPSETID_Pin, KSPROPSETID_Audio, KSPROPSETID_Jack,
    KSPROPTYPESETID_General, KSEVENTSETID_AudioControlChange, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE,
    AUDIO_SIGNALPROCESSINGMODE_DEFAULT, AUDIO_SIGNALPROCESSINGMODE_RAW;
extern const GUID IID_IUnknown, IID_IMiniport, IID_IMiniportWaveRT, IID_IMiniportTopology,
    IID_IMiniportAudioSignalProcessing, IID_IMiniportWaveRTStream, IID_IMiniportWaveRTStreamNotification,
    IID_IMiniportWaveRTOutputStream, IID_IPort, IID_IPortWaveRT, IID_IPortTopology, IID_IPortEvents,
    IID_IPortWaveRTStream, CLSID_PortWaveRT, CLSID_PortTopology;
// Used with SET to ask whether a format would be accepted; it opens no stream.
constexpr ULONG KSPROPERTY_PIN_PROPOSEDATAFORMAT = 14;
constexpr ULONG KSPROPERTY_PIN_PROPOSEDATAFORMAT2 = 15;
constexpr ULONG KSPROPERTY_AUDIO_VOLUMELEVEL = 4;
constexpr ULONG KSPROPERTY_AUDIO_MUTE = 13;
constexpr ULONG KSPROPERTY_JACK_DESCRIPTION = 1;
constexpr ULONG KSPROPERTY_JACK_DESCRIPTION2 = 2;
constexpr ULONG KSEVENT_CONTROL_CHANGE = 0;

// ---- Ports and miniports ----
struct IResourceList : IUnknown {};
using PRESOURCELIST = IResourceList*;

struct IPort : IUnknown {
  virtual NTSTATUS Init(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN miniport, PUNKNOWN adapter,
                        PRESOURCELIST resources) = 0;
};
using PPORT = IPort*;
struct IPortWaveRT : IPort {};
struct IPortTopology : IPort {};
struct IPortEvents : IUnknown {
  // Signals the clients that enabled the event. pin_id and node_id count only when the flag before
  // them is TRUE: a mute change on node 1 passes node_event TRUE and node_id 1.
  virtual void GenerateEventList(const GUID* set, ULONG event_id, BOOLEAN pin_event, ULONG pin_id,
                                 BOOLEAN node_event, ULONG node_id) = 0;
};
using PPORTEVENTS = IPortEvents*;
struct IPortWaveRTStream : IUnknown {};
using PPORTWAVERTSTREAM = IPortWaveRTStream*;

struct IMiniport : IUnknown {
  // Hands out a pointer and not a copy, so the descriptor and the tables it refers to must stay
  // valid after the call.
  virtual NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) = 0;
  // An output_length of 0 asks only for the size, answered in `*resultant_length` with
  // STATUS_BUFFER_OVERFLOW. STATUS_NO_MATCH means the ranges have no common format;
  // STATUS_NOT_IMPLEMENTED leaves the choice to the port.
  virtual NTSTATUS DataRangeIntersection(ULONG pin, PKSDATARANGE client_range, PKSDATARANGE my_range,
                                         ULONG output_length, PVOID resultant_format, ULONG* resultant_length) = 0;
};
struct IMiniportTopology : IMiniport {
  virtual NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, IPortTopology* port) = 0;
};
struct IMiniportWaveRTStream;
struct IMiniportWaveRT : IMiniport {
  virtual NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, IPortWaveRT* port) = 0;
  // `format_buffer_length`: the bytes the pin-create request really holds from `format`
  // on (the format and any attribute list after it); nothing beyond it may be read.
  virtual NTSTATUS NewStream(IMiniportWaveRTStream** stream, PPORTWAVERTSTREAM port_stream, ULONG pin,
                             BOOLEAN capture, PKSDATAFORMAT format, ULONG format_buffer_length) = 0;
  virtual NTSTATUS GetDeviceDescription(DEVICE_DESCRIPTION* description) = 0;
};
struct IMiniportAudioSignalProcessing : IUnknown {
  // Called twice as a rule: with null `modes` to learn the count, then with an array whose
  // capacity is passed in `*count`.
  virtual NTSTATUS GetModes(ULONG pin, GUID* modes, ULONG* count) = 0;
};
struct IMiniportWaveRTStream : IUnknown {
  virtual NTSTATUS SetFormat(PKSDATAFORMAT format) = 0;
  virtual NTSTATUS SetState(KSSTATE state) = 0;
  virtual NTSTATUS GetPosition(KSAUDIO_POSITION* position) = 0;
  // The stream may grant another size than requested, so callers go by `*size`. `*offset` is where
  // the audio starts within the first page of the MDL.
  virtual NTSTATUS AllocateAudioBuffer(ULONG requested, PMDL* mdl, ULONG* size, ULONG* offset,
                                       MEMORY_CACHING_TYPE* cache) = 0;
  // Takes back the MDL and size that AllocateAudioBuffer returned.
  virtual void FreeAudioBuffer(PMDL mdl, ULONG size) = 0;
  virtual void GetHWLatency(KSRTAUDIO_HWLATENCY* latency) = 0;
  virtual NTSTATUS GetPositionRegister(KSRTAUDIO_HWREGISTER* reg) = 0;
  virtual NTSTATUS GetClockRegister(KSRTAUDIO_HWREGISTER* reg) = 0;
};
struct IMiniportWaveRTStreamNotification : IMiniportWaveRTStream {
  // `notifications` is the number of signals in one pass through the buffer: 2 on a 3840-byte
  // buffer means one every 1920 bytes.
  virtual NTSTATUS AllocateBufferWithNotification(ULONG notifications, ULONG requested, PMDL* mdl, ULONG* size,
                                                  ULONG* offset, MEMORY_CACHING_TYPE* cache) = 0;
  virtual void FreeBufferWithNotification(PMDL mdl, ULONG size) = 0;
  virtual NTSTATUS RegisterNotificationEvent(PKEVENT event) = 0;
  // Needs the same pointer that was registered; the event must stay valid until this call.
  virtual NTSTATUS UnregisterNotificationEvent(PKEVENT event) = 0;
};
struct IMiniportWaveRTOutputStream : IUnknown {
  // `packet` is a running number and not a buffer index: with two packets in the buffer, packet 5
  // lies at index 5 % 2 = 1. `eos_length` counts only with KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM in
  // `flags` and gives the valid bytes of the last packet.
  virtual NTSTATUS SetWritePacket(ULONG packet, ULONG flags, ULONG eos_length) = 0;
  virtual NTSTATUS GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* position) = 0;
  virtual NTSTATUS GetPacketCount(ULONG* count) = 0;
};

// ---- Adapter routines ----
constexpr ULONG PORT_CLASS_DEVICE_EXTENSION_SIZE = 64 * sizeof(ULONG_PTR);
using PCPFNSTARTDEVICE = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources);
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path, PDRIVER_ADD_DEVICE add_device);
// `max_objects` limits the subdevices that can be registered. A nonzero `extension_size` has to
// include the 512 bytes of PORT_CLASS_DEVICE_EXTENSION_SIZE that port class keeps at the front.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, PCPFNSTARTDEVICE start, ULONG max_objects,
                            ULONG extension_size);
NTSTATUS PcNewPort(PPORT* port, REFCLSID class_id);
// Comes after the port's Init, because registering exposes the subdevice to requests.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT device, PCWSTR name, PUNKNOWN unknown);
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT device, PUNKNOWN from, ULONG from_pin, PUNKNOWN to, ULONG to_pin);
