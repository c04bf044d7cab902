// The WaveRT miniport and render stream with the virtual clock.
#include "wavert.h"

#include <algorithm>

#include "ioctl.h"

// Presents a render-only WaveRT device whose playback position comes from the performance counter
// instead of hardware. The miniport describes one 16-bit 44.1 kHz PCM sink pin, negotiates formats
// and creates streams; each stream owns a cyclic buffer that its client fills. While a stream
// runs, a 2 ms timer DPC converts elapsed counter ticks to frames, copies the newly played stretch
// from the buffer to the device's IoctlCtx, publishes the position and signals notification
// events. Ticks move nothing until a buffer is allocated, and the audio is discarded unless
// WaveRTMiniportSetAdapterCtx has attached a context.
class WaveRTMiniport final : public IMiniportWaveRT, public IMiniportAudioSignalProcessing, public CUnknown {
 public:
  explicit WaveRTMiniport(PUNKNOWN outer) : CUnknown(outer) {}
  // Gives back the reference Init took; Port is still null if Init never succeeded.
  ~WaveRTMiniport() override {
    if (Port) Port->Release();
  }
  // The public IUnknown calls go through Outer(), so an aggregated object shows one identity and
  // one reference count; the NonDelegating versions act on this object itself.
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override { return Outer()->QueryInterface(iid, object); }
  ULONG AddRef() override { return Outer()->AddRef(); }
  ULONG Release() override { return Outer()->Release(); }
  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;
  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
  NTSTATUS DataRangeIntersection(ULONG pin, PKSDATARANGE client, PKSDATARANGE mine, ULONG output_length,
                                 PVOID resultant, ULONG* resultant_length) override;
  NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, IPortWaveRT* port) override;
  NTSTATUS NewStream(IMiniportWaveRTStream** stream, PPORTWAVERTSTREAM port_stream, ULONG pin, BOOLEAN capture,
                     PKSDATAFORMAT format, ULONG format_buffer_length) override;
  NTSTATUS GetDeviceDescription(DEVICE_DESCRIPTION* description) override;
  NTSTATUS GetModes(ULONG pin, GUID* modes, ULONG* count) override;

  IPortWaveRT* Port = nullptr;
  // Stored without a reference, unlike Port, so the destructor has nothing to release for it.
  PUNKNOWN AdapterUnknown = nullptr;
  // Null until WaveRTMiniportSetAdapterCtx is called, which also sets or clears Ioctl.
  AdapterCtx* Adapter = nullptr;
  // The device's context, kept apart from AdapterCtx: contexts live until unload, so a
  // stream that outlives its device still finds valid memory.
  IoctlCtx* Ioctl = nullptr;
};

// Tick runs at DISPATCH_LEVEL beside calls from other threads. PlayedFrames is therefore atomic,
// State is guarded by StateLock and Events by NotificationLock, while SetState drains the DPC
// before it resets the remaining position fields.
class WaveRTStream final : public IMiniportWaveRTStreamNotification, public IMiniportWaveRTOutputStream, public CUnknown {
 public:
  WaveRTStream() : CUnknown(nullptr) {}
  ~WaveRTStream() override;
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override { return Outer()->QueryInterface(iid, object); }
  ULONG AddRef() override { return Outer()->AddRef(); }
  ULONG Release() override { return Outer()->Release(); }
  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;
  NTSTATUS SetFormat(PKSDATAFORMAT format) override;
  NTSTATUS SetState(KSSTATE state) override;
  NTSTATUS GetPosition(KSAUDIO_POSITION* position) override;
  NTSTATUS AllocateAudioBuffer(ULONG requested, PMDL* mdl, ULONG* size, ULONG* offset, MEMORY_CACHING_TYPE* cache) override;
  void FreeAudioBuffer(PMDL mdl, ULONG size) override;
  void GetHWLatency(KSRTAUDIO_HWLATENCY* latency) override;
  NTSTATUS GetPositionRegister(KSRTAUDIO_HWREGISTER* reg) override;
  NTSTATUS GetClockRegister(KSRTAUDIO_HWREGISTER* reg) override;
  NTSTATUS AllocateBufferWithNotification(ULONG notifications, ULONG requested, PMDL* mdl, ULONG* size, ULONG* offset,
                                          MEMORY_CACHING_TYPE* cache) override;
  void FreeBufferWithNotification(PMDL mdl, ULONG size) override;
  NTSTATUS RegisterNotificationEvent(PKEVENT event) override;
  NTSTATUS UnregisterNotificationEvent(PKEVENT event) override;
  NTSTATUS SetWritePacket(ULONG packet, ULONG flags, ULONG eos_length) override;
  NTSTATUS GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* position) override;
  NTSTATUS GetPacketCount(ULONG* count) override;

  NTSTATUS Init(WaveRTMiniport* miniport, PPORTWAVERTSTREAM port_stream, const KSDATAFORMAT* format, ULONG length);
  void Tick();
  void ResetPosition();
  void StartTimer();
  void StopTimer();
  void CopyToRing(const UCHAR* data, ULONG bytes);
  void Notify();
  ULONG PacketCount();
  // Bytes between two notifications; 0 means no packet layout has been set, which the packet
  // methods report as not supported.
  ULONG PacketBytes() const { return NotificationsPerBuffer ? BufferBytes / NotificationsPerBuffer : 0; }
  // Looked up at each use and not cached, so a context that is detached from the miniport also
  // stops receiving audio from streams that already exist.
  IoctlCtx* Target() const {
    return Miniport ? Miniport->Ioctl : nullptr;
  }
  ULONG64 Played() const { return __atomic_load_n(&PlayedFrames, __ATOMIC_ACQUIRE); }

  WaveRTMiniport* Miniport = nullptr;
  PPORTWAVERTSTREAM PortStream = nullptr;
  // Blocks a second allocation and a change of channel count while Buffer exists.
  BOOLEAN Allocated = FALSE;
  KSSTATE State = KSSTATE_STOP;
  ULONG Channels = 2;
  ULONG BytesPerFrame = 4;
  PMDL Mdl = nullptr;
  UCHAR* Buffer = nullptr;
  ULONG BufferBytes = 0;
  // Holds mono audio widened to stereo; stays null for stereo streams.
  UCHAR* Scratch = nullptr;
  ULONG ScratchBytes = 0;
  ULONG64 PlayedFrames = 0;  // atomic: read by GetPosition while the tick writes it
  // Frames already played when the stream last entered RUN; the clock adds the frames since
  // StartCount to it.
  ULONG64 BaseFrames = 0;
  LONGLONG StartCount = 0;
  // Frames copied out of the buffer so far. Its remainder by the buffer length in frames is where
  // the next copy starts.
  ULONG64 ConsumedFrames = 0;
  ULONG LastWritePacket = 0;
  BOOLEAN EosSet = FALSE;
  ULONG EosPacket = 0;
  ULONG EosLength = 0;
  KTIMER Timer{};
  KDPC Dpc{};
  LONGLONG DueTime = -20000;  // 2 ms, relative, in 100 ns units
  LONGLONG Frequency = 0;
  KSPIN_LOCK StateLock{};
  BOOLEAN TimerRunning = FALSE;
  // Pairs each ExSetTimerResolution request with one release.
  BOOLEAN ResolutionHeld = FALSE;
  ULONG TickCount = 0;
  KSPIN_LOCK NotificationLock{};
  PKEVENT Events[8] = {};
  // One past the highest occupied slot in Events, so Notify need not scan all eight. Slots below
  // it can be empty.
  ULONG SlotsInUse = 0;
  ULONG NotificationsPerBuffer = 0;
  // In bytes, while FramesAtLastNotification is in frames; Notify converts between them.
  ULONG NotificationInterval = 0;
  ULONG64 FramesAtLastNotification = 0;
};

