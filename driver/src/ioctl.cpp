// The control protocol's context: request queues with cancellation, the PCM ring and the
// event ring.
//
// A waiting request's cancel routine field is the hand-over point between its queue and
// the cancel path: whoever clears it by an interlocked exchange owns the request and
// completes it. The context a request waits in is stored in the request itself, so its
// cancel routine finds that queue even after a newer device took over. Requests are
// completed outside the context's spin locks; no two of them are ever held together.
#include "ioctl.h"

#include <algorithm>

namespace {

constexpr ULONG kHeaderBytes = sizeof(AudioPacketHeader);

IoctlCtx* QueuedCtx(PIRP Irp) { return static_cast<IoctlCtx*>(Irp->Tail.Overlay.DriverContext[0]); }

void CompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information, char Boost) {
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = Information;
  IoCompleteRequest(Irp, Boost);
}

bool Linked(PLIST_ENTRY Entry) { return Entry->Flink != nullptr && Entry->Flink != Entry; }

// Sets the cancel routine and queues the request, unless it was cancelled already: it is
// then completed here as cancelled, or left to its cancel routine when that already runs.
// Called with `Lock` held (taken at `OldIrql`); releases it.
void QueueAndUnlock(PKSPIN_LOCK Lock, KIRQL OldIrql, PLIST_ENTRY Queue, PIRP Irp, PDRIVER_CANCEL Routine, bool AtHead) {
  IoSetCancelRoutine(Irp, Routine);
  if (IrpIsCancelled(Irp)) {
    bool ours = IoSetCancelRoutine(Irp, nullptr) != nullptr;
    KeReleaseSpinLock(Lock, OldIrql);
    if (ours) CompleteIrp(Irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
    return;
  }
  if (AtHead) {
    InsertHeadList(Queue, &Irp->Tail.Overlay.ListEntry);
  } else {
    InsertTailList(Queue, &Irp->Tail.Overlay.ListEntry);
  }
  KeReleaseSpinLock(Lock, OldIrql);
}

// The first queued request whose cancel routine can still be cleared. Caller holds the
// queue's lock.
PIRP DequeueLocked(PLIST_ENTRY Queue) {
  while (!IsListEmpty(Queue)) {
    PLIST_ENTRY entry = RemoveHeadList(Queue);
    InitializeListHead(entry);
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    if (IoSetCancelRoutine(irp, nullptr) != nullptr) return irp;
    // Its cancel routine already runs and completes it.
  }
  return nullptr;
}

PIRP Dequeue(PKSPIN_LOCK Lock, PLIST_ENTRY Queue) {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(Lock);
  PIRP irp = DequeueLocked(Queue);
  KeReleaseSpinLock(Lock, old);
  return irp;
}

void CancelQueued(PIRP Irp, bool Read) {
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  if (IoctlCtx* ctx = QueuedCtx(Irp)) {
    PKSPIN_LOCK lock = Read ? &ctx->ReadLock : &ctx->EventLock;
    KIRQL old = KeAcquireSpinLockRaiseToDpc(lock);
    PLIST_ENTRY entry = &Irp->Tail.Overlay.ListEntry;
    if (Linked(entry)) {
      RemoveEntryList(entry);
      InitializeListHead(entry);
    }
    KeReleaseSpinLock(lock, old);
  }
  CompleteIrp(Irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
}

void IoctlCtxCancelRead(PDEVICE_OBJECT, PIRP Irp) { CancelQueued(Irp, true); }
void IoctlCtxCancelEvent(PDEVICE_OBJECT, PIRP Irp) { CancelQueued(Irp, false); }

bool StreamRunning(IoctlCtx* Ctx) { return ReadLongAcquire(&Ctx->StreamRunning) != 0; }

PVOID MapOutput(PIRP Irp) {
  PMDL mdl = Irp->MdlAddress;
  if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return mdl->MappedSystemVa;
  return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE,
                                      NormalPagePriority | MdlMappingNoExecute);
}

ULONG OutputLength(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength; }

// Queues an audio read in `Ctx`. While the stream is stopped and the ring holds no
// frame, the read is completed at once with 0 bytes instead (the "stopped" reply), so
// that a reader never waits for a stream that is not running. Returns false when the
// request was not queued and the caller must complete it empty.
enum class ReadQueued { Queued, Empty };
ReadQueued QueueRead(IoctlCtx* Ctx, PIRP Irp, bool AtHead) {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&Ctx->ReadLock);
  if (!StreamRunning(Ctx) && PcmRingFill(&Ctx->Pcm) < 4) {
    KeReleaseSpinLock(&Ctx->ReadLock, old);
    return ReadQueued::Empty;
  }
  Irp->Tail.Overlay.DriverContext[0] = Ctx;
  InitializeListHead(&Irp->Tail.Overlay.ListEntry);
  QueueAndUnlock(&Ctx->ReadLock, old, &Ctx->ReadQueue, Irp, IoctlCtxCancelRead, AtHead);
  return ReadQueued::Queued;
}

