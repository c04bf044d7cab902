// The control protocol's per-device context: the request queues, the PCM ring the render
// stream feeds and the event ring the topology miniport feeds.
#pragma once

#include "corvane.h"

// A byte ring of a power-of-two size. The positions are running byte counts; the offset
// into the buffer is position AND mask. Invariant: 0 <= write - read <= size.
struct PcmRing {
  UCHAR* Buffer;
  ULONG Size;
  ULONG Mask;
  LONG64 ReadPos;   // written under Lock, read without it (atomically)
  LONG64 WritePos;  // written under Lock, read without it (atomically)
  KSPIN_LOCK Lock;
};

constexpr ULONG CORVANE_PCM_RING_BYTES = 32768;
constexpr ULONG CORVANE_EVENT_SLOTS = 16;  // one always stays free: 15 events at most

// Empty when Read = Write. Guarded by the context's event lock.
struct EventRing {
  ControlEvent Slots[CORVANE_EVENT_SLOTS];
  ULONG Read;
  ULONG Write;
};

struct IoctlCtx {
  PDEVICE_OBJECT Fdo;  // read and cleared atomically; null once the device is gone
  LIST_ENTRY ReadQueue;
  KSPIN_LOCK ReadLock;
  // One lock covers the event queue and the event ring, so that an event is either
  // handed to a waiting reader or stored, never both, and readers see posting order.
  LIST_ENTRY EventQueue;
  KSPIN_LOCK EventLock;
  PcmRing Pcm;
  EventRing Events;
  ULONG64 FramesSinceStart;  // atomic
  LONG FirstPacket;          // interlocked only
  LONG StreamRunning;        // interlocked only
  // The device's topology miniport for pushed volume: the pointer is read and cleared
  // under this lock, and used only with a reference taken under it.
  KSPIN_LOCK TopologyLinkLock;
  TopologyMiniport* Topology;
};

NTSTATUS IoctlCtxInit(IoctlCtx* Ctx, PDEVICE_OBJECT Fdo);
NTSTATUS IoctlCtxDispatch(IoctlCtx* Ctx, PIRP Irp);
void IoctlCtxCancelAll(IoctlCtx* Ctx);
void IoctlCtxFree(IoctlCtx* Ctx);
void IoctlCtxPushPcm(IoctlCtx* Ctx, const UCHAR* Data, ULONG Bytes);
void IoctlCtxStreamStarted(IoctlCtx* Ctx);
void IoctlCtxStreamStopped(IoctlCtx* Ctx);
void IoctlCtxPostEvent(IoctlCtx* Ctx, const ControlEvent* Event);

// Completes, as cancelled, the waiting requests that came through one handle (cleanup).
void IoctlCtxCancelFile(IoctlCtx* Ctx, PFILE_OBJECT FileObject);
// Moves every waiting request of `From` over to `To` (a newer device now serves them).
void IoctlCtxMoveRequests(IoctlCtx* From, IoctlCtx* To);
// The device went away with no other to serve its readers: waiting audio reads complete
// empty (stream stopped), waiting event reads as cancelled.
void IoctlCtxRetireRequests(IoctlCtx* Ctx);
// The device was removed: a running stream counts as stopped and the context lets go of
// the device and its topology miniport.
void IoctlCtxDeviceRemoved(IoctlCtx* Ctx);
void IoctlCtxSetTopology(IoctlCtx* Ctx, TopologyMiniport* Miniport);
// Clears the link if it still names `Miniport` (the miniport is going away).
void IoctlCtxClearTopology(IoctlCtx* Ctx, TopologyMiniport* Miniport);

NTSTATUS PcmRingInit(PcmRing* Ring, ULONG Size);
ULONG PcmRingFill(PcmRing* Ring);
ULONG PcmRingWrite(PcmRing* Ring, const UCHAR* Data, ULONG Bytes);
ULONG PcmRingRead(PcmRing* Ring, UCHAR* Destination, ULONG Bytes);
void PcmRingReset(PcmRing* Ring);
void PcmRingFree(PcmRing* Ring);