namespace {

// Equal to the MaximumLength that GetDeviceDescription reports; change both together.
constexpr ULONG kMaxBufferBytes = 65536;
// Used when the caller asks for 0 bytes: 1024 stereo frames, about 23 ms.
constexpr ULONG kDefaultBufferBytes = 4096;
constexpr ULONG kMaxNotifications = 64;

NTSTATUS PinFormatPropertyHandler(PPCPROPERTY_REQUEST Request);

// Both properties share one handler, which branches on the id: PROPOSEDATAFORMAT is set to test a
// format, PROPOSEDATAFORMAT2 is read to get a suggested one.
const PCPROPERTY_ITEM kFilterProperties[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT,
     PinFormatPropertyHandler},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     PinFormatPropertyHandler},
};
const PCAUTOMATION_TABLE kFilterAutomation = {sizeof(PCPROPERTY_ITEM), 2, kFilterProperties, 0, 0, nullptr, 0, 0, nullptr, 0};

// KSDATARANGE_ATTRIBUTES announces that the next entry in the range array is an attribute list and
// not another range, so kRenderRanges must keep the two side by side in this order.
KSDATARANGE_AUDIO kRenderRange = {
    {sizeof(KSDATARANGE_AUDIO), KSDATARANGE_ATTRIBUTES, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
     KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
    2, 16, 16, 44100, 44100};
struct AttributeList {
  KSMULTIPLE_ITEM Header;
  KSATTRIBUTE Mode;
};
// The attribute carries only its header, without a mode GUID: it states that the pin understands
// the mode attribute, while GetModes names the modes.
AttributeList kRenderAttributes = {{sizeof(AttributeList), 1}, {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE}};
const PKSDATARANGE kRenderRanges[] = {&kRenderRange.DataRange, reinterpret_cast<PKSDATARANGE>(&kRenderAttributes)};
KSDATARANGE kBridgeRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                            KSDATAFORMAT_SPECIFIER_NONE};
const PKSDATARANGE kBridgeRanges[] = {&kBridgeRange};

// The array index is the pin number used throughout: 0 is the render sink, limited to one
// instance, and 1 is the bridge to the analog side, which cannot be instantiated. The range count
// of 2 on pin 0 includes the attribute list.
const PCPIN_DESCRIPTOR kPins[] = {
    {1, 1, 0, nullptr,
     {0, nullptr, 0, nullptr, 2, kRenderRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, nullptr}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, kBridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr}},
};
// Joins pin 0 straight to pin 1, as the filter has no processing nodes.
const PCCONNECTION_DESCRIPTOR kConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};
// The pin and connection counts are written by hand and must follow the arrays above.
PCFILTER_DESCRIPTOR kFilter = {0, &kFilterAutomation, sizeof(PCPIN_DESCRIPTOR), 2, kPins, sizeof(PCNODE_DESCRIPTOR), 0,
                               nullptr, 1, kConnections, 0, nullptr};

// GUID_NULL in a client's range is a wildcard.
bool Accepts(const GUID& value, const GUID& wanted) { return value == wanted || value == GUID_NULL; }

// A DPC queued just before the stream left RUN sees the new state here and does nothing. The lock
// covers only the read of State and is dropped before Tick, which does its copying without it.
void WaveRTStreamDpc(PKDPC, PVOID Context, PVOID, PVOID) {
  auto* stream = static_cast<WaveRTStream*>(Context);
  if (!stream) return;
  KeAcquireSpinLockAtDpcLevel(&stream->StateLock);
  KSSTATE state = stream->State;
  KeReleaseSpinLockFromDpcLevel(&stream->StateLock);
  if (state == KSSTATE_RUN) stream->Tick();
}