void IoctlCtxCompleteReads(IoctlCtx* Ctx) {
  while (PcmRingFill(&Ctx->Pcm) >= 4) {
    PIRP irp = Dequeue(&Ctx->ReadLock, &Ctx->ReadQueue);
    if (!irp) return;
    auto* out = static_cast<UCHAR*>(MapOutput(irp));
    if (!out) {
      CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0, IO_NO_INCREMENT);
      continue;
    }
    ULONG want = std::min<ULONG>(OutputLength(irp) - kHeaderBytes, CORVANE_MAX_AUDIO_DATA_BYTES) & ~3u;
    ULONG got = PcmRingRead(&Ctx->Pcm, out + kHeaderBytes, want);
    if (got == 0) {
      // Another reader emptied the ring meanwhile: back to the head of the queue.
      if (QueueRead(Ctx, irp, true) == ReadQueued::Empty) CompleteIrp(irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
      return;
    }
    AudioPacketHeader header{};
    header.sample_rate = CORVANE_SAMPLE_RATE;
    header.bits_per_sample = 16;
    header.channels = 2;
    header.frame_count = got / 4;
    header.data_bytes = got;
    header.flags = InterlockedExchange(&Ctx->FirstPacket, 0) != 0 ? CORVANE_PACKET_FLAG_FIRST : 0;
    header.qpc = KeQueryPerformanceCounter(nullptr).QuadPart;
    header.frames_since_start = __atomic_load_n(&Ctx->FramesSinceStart, __ATOMIC_ACQUIRE);
    // reserved is not written.
    std::memcpy(out, &header, offsetof(AudioPacketHeader, reserved));
    std::memcpy(out + offsetof(AudioPacketHeader, qpc), &header.qpc, sizeof header.qpc + sizeof header.frames_since_start);
    CompleteIrp(irp, STATUS_SUCCESS, kHeaderBytes + got, IO_SOUND_INCREMENT);
  }
}

NTSTATUS IoctlCtxGetAudioPacket(IoctlCtx* Ctx, PIRP Irp) {
  if (OutputLength(Irp) < CORVANE_MIN_AUDIO_OUTPUT_BYTES) return STATUS_BUFFER_TOO_SMALL;
  if (!Irp->MdlAddress) return STATUS_INVALID_PARAMETER;
  if (!MapOutput(Irp)) return STATUS_INSUFFICIENT_RESOURCES;
  IoMarkIrpPending(Irp);
  if (QueueRead(Ctx, Irp, false) == ReadQueued::Empty) {
    CompleteIrp(Irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
    return STATUS_PENDING;
  }
  IoctlCtxCompleteReads(Ctx);
  return STATUS_PENDING;
}

// Hands a stored event to the request, or queues the request. Called with the event lock
// held; releases it. The request has been checked: 24 bytes of output and a buffer.
void ServeOrQueueEventAndUnlock(IoctlCtx* Ctx, KIRQL OldIrql, PIRP Irp) {
  EventRing& ring = Ctx->Events;
  if (ring.Read != ring.Write) {
    ControlEvent event = ring.Slots[ring.Read];
    ring.Read = (ring.Read + 1) % CORVANE_EVENT_SLOTS;
    KeReleaseSpinLock(&Ctx->EventLock, OldIrql);
    std::memcpy(Irp->AssociatedIrp.SystemBuffer, &event, sizeof event);
    CompleteIrp(Irp, STATUS_SUCCESS, sizeof event, IO_NO_INCREMENT);
    return;
  }
  Irp->Tail.Overlay.DriverContext[0] = Ctx;
  InitializeListHead(&Irp->Tail.Overlay.ListEntry);
  QueueAndUnlock(&Ctx->EventLock, OldIrql, &Ctx->EventQueue, Irp, IoctlCtxCancelEvent, false);
}

NTSTATUS IoctlCtxGetControlEvent(IoctlCtx* Ctx, PIRP Irp) {
  if (OutputLength(Irp) < sizeof(ControlEvent)) return STATUS_BUFFER_TOO_SMALL;
  // Checked before anything is taken from the ring, so no event is lost to a bad request.
  if (!Irp->AssociatedIrp.SystemBuffer) return STATUS_INVALID_PARAMETER;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&Ctx->EventLock);
  EventRing& ring = Ctx->Events;
  if (ring.Read != ring.Write) {
    ControlEvent event = ring.Slots[ring.Read];
    ring.Read = (ring.Read + 1) % CORVANE_EVENT_SLOTS;
    KeReleaseSpinLock(&Ctx->EventLock, old);
    std::memcpy(Irp->AssociatedIrp.SystemBuffer, &event, sizeof event);
    Irp->IoStatus.Information = sizeof event;
    return STATUS_SUCCESS;
  }
  IoMarkIrpPending(Irp);
  ServeOrQueueEventAndUnlock(Ctx, old, Irp);
  return STATUS_PENDING;
}

NTSTATUS IoctlCtxPushVolume(IoctlCtx* Ctx, PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(PushVolumeRequest)) return STATUS_BUFFER_TOO_SMALL;
  if (!Irp->AssociatedIrp.SystemBuffer) return STATUS_INVALID_PARAMETER;
  PushVolumeRequest request;
  std::memcpy(&request, Irp->AssociatedIrp.SystemBuffer, sizeof request);
  LONG level = std::clamp<LONG>(request.level, CORVANE_VOLUME_MIN_MB, CORVANE_VOLUME_MAX_MB);
  BOOLEAN muted = request.mute != 0 ? TRUE : FALSE;
  Irp->IoStatus.Information = 0;
  // A removed device takes no more pushes.
  if (ReadPointerAcquire(&Ctx->Fdo) == nullptr) return STATUS_DEVICE_NOT_READY;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&Ctx->TopologyLinkLock);
  TopologyMiniport* topology = Ctx->Topology;
  bool referenced = topology != nullptr && TopologyTryReference(topology);
  KeReleaseSpinLock(&Ctx->TopologyLinkLock, old);
  if (referenced) {
    // No ControlEvent: a pushed volume does not come back to the program.
    TopologyPushVolume(topology, level, muted);
    TopologyRelease(topology);
  }
  return STATUS_SUCCESS;
}

template <class Complete>
void Drain(PKSPIN_LOCK Lock, PLIST_ENTRY Queue, Complete complete) {
  while (PIRP irp = Dequeue(Lock, Queue)) complete(irp);
}

// Takes every request of a queue that passes `Select` (and whose cancel routine can be
// cleared) into `Taken`, linked through their own list entries.
template <class Select>
void TakeAll(PKSPIN_LOCK Lock, PLIST_ENTRY Queue, PLIST_ENTRY Taken, Select select) {
  InitializeListHead(Taken);
  KIRQL old = KeAcquireSpinLockRaiseToDpc(Lock);
  for (PLIST_ENTRY entry = Queue->Flink; entry != Queue;) {
    PLIST_ENTRY next = entry->Flink;
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    if (select(irp)) {
      RemoveEntryList(entry);
      InitializeListHead(entry);
      if (IoSetCancelRoutine(irp, nullptr) != nullptr) InsertTailList(Taken, entry);
    }
    entry = next;
  }
  KeReleaseSpinLock(Lock, old);
}

PIRP PopTaken(PLIST_ENTRY Taken) {
  if (IsListEmpty(Taken)) return nullptr;
  PLIST_ENTRY entry = RemoveHeadList(Taken);
  InitializeListHead(entry);
  return CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
}

}  // namespace