// Answers with the richest form that fits: the full description, or else just the access flags as
// a ULONG. The larger size must be tested first, since a buffer that holds the description also
// holds a ULONG.
NTSTATUS PinBasicSupport(PPCPROPERTY_REQUEST Request, ULONG Access) {
  if (Request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
    *static_cast<KSPROPERTY_DESCRIPTION*>(Request->Value) =
        KSPROPERTY_DESCRIPTION{Access, sizeof(KSPROPERTY_DESCRIPTION), {KSPROPTYPESETID_General, VT_ILLEGAL, 0}, 0, 0};
    Request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
  }
  if (Request->ValueSize >= sizeof(ULONG)) {
    *static_cast<ULONG*>(Request->Value) = Access;
    Request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  Request->ValueSize = 0;
  return STATUS_BUFFER_TOO_SMALL;
}

// For PROPOSEDATAFORMAT the value is a format to judge. For PROPOSEDATAFORMAT2 the value receives
// the default stereo format, followed by a copy of the attribute list the client passed behind the
// pin id.
NTSTATUS PinFormatPropertyHandler(PPCPROPERTY_REQUEST Request) {
  if (!Request || !Request->PropertyItem) return STATUS_INVALID_PARAMETER;
  const PCPROPERTY_ITEM* item = Request->PropertyItem;
  if (!(*item->Set == KSPROPSETID_Pin)) return STATUS_NOT_FOUND;
  if (item->Id != KSPROPERTY_PIN_PROPOSEDATAFORMAT && item->Id != KSPROPERTY_PIN_PROPOSEDATAFORMAT2) return STATUS_NOT_FOUND;
  // The instance: KSP_PIN's pin id and reserved word.
  if (Request->InstanceSize < 8 || !Request->Instance) return STATUS_INVALID_PARAMETER;
  ULONG pin = *static_cast<ULONG*>(Request->Instance);
  if (pin > 1) return STATUS_INVALID_PARAMETER;
  // The bridge pin carries no stream format to negotiate.
  if (pin == 1) return STATUS_NOT_SUPPORTED;
  if (item->Id == KSPROPERTY_PIN_PROPOSEDATAFORMAT) {
    // Tested before the access type, so a support query is answered without any format in the
    // value buffer.
    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return PinBasicSupport(Request, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
    if (!(Request->Verb & KSPROPERTY_TYPE_SET)) return STATUS_INVALID_DEVICE_REQUEST;
    if (Request->ValueSize < KSDATAFORMAT_WAVEFORMATEX_SIZE) return STATUS_BUFFER_TOO_SMALL;
    return IsSupportedFormat(static_cast<KSDATAFORMAT*>(Request->Value), Request->ValueSize) ? STATUS_SUCCESS : STATUS_NO_MATCH;
  }
  if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return PinBasicSupport(Request, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT);
  if (!(Request->Verb & KSPROPERTY_TYPE_GET)) return STATUS_INVALID_DEVICE_REQUEST;
  const UCHAR* list = static_cast<UCHAR*>(Request->Instance) + 8;
  ULONG list_bytes = Request->InstanceSize - 8;
  GUID mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  NTSTATUS status = FindSignalProcessingMode(list, list_bytes, &mode);
  ULONG list_length = 0;
  // No mode attribute counts as a request for the default mode, and the reply then has no list. A
  // malformed list is an error instead.
  if (status == STATUS_NOT_FOUND) {
    list_length = 0;
  } else if (!NT_SUCCESS(status)) {
    return status;
  } else {
    if (!(mode == AUDIO_SIGNALPROCESSINGMODE_DEFAULT)) return STATUS_NOT_SUPPORTED;
    // FindSignalProcessingMode has already checked that Size lies within list_bytes, so the copy
    // below stays inside the instance data.
    list_length = static_cast<const KSMULTIPLE_ITEM*>(static_cast<const void*>(list))->Size;
  }
  // Keeps the following addition from wrapping around 32 bits and giving a size that is too small.
  if (list_length > 0xFFFFFF97u) return STATUS_INVALID_PARAMETER;
  ULONG needed = CORVANE_DEFAULT_FORMAT_BYTES + list_length;
  // An empty value buffer is a size query: the caller reads the needed size and asks again.
  if (Request->ValueSize == 0) {
    Request->ValueSize = needed;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (Request->ValueSize < needed) return STATUS_BUFFER_TOO_SMALL;
  RtlZeroMemory(Request->Value, needed);
  auto* format = static_cast<KSDATAFORMAT*>(Request->Value);
  BuildDefaultFormat(format, 2);
  // The flag has to be set after BuildDefaultFormat, which clears Flags. Without it a reader would
  // not know that a list follows the format.
  if (list_length > 0) {
    format->Flags = KSDATAFORMAT_ATTRIBUTES;
    std::memcpy(static_cast<UCHAR*>(Request->Value) + CORVANE_DEFAULT_FORMAT_BYTES, list, list_length);
  }
  Request->ValueSize = needed;
  return STATUS_SUCCESS;
}

}  // namespace

// ---- Formats ----
ULONG IsSupportedFormat(const KSDATAFORMAT* Format, ULONG Length) {
  // Returns the channel count, 1 or 2, so callers get a yes or no and the layout from one call; 0
  // means unsupported. Both the bytes really present and the size the format claims must cover a
  // WAVEFORMATEX before its fields are read.
  if (!Format || Length < KSDATAFORMAT_WAVEFORMATEX_SIZE || Format->FormatSize < KSDATAFORMAT_WAVEFORMATEX_SIZE) return 0;
  if (!(Format->MajorFormat == KSDATAFORMAT_TYPE_AUDIO) || !(Format->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
      !(Format->SubFormat == KSDATAFORMAT_SUBTYPE_PCM)) {
    return 0;
  }
  const WAVEFORMATEX* wave = WaveFormatOf(Format);
  if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    // The extensible part is longer, so the sizes are checked again before ext is touched.
    if (Length < CORVANE_DEFAULT_FORMAT_BYTES || Format->FormatSize < CORVANE_DEFAULT_FORMAT_BYTES || wave->cbSize < 22) return 0;
    const WAVEFORMATEXTENSIBLE* ext = WaveFormatExtensibleOf(Format);
    if (!(ext->SubFormat == KSDATAFORMAT_SUBTYPE_PCM)) return 0;
    // A valid-bits value of 0 is taken as unspecified and accepted.
    if (ext->Samples.wValidBitsPerSample != 0 && ext->Samples.wValidBitsPerSample != 16) return 0;
  } else if (wave->wFormatTag != WAVE_FORMAT_PCM) {
    return 0;
  }
  if (wave->nSamplesPerSec != 44100 || wave->wBitsPerSample != 16) return 0;
  if (wave->nChannels != 1 && wave->nChannels != 2) return 0;
  // Two bytes per sample: 2 for mono and 4 for stereo. Streams compute BytesPerFrame the same way,
  // so another alignment would break their buffer arithmetic.
  if (wave->nBlockAlign != 2 * wave->nChannels) return 0;
  return wave->nChannels;
}

// Destination must have room for CORVANE_DEFAULT_FORMAT_BYTES, and Channels must be 1 or 2 for
// IsSupportedFormat to accept the result. Stereo gives a SampleSize of 4 and 176400 bytes per
// second, mono 2 and 88200.
void BuildDefaultFormat(KSDATAFORMAT* Destination, ULONG Channels) {
  Destination->FormatSize = CORVANE_DEFAULT_FORMAT_BYTES;
  Destination->Flags = 0;
  Destination->SampleSize = 2 * Channels;
  Destination->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  Destination->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  Destination->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  WAVEFORMATEXTENSIBLE* ext = WaveFormatExtensibleOf(Destination);
  ext->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  ext->Format.nChannels = static_cast<USHORT>(Channels);
  ext->Format.nSamplesPerSec = 44100;
  ext->Format.nAvgBytesPerSec = 44100 * 2 * Channels;
  ext->Format.nBlockAlign = static_cast<USHORT>(2 * Channels);
  ext->Format.wBitsPerSample = 16;
  ext->Format.cbSize = 22;
  ext->Samples.wValidBitsPerSample = 16;
  ext->dwChannelMask = Channels == 2 ? KSAUDIO_SPEAKER_STEREO : SPEAKER_FRONT_CENTER;
  ext->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
}

// Walks an attribute list and copies out the first mode GUID. STATUS_NOT_FOUND covers a missing
// list, an empty one and one without the attribute, while STATUS_INVALID_PARAMETER means the sizes
// do not add up. Mode is written only on success, so callers preset it to the default mode.
NTSTATUS FindSignalProcessingMode(const void* List, ULONG Length, GUID* Mode) {
  if (Length < sizeof(KSMULTIPLE_ITEM)) return STATUS_NOT_FOUND;
  KSMULTIPLE_ITEM header;
  // Headers are copied out before use, so the list need not be aligned.
  std::memcpy(&header, List, sizeof header);
  // Once Size is known to fit in Length, the loop needs to check only against Size.
  if (header.Size < sizeof(KSMULTIPLE_ITEM) || header.Size > Length) return STATUS_INVALID_PARAMETER;
  if (header.Count == 0) return STATUS_NOT_FOUND;
  const auto* bytes = static_cast<const UCHAR*>(List);
  ULONG offset = sizeof(KSMULTIPLE_ITEM);
  for (ULONG i = 0; i < header.Count; ++i) {
    // The rounding at the end of the loop can carry offset past Size, so this is tested before the
    // subtraction, which would otherwise wrap. With Size 36, a 28-byte attribute at offset 8 fits
    // exactly, but the next offset is 8 + 32 = 40.
    if (offset > header.Size || header.Size - offset < sizeof(KSATTRIBUTE)) return STATUS_INVALID_PARAMETER;
    KSATTRIBUTE attribute;
    std::memcpy(&attribute, bytes + offset, sizeof attribute);
    // The lower bound also ensures that offset advances, so an attribute of size 0 cannot hold the
    // loop in place.
    if (attribute.Size < sizeof(KSATTRIBUTE) || attribute.Size > header.Size - offset) return STATUS_INVALID_PARAMETER;
    if (attribute.Attribute == KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE) {
      if (attribute.Size < sizeof(KSATTRIBUTE) + sizeof(GUID)) return STATUS_INVALID_PARAMETER;
      std::memcpy(Mode, bytes + offset + sizeof(KSATTRIBUTE), sizeof(GUID));
      return STATUS_SUCCESS;
    }
    // Attributes start on 8-byte boundaries: a size of 28 advances by 32, a size of 40 by 40.
    offset += (attribute.Size + 7) & ~7u;
  }
  return STATUS_NOT_FOUND;
}

// Rounds down to whole frames, and Frequency must not be 0. At 10 MHz, 25,000,000 ticks give 2 *
// 44100 + 5,000,000 * 44100 / 10,000,000 = 88200 + 22050 = 110250 frames.
ULONG64 FramesForTicks(ULONG64 Elapsed, ULONG64 Frequency) {
  // Whole seconds and the remainder separately: the direct product elapsed * 44100
  // overflows 64 bits after about 1.6 days at 3 GHz; this stays exact for any frequency
  // below 4e14 Hz.
  return Elapsed / Frequency * CORVANE_FRAMES_PER_SECOND + Elapsed % Frequency * CORVANE_FRAMES_PER_SECOND / Frequency;
}

// ---- Miniport ----
NTSTATUS WaveRTMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // The casts matter because the class has several bases, each with its own address; the caller
  // uses the returned pointer as exactly the interface it asked for. IUnknown resolves to the same
  // pointer as IMiniportWaveRT.
  if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportWaveRT) {
    *object = static_cast<IMiniportWaveRT*>(this);
  } else if (iid == IID_IMiniportAudioSignalProcessing) {
    *object = static_cast<IMiniportAudioSignalProcessing*>(this);
  } else {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  NonDelegatingAddRef();
  return STATUS_SUCCESS;
}

NTSTATUS WaveRTMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
  if (!description) return STATUS_INVALID_PARAMETER;
  *description = &kFilter;
  return STATUS_SUCCESS;
}