NTSTATUS IoctlCtxInit(IoctlCtx* Ctx, PDEVICE_OBJECT Fdo) {
  if (!Ctx || !Fdo) return STATUS_INVALID_PARAMETER;
  RtlZeroMemory(Ctx, sizeof *Ctx);
  Ctx->Fdo = Fdo;
  InitializeListHead(&Ctx->ReadQueue);
  InitializeListHead(&Ctx->EventQueue);
  KeInitializeSpinLock(&Ctx->ReadLock);
  KxNameSpinLock(&Ctx->ReadLock, CV_LOCK_READ_QUEUE);
  KeInitializeSpinLock(&Ctx->EventLock);
  KxNameSpinLock(&Ctx->EventLock, CV_LOCK_EVENT);
  KeInitializeSpinLock(&Ctx->TopologyLinkLock);
  KxNameSpinLock(&Ctx->TopologyLinkLock, CV_LOCK_TOPOLOGY_LINK);
  return PcmRingInit(&Ctx->Pcm, CORVANE_PCM_RING_BYTES);
}

NTSTATUS IoctlCtxDispatch(IoctlCtx* Ctx, PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  NTSTATUS status;
  Irp->IoStatus.Information = 0;
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_CORVANE_GET_AUDIO_PACKET:
      status = IoctlCtxGetAudioPacket(Ctx, Irp);
      break;
    case IOCTL_CORVANE_GET_CONTROL_EVENT:
      status = IoctlCtxGetControlEvent(Ctx, Irp);
      break;
    case IOCTL_CORVANE_GET_VERSION:
      if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(VersionInfo)) {
        status = STATUS_BUFFER_TOO_SMALL;
      } else if (!Irp->AssociatedIrp.SystemBuffer) {
        status = STATUS_INVALID_PARAMETER;
      } else {
        VersionInfo info{CORVANE_PROTOCOL_VERSION, CORVANE_DRIVER_BUILD};
        std::memcpy(Irp->AssociatedIrp.SystemBuffer, &info, sizeof info);
        Irp->IoStatus.Information = sizeof info;
        status = STATUS_SUCCESS;
      }
      break;
    case IOCTL_CORVANE_PUSH_VOLUME:
      status = IoctlCtxPushVolume(Ctx, Irp);
      break;
    default:
      status = STATUS_INVALID_DEVICE_REQUEST;
      break;
  }
  if (!NT_SUCCESS(status)) Irp->IoStatus.Information = 0;
  return status;
}

void IoctlCtxCancelAll(IoctlCtx* Ctx) {
  auto cancel = [](PIRP irp) { CompleteIrp(irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT); };
  Drain(&Ctx->ReadLock, &Ctx->ReadQueue, cancel);
  Drain(&Ctx->EventLock, &Ctx->EventQueue, cancel);
}

void IoctlCtxFree(IoctlCtx* Ctx) {
  IoctlCtxCancelAll(Ctx);
  PcmRingFree(&Ctx->Pcm);
  InterlockedExchangePointer(&Ctx->Fdo, static_cast<PDEVICE_OBJECT>(nullptr));
}

void IoctlCtxPushPcm(IoctlCtx* Ctx, const UCHAR* Data, ULONG Bytes) {
  if (!Ctx || !Data || Bytes == 0) return;
  PcmRingWrite(&Ctx->Pcm, Data, Bytes);
  __atomic_fetch_add(&Ctx->FramesSinceStart, Bytes / 4, __ATOMIC_ACQ_REL);
  IoctlCtxCompleteReads(Ctx);
}

void IoctlCtxStreamStarted(IoctlCtx* Ctx) {
  PcmRingReset(&Ctx->Pcm);
  __atomic_store_n(&Ctx->FramesSinceStart, 0, __ATOMIC_RELEASE);
  InterlockedExchange(&Ctx->FirstPacket, 1);
  InterlockedExchange(&Ctx->StreamRunning, 1);
  ControlEvent event{};
  event.type = CORVANE_EVENT_STREAM_START;
  IoctlCtxPostEvent(Ctx, &event);
}

void IoctlCtxStreamStopped(IoctlCtx* Ctx) {
  // Cleared before the drain: a read queued after it sees the stream stopped.
  InterlockedExchange(&Ctx->StreamRunning, 0);
  Drain(&Ctx->ReadLock, &Ctx->ReadQueue, [](PIRP irp) { CompleteIrp(irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT); });
  ControlEvent event{};
  event.type = CORVANE_EVENT_STREAM_STOP;
  IoctlCtxPostEvent(Ctx, &event);
}

void IoctlCtxPostEvent(IoctlCtx* Ctx, const ControlEvent* Event) {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&Ctx->EventLock);
  PIRP irp = DequeueLocked(&Ctx->EventQueue);
  if (!irp) {
    EventRing& ring = Ctx->Events;
    if ((ring.Write + 1) % CORVANE_EVENT_SLOTS == ring.Read) {
      ring.Read = (ring.Read + 1) % CORVANE_EVENT_SLOTS;  // the oldest waiting event is dropped
    }
    ring.Slots[ring.Write] = *Event;
    ring.Write = (ring.Write + 1) % CORVANE_EVENT_SLOTS;
    KeReleaseSpinLock(&Ctx->EventLock, old);
    return;
  }
  KeReleaseSpinLock(&Ctx->EventLock, old);
  // Queued event reads were checked for 24 bytes and a buffer before they were queued.
  std::memcpy(irp->AssociatedIrp.SystemBuffer, Event, sizeof *Event);
  CompleteIrp(irp, STATUS_SUCCESS, sizeof *Event, IO_NO_INCREMENT);
}

void IoctlCtxCancelFile(IoctlCtx* Ctx, PFILE_OBJECT FileObject) {
  auto of_file = [&](PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->FileObject == FileObject; };
  LIST_ENTRY taken;
  for (bool read : {true, false}) {
    TakeAll(read ? &Ctx->ReadLock : &Ctx->EventLock, read ? &Ctx->ReadQueue : &Ctx->EventQueue, &taken, of_file);
    while (PIRP irp = PopTaken(&taken)) CompleteIrp(irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
  }
}

void IoctlCtxMoveRequests(IoctlCtx* From, IoctlCtx* To) {
  if (From == To) return;
  auto all = [](PIRP) { return true; };
  LIST_ENTRY taken;
  TakeAll(&From->ReadLock, &From->ReadQueue, &taken, all);
  while (PIRP irp = PopTaken(&taken)) {
    if (QueueRead(To, irp, false) == ReadQueued::Empty) CompleteIrp(irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
  }
  IoctlCtxCompleteReads(To);
  TakeAll(&From->EventLock, &From->EventQueue, &taken, all);
  while (PIRP irp = PopTaken(&taken)) {
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&To->EventLock);
    ServeOrQueueEventAndUnlock(To, old, irp);
  }
}

void IoctlCtxRetireRequests(IoctlCtx* Ctx) {
  Drain(&Ctx->ReadLock, &Ctx->ReadQueue, [](PIRP irp) { CompleteIrp(irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT); });
  Drain(&Ctx->EventLock, &Ctx->EventQueue, [](PIRP irp) { CompleteIrp(irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT); });
}

void IoctlCtxDeviceRemoved(IoctlCtx* Ctx) {
  if (StreamRunning(Ctx)) IoctlCtxStreamStopped(Ctx);
  IoctlCtxSetTopology(Ctx, nullptr);
  InterlockedExchangePointer(&Ctx->Fdo, static_cast<PDEVICE_OBJECT>(nullptr));
}

void IoctlCtxSetTopology(IoctlCtx* Ctx, TopologyMiniport* Miniport) {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&Ctx->TopologyLinkLock);
  Ctx->Topology = Miniport;
  KeReleaseSpinLock(&Ctx->TopologyLinkLock, old);
}

void IoctlCtxClearTopology(IoctlCtx* Ctx, TopologyMiniport* Miniport) {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&Ctx->TopologyLinkLock);
  if (Ctx->Topology == Miniport) Ctx->Topology = nullptr;
  KeReleaseSpinLock(&Ctx->TopologyLinkLock, old);
}