NTSTATUS WaveRTMiniport::DataRangeIntersection(ULONG pin, PKSDATARANGE client, PKSDATARANGE, ULONG output_length,
                                               PVOID resultant, ULONG* resultant_length) {
  // The length is required because it is cleared first, so every later failure except the size
  // query reports 0 bytes.
  if (!resultant_length) return STATUS_INVALID_PARAMETER;
  *resultant_length = 0;
  if (!client) return STATUS_INVALID_PARAMETER;
  if (pin != 0) return STATUS_NOT_SUPPORTED;
  if (!Accepts(client->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) || !Accepts(client->SubFormat, KSDATAFORMAT_SUBTYPE_PCM) ||
      !Accepts(client->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
    return STATUS_NO_MATCH;
  }
  ULONG channels = 2;
  // A plain range without the audio fields skips these limits and gets stereo.
  if (client->FormatSize >= sizeof(KSDATARANGE_AUDIO)) {
    const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(client);
    if (audio->MinimumSampleFrequency > 44100 || audio->MaximumSampleFrequency < 44100 ||
        audio->MinimumBitsPerSample > 16 || audio->MaximumBitsPerSample < 16 || audio->MaximumChannels == 0) {
      return STATUS_NO_MATCH;
    }
    // Clients may report a very large maximum to mean no limit, so it is capped at 2; a maximum of
    // 1 yields a mono format.
    channels = std::min<ULONG>(audio->MaximumChannels, 2);
  }
  // An output length of 0 asks only for the size, so this comes before the check of resultant,
  // which may be null in that case.
  if (output_length == 0) {
    *resultant_length = CORVANE_DEFAULT_FORMAT_BYTES;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (output_length < CORVANE_DEFAULT_FORMAT_BYTES) return STATUS_BUFFER_TOO_SMALL;
  if (!resultant) return STATUS_INVALID_PARAMETER;
  RtlZeroMemory(resultant, CORVANE_DEFAULT_FORMAT_BYTES);
  BuildDefaultFormat(static_cast<KSDATAFORMAT*>(resultant), channels);
  *resultant_length = CORVANE_DEFAULT_FORMAT_BYTES;
  return STATUS_SUCCESS;
}

NTSTATUS WaveRTMiniport::Init(PUNKNOWN adapter, PRESOURCELIST, IPortWaveRT* port) {
  if (!port) return STATUS_INVALID_PARAMETER;
  // The port is kept for the miniport's whole life, so a reference is held and returned in the
  // destructor.
  Port = port;
  Port->AddRef();
  AdapterUnknown = adapter;
  return STATUS_SUCCESS;
}

NTSTATUS WaveRTMiniport::GetDeviceDescription(DEVICE_DESCRIPTION* description) {
  if (!description) return STATUS_INVALID_PARAMETER;
  RtlZeroMemory(description, sizeof *description);
  description->Master = TRUE;
  description->ScatterGather = TRUE;
  description->Dma32BitAddresses = TRUE;
  description->Dma64BitAddresses = TRUE;
  description->InterfaceType = PNPBus;
  description->MaximumLength = 65536;
  return STATUS_SUCCESS;
}

// Two-step protocol: a null modes array asks for the number of modes, then a second call fills the
// array. On that call count comes in as the array's capacity and goes out as the number written.
NTSTATUS WaveRTMiniport::GetModes(ULONG pin, GUID* modes, ULONG* count) {
  if (!count || pin > 1) return STATUS_INVALID_PARAMETER;
  if (pin == 1) return STATUS_NOT_SUPPORTED;
  if (!modes) {
    *count = 1;
    return STATUS_SUCCESS;
  }
  if (*count == 0) {
    *count = 1;
    return STATUS_BUFFER_TOO_SMALL;
  }
  modes[0] = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  *count = 1;
  return STATUS_SUCCESS;
}

NTSTATUS WaveRTMiniport::NewStream(IMiniportWaveRTStream** stream, PPORTWAVERTSTREAM port_stream, ULONG pin,
                                   BOOLEAN capture, PKSDATAFORMAT format, ULONG format_buffer_length) {
  if (!stream || !format) return STATUS_INVALID_PARAMETER;
  *stream = nullptr;
  if (capture) return STATUS_NOT_SUPPORTED;
  if (pin != 0) return STATUS_INVALID_PARAMETER;
  // The smaller of the claimed size and the bytes received is used, so the check never reads
  // beyond the request.
  if (IsSupportedFormat(format, std::min(format->FormatSize, format_buffer_length)) == 0) return STATUS_NO_MATCH;
  if (format->Flags & KSDATAFORMAT_ATTRIBUTES) {
    // The attribute list follows the format at its size rounded up to 8, and is read only
    // within what the request really holds.
    ULONG offset = (format->FormatSize + 7) & ~7u;
    // Compared before subtracting to avoid a wrap. An 82-byte format puts the list at byte 88; a
    // 90-byte request then leaves 2 bytes, too few for a list header, and the stream gets the
    // default mode.
    ULONG available = format_buffer_length > offset ? format_buffer_length - offset : 0;
    GUID mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
    NTSTATUS status = FindSignalProcessingMode(reinterpret_cast<UCHAR*>(format) + offset, available, &mode);
    if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) return status;
    if (NT_SUCCESS(status) && !(mode == AUDIO_SIGNALPROCESSINGMODE_DEFAULT)) return STATUS_NOT_SUPPORTED;
  }
  // Non-paged because the object contains the timer, the DPC and the spin locks, and Tick uses its
  // fields at DISPATCH_LEVEL.
  auto* s = new (POOL_FLAG_NON_PAGED, CORVANE_POOL_TAG) WaveRTStream();
  if (!s) return STATUS_INSUFFICIENT_RESOURCES;
  // A new object starts with a count of zero; this reference is the one handed to the caller, or
  // dropped below to destroy the stream if Init fails.
  s->NonDelegatingAddRef();
  NTSTATUS status = s->Init(this, port_stream, format, format_buffer_length);
  if (!NT_SUCCESS(status)) {
    s->NonDelegatingRelease();
    return status;
  }
  *stream = static_cast<IMiniportWaveRTStreamNotification*>(s);
  return STATUS_SUCCESS;
}

// ---- Stream ----
NTSTATUS WaveRTStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (iid == IID_IUnknown || iid == IID_IMiniportWaveRTStream || iid == IID_IMiniportWaveRTStreamNotification) {
    *object = static_cast<IMiniportWaveRTStreamNotification*>(this);
  } else if (iid == IID_IMiniportWaveRTOutputStream) {
    *object = static_cast<IMiniportWaveRTOutputStream*>(this);
  } else {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  NonDelegatingAddRef();
  return STATUS_SUCCESS;
}

NTSTATUS WaveRTStream::Init(WaveRTMiniport* miniport, PPORTWAVERTSTREAM port_stream, const KSDATAFORMAT* format, ULONG length) {
  ULONG channels = IsSupportedFormat(format, std::min(format->FormatSize, length));
  // Checked before any reference is taken, so the destructor of a rejected stream finds only null
  // pointers.
  if (channels == 0) return STATUS_NO_MATCH;
  // A reference on the miniport, so that a stream closed after its device went away
  // never follows a freed miniport.
  Miniport = miniport;
  Miniport->AddRef();
  PortStream = port_stream;
  if (PortStream) PortStream->AddRef();
  State = KSSTATE_STOP;
  Channels = channels;
  BytesPerFrame = 2 * channels;
  KeInitializeTimerEx(&Timer, 0);
  // The DPC gets a raw pointer to the stream and holds no reference, so the destructor must stop
  // the timer before the memory goes away.
  KeInitializeDpc(&Dpc, WaveRTStreamDpc, this);
  KeInitializeSpinLock(&StateLock);
  KxNameSpinLock(&StateLock, CV_LOCK_STREAM_STATE);
  KeInitializeSpinLock(&NotificationLock);
  KxNameSpinLock(&NotificationLock, CV_LOCK_NOTIFICATION);
  DueTime = -20000;
  LARGE_INTEGER frequency;
  StartCount = KeQueryPerformanceCounter(&frequency).QuadPart;
  Frequency = frequency.QuadPart;
  CV_INFO("stream init: %lu channel(s), %lu bytes/frame", Channels, BytesPerFrame);
  return STATUS_SUCCESS;
}

WaveRTStream::~WaveRTStream() {
  // Must come first: it waits for a running tick, which may still be reading Buffer and Scratch.
  // Miniport is released last because Tick reaches the context through it.
  StopTimer();
  if (Mdl) IoFreeMdl(Mdl);
  if (Buffer) ExFreePoolWithTag(Buffer, CORVANE_POOL_TAG);
  if (Scratch) ExFreePoolWithTag(Scratch, CORVANE_POOL_TAG);
  if (PortStream) PortStream->Release();
  if (Miniport) Miniport->Release();
}

NTSTATUS WaveRTStream::SetFormat(PKSDATAFORMAT format) {
  if (!format) return STATUS_INVALID_PARAMETER;
  ULONG channels = IsSupportedFormat(format, format->FormatSize);
  if (channels == 0) return STATUS_NO_MATCH;
  // The buffer size, the notification interval and the mono scratch were all computed for the old
  // frame size, so the channel count is fixed until the buffer is freed.
  if (Allocated && channels != Channels) return STATUS_INVALID_DEVICE_STATE;
  Channels = channels;
  BytesPerFrame = 2 * channels;
  return STATUS_SUCCESS;
}

// Puts the stream back to frame 0 and clears the end-of-stream mark, so SetWritePacket accepts
// packets again. The clock restarts too, or time that passed earlier would count as played.
void WaveRTStream::ResetPosition() {
  __atomic_store_n(&PlayedFrames, 0, __ATOMIC_RELEASE);
  BaseFrames = 0;
  ConsumedFrames = 0;
  FramesAtLastNotification = 0;
  LastWritePacket = 0;
  EosSet = FALSE;
  EosPacket = EosLength = 0;
  LARGE_INTEGER frequency;
  StartCount = KeQueryPerformanceCounter(&frequency).QuadPart;
  Frequency = frequency.QuadPart;
}

void WaveRTStream::StartTimer() {
  if (TimerRunning) return;
  if (!ResolutionHeld) {
    // Asks for the finest resolution available. The result is in units of 100 ns, so 20000 is 2
    // ms; a coarser grant delays ticks but does not slow the position, which follows the
    // performance counter.
    ULONG granted = ExSetTimerResolution(1, TRUE);
    ResolutionHeld = TRUE;
    if (granted > 20000) {
      CV_WARN("ExSetTimerResolution granted %lu (= %lu us); DPC will fire at that interval, not the requested 2 ms", granted,
              granted / 10);
    } else {
      CV_INFO("ExSetTimerResolution granted %lu (= %lu us)", granted, granted / 10);
    }
  }
  TimerRunning = TRUE;
  LARGE_INTEGER due;
  due.QuadPart = DueTime;
  // The first expiry is DueTime, in units of 100 ns, but the period is in milliseconds: both are 2
  // ms here.
  KeSetTimerEx(&Timer, due, 2, &Dpc);
}

void WaveRTStream::StopTimer() {
  if (!TimerRunning) return;
  // Cancelling prevents new expiries but not a DPC that is already queued or running; the flush
  // waits for that one. After it no tick touches the stream. The flush needs PASSIVE_LEVEL, so no
  // spin lock may be held here.
  KeCancelTimer(&Timer);
  KeFlushQueuedDpcs();
  TimerRunning = FALSE;
  if (ResolutionHeld) {
    ExSetTimerResolution(0, FALSE);
    ResolutionHeld = FALSE;
  }
}

NTSTATUS WaveRTStream::SetState(KSSTATE state) {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&StateLock);
  KSSTATE previous = State;
  State = state;
  // Released before StopTimer, which waits for the DPC, and the DPC takes this same lock. As State
  // is already changed, a late DPC skips its tick.
  KeReleaseSpinLock(&StateLock, old);
  if (previous == state) return STATUS_SUCCESS;
  if (previous == KSSTATE_RUN) {
    StopTimer();
    if (IoctlCtx* ctx = Target()) IoctlCtxStreamStopped(ctx);
  }
  // Pausing keeps the position; stopping, or leaving STOP for ACQUIRE, starts again from frame 0.
  // The timer has been stopped by now, so no tick sees half-reset fields.
  if (state == KSSTATE_STOP || (state == KSSTATE_ACQUIRE && previous == KSSTATE_STOP)) ResetPosition();
  if (state == KSSTATE_RUN) {
    // Rebases the clock so that time spent paused is not played. A stream paused at frame 44100
    // and resumed reads 44100 + 441 = 44541 after 10 ms.
    BaseFrames = Played();
    LARGE_INTEGER frequency;
    StartCount = KeQueryPerformanceCounter(&frequency).QuadPart;
    Frequency = frequency.QuadPart;
    // The context is told before the timer starts, so the notice precedes the first PCM of this
    // run.
    if (IoctlCtx* ctx = Target()) IoctlCtxStreamStarted(ctx);
    StartTimer();
  }
  return STATUS_SUCCESS;
}

NTSTATUS WaveRTStream::GetPosition(KSAUDIO_POSITION* position) {
  if (!position) return STATUS_INVALID_PARAMETER;
  // Byte offset within the cyclic buffer: 1500 stereo frames in 4096 bytes give 6000 % 4096 =
  // 1904. Without a buffer it is 0, which also avoids dividing by zero.
  ULONG64 offset = BufferBytes ? Played() * BytesPerFrame % BufferBytes : 0;
  position->PlayOffset = position->WriteOffset = offset;
  return STATUS_SUCCESS;
}

NTSTATUS WaveRTStream::AllocateAudioBuffer(ULONG requested, PMDL* mdl, ULONG* size, ULONG* offset,
                                           MEMORY_CACHING_TYPE* cache) {
  if (!mdl || !size || !offset || !cache) return STATUS_INVALID_PARAMETER;
  *mdl = nullptr;
  *size = 0;
  *offset = 0;
  *cache = MmCached;
  if (Allocated) return STATUS_DEVICE_BUSY;
  ULONG bytes = requested == 0 ? kDefaultBufferBytes : std::min(requested, kMaxBufferBytes);
  // After the cap the size is rounded to whole notification packets, so the interval
  // stays frame-aligned however large the request was.
  ULONG unit = BytesPerFrame * std::max<ULONG>(NotificationsPerBuffer, 1);
  // Three notifications in stereo make a unit of 12 bytes, so a request capped at 65536 becomes
  // 65532, or 21844 bytes per packet. A request smaller than one unit becomes 0 and is refused.
  bytes -= bytes % unit;
  if (bytes == 0) return STATUS_INVALID_PARAMETER;
  // Non-paged because Tick reads it in a DPC. ExAllocatePool2 returns zeroed memory, so the buffer
  // begins as silence.
  auto* buffer = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, CORVANE_POOL_TAG));
  PMDL m = buffer ? IoAllocateMdl(buffer, bytes, FALSE, FALSE, nullptr) : nullptr;
  UCHAR* scratch = nullptr;
  // Twice the buffer size, because each 2-byte mono sample becomes a 4-byte stereo frame; any
  // stretch a tick can copy therefore fits.
  if (m && Channels == 1) scratch = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 2 * bytes, CORVANE_POOL_TAG));
  // Scratch needs no freeing here: it is allocated only after the buffer and the MDL have
  // succeeded, so if it exists nothing has failed.
  if (!buffer || !m || (Channels == 1 && !scratch)) {
    if (m) IoFreeMdl(m);
    if (buffer) ExFreePoolWithTag(buffer, CORVANE_POOL_TAG);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Fills in the physical pages behind the MDL, without which the caller could not map it.
  MmBuildMdlForNonPagedPool(m);
  Buffer = buffer;
  Mdl = m;
  BufferBytes = bytes;
  Scratch = scratch;
  ScratchBytes = scratch ? 2 * bytes : 0;
  Allocated = TRUE;
  ResetPosition();
  // A buffer allocated without a notification count is treated as one single packet, so the packet
  // methods work on it as well.
  if (NotificationsPerBuffer == 0) NotificationsPerBuffer = 1;
  NotificationInterval = bytes / NotificationsPerBuffer;
  *mdl = m;
  *size = bytes;
  return STATUS_SUCCESS;
}