// ---- PcmRing ----
// Positions only grow; differences are taken in unsigned 64-bit arithmetic, which stays
// exact across any wrap of the counters.
NTSTATUS PcmRingInit(PcmRing* Ring, ULONG Size) {
  if (Size == 0 || (Size & (Size - 1)) != 0) return STATUS_INVALID_PARAMETER;
  RtlZeroMemory(Ring, sizeof *Ring);
  Ring->Buffer = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, Size, CORVANE_POOL_TAG));
  if (!Ring->Buffer) return STATUS_INSUFFICIENT_RESOURCES;
  Ring->Size = Size;
  Ring->Mask = Size - 1;
  KeInitializeSpinLock(&Ring->Lock);
  KxNameSpinLock(&Ring->Lock, CV_LOCK_PCM);
  return STATUS_SUCCESS;
}

ULONG PcmRingFill(PcmRing* Ring) {
  if (!Ring->Buffer) return 0;
  auto write = static_cast<ULONG64>(ReadLong64Acquire(&Ring->WritePos));
  auto read = static_cast<ULONG64>(ReadLong64Acquire(&Ring->ReadPos));
  auto used = static_cast<LONG64>(write - read);
  if (used <= 0) return 0;
  return static_cast<ULONG>(std::min<ULONG64>(static_cast<ULONG64>(used), Ring->Size));
}

ULONG PcmRingWrite(PcmRing* Ring, const UCHAR* Data, ULONG Bytes) {
  if (!Ring->Buffer || !Data || Bytes == 0) return 0;
  ULONG n = std::min(Bytes, Ring->Size);
  ULONG lost = Bytes - n;  // only the last `size` bytes are written
  const UCHAR* source = Data + lost;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&Ring->Lock);
  auto write = static_cast<ULONG64>(Ring->WritePos);
  auto read = static_cast<ULONG64>(Ring->ReadPos);
  ULONG64 used = std::min<ULONG64>(write - read, Ring->Size);
  ULONG64 free_bytes = Ring->Size - used;
  if (n > free_bytes) {
    // The oldest bytes are overwritten.
    lost += static_cast<ULONG>(n - free_bytes);
    WriteLong64Release(&Ring->ReadPos, static_cast<LONG64>(write - used + (n - free_bytes)));
  }
  ULONG offset = static_cast<ULONG>(write & Ring->Mask);
  ULONG first = std::min(n, Ring->Size - offset);
  std::memcpy(Ring->Buffer + offset, source, first);
  std::memcpy(Ring->Buffer, source + first, n - first);
  WriteLong64Release(&Ring->WritePos, static_cast<LONG64>(write + n));
  KeReleaseSpinLock(&Ring->Lock, old);
  return lost;
}

ULONG PcmRingRead(PcmRing* Ring, UCHAR* Destination, ULONG Bytes) {
  if (!Ring->Buffer || !Destination || Bytes == 0) return 0;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&Ring->Lock);
  auto write = static_cast<ULONG64>(Ring->WritePos);
  auto read = static_cast<ULONG64>(Ring->ReadPos);
  auto avail = static_cast<LONG64>(write - read);
  if (avail <= 0) {
    KeReleaseSpinLock(&Ring->Lock, old);
    return 0;
  }
  if (static_cast<ULONG64>(avail) > Ring->Size) {
    // A reader more than one ring behind continues with the newest bytes.
    read = write - Ring->Size;
    avail = Ring->Size;
  }
  ULONG n = static_cast<ULONG>(std::min<ULONG64>(static_cast<ULONG64>(avail), Bytes));
  ULONG offset = static_cast<ULONG>(read & Ring->Mask);
  ULONG first = std::min(n, Ring->Size - offset);
  std::memcpy(Destination, Ring->Buffer + offset, first);
  std::memcpy(Destination + first, Ring->Buffer, n - first);
  WriteLong64Release(&Ring->ReadPos, static_cast<LONG64>(read + n));
  KeReleaseSpinLock(&Ring->Lock, old);
  return n;
}

void PcmRingReset(PcmRing* Ring) {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&Ring->Lock);
  WriteLong64Release(&Ring->ReadPos, Ring->WritePos);
  KeReleaseSpinLock(&Ring->Lock, old);
}

void PcmRingFree(PcmRing* Ring) {
  if (Ring->Buffer) ExFreePoolWithTag(Ring->Buffer, CORVANE_POOL_TAG);
  Ring->Buffer = nullptr;
  Ring->Size = Ring->Mask = 0;
  WriteLong64Release(&Ring->ReadPos, 0);
  WriteLong64Release(&Ring->WritePos, 0);
}