NTSTATUS WaveRTStream::AllocateBufferWithNotification(ULONG notifications, ULONG requested, PMDL* mdl, ULONG* size,
                                                      ULONG* offset, MEMORY_CACHING_TYPE* cache) {
  // Checked before NotificationsPerBuffer changes, since the live buffer's packet size is derived
  // from that field.
  if (Allocated) return STATUS_DEVICE_BUSY;
  NotificationsPerBuffer = std::clamp<ULONG>(notifications, 1, kMaxNotifications);
  ULONG unit = BytesPerFrame * NotificationsPerBuffer;
  ULONG bytes = requested - requested % unit;
  // A request below one unit is raised to one frame per packet, where AllocateAudioBuffer alone
  // would refuse it.
  if (bytes == 0) bytes = unit;
  NTSTATUS status = AllocateAudioBuffer(bytes, mdl, size, offset, cache);
  // Undone so that a later plain allocation is not rounded for a packet count that never took
  // effect.
  if (!NT_SUCCESS(status)) NotificationsPerBuffer = 0;
  return status;
}

void WaveRTStream::FreeAudioBuffer(PMDL, ULONG) {
  // Waits for a running tick before its memory is freed. The pointers are cleared afterwards so
  // that the destructor does not free them a second time.
  StopTimer();
  if (Mdl) IoFreeMdl(Mdl);
  if (Buffer) ExFreePoolWithTag(Buffer, CORVANE_POOL_TAG);
  if (Scratch) ExFreePoolWithTag(Scratch, CORVANE_POOL_TAG);
  Mdl = nullptr;
  Buffer = nullptr;
  Scratch = nullptr;
  BufferBytes = ScratchBytes = 0;
  Allocated = FALSE;
}

void WaveRTStream::FreeBufferWithNotification(PMDL mdl, ULONG size) {
  FreeAudioBuffer(mdl, size);
  NotificationsPerBuffer = 0;
  NotificationInterval = 0;
}

void WaveRTStream::GetHWLatency(KSRTAUDIO_HWLATENCY* latency) {
  // Reports 32 frames, which is 128 bytes in stereo and 64 in mono.
  latency->FifoSize = 32 * BytesPerFrame;
  latency->ChipsetDelay = 0;
  latency->CodecDelay = 0;
}

// There is no hardware register to map, so callers are left with GetPosition and the packet
// methods.
NTSTATUS WaveRTStream::GetPositionRegister(KSRTAUDIO_HWREGISTER* reg) {
  reg->Register = nullptr;
  reg->Width = 32;
  reg->Numerator = 1;
  reg->Denominator = 1;
  reg->Accuracy = BytesPerFrame;
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS WaveRTStream::GetClockRegister(KSRTAUDIO_HWREGISTER* reg) {
  RtlZeroMemory(reg, sizeof *reg);
  return STATUS_NOT_IMPLEMENTED;
}

// Takes the first free of eight slots and fails when none is left. No reference is taken on the
// event, so it must stay valid until it is unregistered.
NTSTATUS WaveRTStream::RegisterNotificationEvent(PKEVENT event) {
  if (!event) return STATUS_INVALID_PARAMETER;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&NotificationLock);
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  for (ULONG i = 0; i < 8; ++i) {
    if (!Events[i]) {
      Events[i] = event;
      SlotsInUse = std::max(SlotsInUse, i + 1);
      status = STATUS_SUCCESS;
      break;
    }
  }
  KeReleaseSpinLock(&NotificationLock, old);
  return status;
}

NTSTATUS WaveRTStream::UnregisterNotificationEvent(PKEVENT event) {
  if (!event) return STATUS_INVALID_PARAMETER;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&NotificationLock);
  bool found = false;
  // Rebuilt during the scan as one past the last slot still occupied. The scan does not stop at
  // the first match, so an event registered twice is removed from both slots.
  SlotsInUse = 0;
  for (ULONG i = 0; i < 8; ++i) {
    if (Events[i] == event) {
      Events[i] = nullptr;
      found = true;
    }
    // Must follow the clearing above, or the removed slot would still be counted.
    if (Events[i]) SlotsInUse = i + 1;
  }
  KeReleaseSpinLock(&NotificationLock, old);
  return found ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

// Number of packets played completely, which is also the number of the packet now playing. With
// 2048-byte packets, 1000 stereo frames are 4000 bytes, so the result is 1.
ULONG WaveRTStream::PacketCount() {
  ULONG packet = PacketBytes();
  if (NotificationsPerBuffer == 0 || packet == 0) return 0;
  // Modulo 2^32, as the packet numbers of the interface are.
  return static_cast<ULONG>(Played() * BytesPerFrame / packet);
}

NTSTATUS WaveRTStream::GetPacketCount(ULONG* count) {
  if (!count) return STATUS_INVALID_PARAMETER;
  if (NotificationsPerBuffer == 0 || !Buffer || PacketBytes() == 0) return STATUS_NOT_SUPPORTED;
  *count = PacketCount();
  return STATUS_SUCCESS;
}

NTSTATUS WaveRTStream::GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* position) {
  if (!position) return STATUS_INVALID_PARAMETER;
  if (NotificationsPerBuffer == 0 || !Buffer || PacketBytes() == 0) return STATUS_NOT_SUPPORTED;
  // A block is one frame; the value is the running total since the last reset and does not wrap
  // with the buffer.
  position->u64PositionInBlocks = Played();
  position->u64QPCPosition = static_cast<ULONGLONG>(KeQueryPerformanceCounter(nullptr).QuadPart);
  return STATUS_SUCCESS;
}

NTSTATUS WaveRTStream::SetWritePacket(ULONG packet, ULONG flags, ULONG eos_length) {
  if (NotificationsPerBuffer == 0 || !Buffer || PacketBytes() == 0) return STATUS_NOT_SUPPORTED;
  // Nothing may follow the packet that ended the stream until ResetPosition clears the mark.
  if (EosSet) return STATUS_INVALID_DEVICE_STATE;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&StateLock);
  bool running = State == KSSTATE_RUN;
  KeReleaseSpinLock(&StateLock, old);
  // While running, the current packet is already being played, so the next one is due; otherwise
  // the current one can still be written. A fresh stream therefore takes packet 0 before RUN, then
  // packet 1 while packet 0 plays.
  ULONG expected = PacketCount() + (running ? 1 : 0);
  // Compared modulo 2^32, so a stream that runs for long never reads wrap-around as overrun.
  auto distance = static_cast<LONG>(packet - expected);
  // For example, packet 0 against an expected 0xFFFFFFFF gives +1, an overrun, and 0xFFFFFFFF
  // against 0 gives -1, too late.
  if (distance < 0) return STATUS_DATA_LATE_ERROR;
  if (distance > 0) return STATUS_DATA_OVERRUN;
  if (flags & KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM) {
    if (eos_length > PacketBytes()) return STATUS_INVALID_PARAMETER;
    EosSet = TRUE;
    EosPacket = packet;
    EosLength = eos_length;
  }
  LastWritePacket = packet;
  return STATUS_SUCCESS;
}

void WaveRTStream::Tick() {
  ++TickCount;
  // Logs at ticks 1, 501, 1001 and so on, about once a second at a 2 ms period.
  if (TickCount % 500 == 1) {
    CV_INFO("DPC #%lu: produced=%llu consumed=%llu bufBytes=%lu notif/buf=%lu", TickCount, Played(), ConsumedFrames,
            BufferBytes, NotificationsPerBuffer);
  }
  if (!Buffer || BufferBytes == 0) return;
  LONGLONG now = KeQueryPerformanceCounter(nullptr).QuadPart;
  LONGLONG elapsed = now - StartCount;
  // A negative difference would become a huge unsigned count in the call below, and a zero
  // frequency would divide by zero.
  if (elapsed <= 0 || Frequency <= 0) return;
  // Computed from the start of the run and not added up per tick, so rounding and late ticks cause
  // no drift. At 10 MHz, 2 ms is 88 frames and 10 ms is exactly 441.
  ULONG64 position = FramesForTicks(static_cast<ULONG64>(elapsed), static_cast<ULONG64>(Frequency)) + BaseFrames;
  // Keeps the published position from moving backwards and skips ticks in which no whole frame has
  // passed.
  if (position <= Played()) return;
  // The new position is published only after the played stretch has been copied out,
  // so an engine that reads the position never refills a part the copy still needs.
  ULONG64 fresh = position - ConsumedFrames;
  ULONG frames_in_buffer = BufferBytes / BytesPerFrame;
  // The test for an empty ring also protects the modulo below.
  if (fresh == 0 || frames_in_buffer == 0) {
    __atomic_store_n(&PlayedFrames, position, __ATOMIC_RELEASE);
    return;
  }
  // After a stall the stream catches up by at most one buffer less a frame per tick.
  fresh = std::min<ULONG64>(fresh, frames_in_buffer > 1 ? frames_in_buffer - 1 : 1);
  // The stretch may wrap around the buffer's end and is then copied in two parts. With 1024
  // frames, 1000 consumed and 88 fresh, 24 frames come from offset 1000 and the remaining 64 from
  // the beginning.
  ULONG start = static_cast<ULONG>(ConsumedFrames % frames_in_buffer);
  ULONG first = static_cast<ULONG>(std::min<ULONG64>(fresh, frames_in_buffer - start));
  CopyToRing(Buffer + start * BytesPerFrame, first * BytesPerFrame);
  if (fresh > first) CopyToRing(Buffer, static_cast<ULONG>(fresh - first) * BytesPerFrame);
  // Advances only by what was handled, so frames left out by the cap are counted in fresh again at
  // the next tick.
  ConsumedFrames += fresh;
  __atomic_store_n(&PlayedFrames, position, __ATOMIC_RELEASE);
  // Comes after the position is published, so a thread woken by an event reads the new position.
  Notify();
}

// The context is fed stereo only: stereo data goes straight through, and mono is widened in
// Scratch first. Without a context the data is dropped, yet Tick still advances, so playback keeps
// its pace.
void WaveRTStream::CopyToRing(const UCHAR* data, ULONG bytes) {
  IoctlCtx* ctx = Target();
  if (!ctx || bytes == 0) return;
  if (Channels == 2) {
    IoctlCtxPushPcm(ctx, data, bytes);
    return;
  }
  if (!Scratch || 2 * bytes > ScratchBytes) return;  // dropped
  // Writes each sample twice, for left and right: source bytes 2 and 3 land at 4 to 5 and 6 to 7.
  // The i + 1 test keeps an odd last byte from being read as a sample.
  for (ULONG i = 0; i + 1 < bytes; i += 2) {
    std::memcpy(Scratch + 2 * i, data + i, 2);
    std::memcpy(Scratch + 2 * i + 2, data + i, 2);
  }
  // 200 mono bytes are 100 samples and go out as 400 bytes.
  IoctlCtxPushPcm(ctx, Scratch, bytes / 2 * 4);
}

void WaveRTStream::Notify() {
  if (NotificationInterval == 0) return;
  ULONG64 consumed_bytes = ConsumedFrames * BytesPerFrame;
  // Signals at most once per tick, even if several packets were completed since the last one.
  if (consumed_bytes - FramesAtLastNotification * BytesPerFrame < NotificationInterval) return;
  // Rounded down to a packet boundary, so notifications stay aligned with packets and do not drift
  // with tick times. With 1024-byte packets in stereo, 441 consumed frames are 1764 bytes, which
  // stores 256, and the next signal is due at frame 512.
  FramesAtLastNotification = consumed_bytes / NotificationInterval * NotificationInterval / BytesPerFrame;
  KeAcquireSpinLockAtDpcLevel(&NotificationLock);
  for (ULONG i = 0; i < SlotsInUse; ++i) {
    // Called at DISPATCH_LEVEL with a spin lock held, so the Wait argument must be FALSE.
    if (Events[i]) KeSetEvent(Events[i], 0, FALSE);
  }
  KeReleaseSpinLockFromDpcLevel(&NotificationLock);
}

NTSTATUS CreateMiniportWaveRTCorvane(PUNKNOWN* Unknown, REFCLSID, PUNKNOWN UnknownOuter, POOL_FLAGS PoolFlags) {
  if (!Unknown) return STATUS_INVALID_PARAMETER;
  *Unknown = nullptr;
  auto* miniport = new (PoolFlags, CORVANE_POOL_TAG) WaveRTMiniport(UnknownOuter);
  if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
  // This first reference belongs to the caller through Unknown; Init still has to be called on the
  // object.
  miniport->NonDelegatingAddRef();
  *Unknown = static_cast<IMiniportWaveRT*>(miniport);
  return STATUS_SUCCESS;
}

// The downcast is valid only for miniports made by CreateMiniportWaveRTCorvane. Passing a null
// Adapter detaches the context, after which streams drop their audio but keep running.
void WaveRTMiniportSetAdapterCtx(IMiniportWaveRT* Miniport, AdapterCtx* Adapter) {
  auto* m = static_cast<WaveRTMiniport*>(Miniport);
  m->Adapter = Adapter;
  m->Ioctl = Adapter ? Adapter->Ioctl : nullptr;
}
