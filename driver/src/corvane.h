// The driver `Corvane`: what its parts share. The adapter and control device are in
// adapter.cpp, the control protocol's context in ioctl.cpp, the render stream in
// wavert.cpp and the topology miniport in topology.cpp.
#pragma once

#include "corvane/control_protocol.h"
#include "kernel/kx.h"  // spin-lock names for the lock-order checker
#include "kernel/portcls.h"
#include "kernel/wdm.h"

// "Cvne" as the 32-bit tag value 0x656E7643, on every allocation of the driver.
constexpr ULONG CORVANE_POOL_TAG = 0x656E7643;

// Every line goes to the kernel debugger with one component and level, whatever its
// severity; the prefix tells the severity.
#define CV_LOG(prefix, format, ...) \
  DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_INFO_LEVEL, "[Corvane][" prefix "] " format "\n" __VA_OPT__(, ) __VA_ARGS__)
#define CV_INFO(format, ...) CV_LOG("INFO", format __VA_OPT__(, ) __VA_ARGS__)
#define CV_WARN(format, ...) CV_LOG("WARN", format __VA_OPT__(, ) __VA_ARGS__)
#define CV_ERR(format, ...) CV_LOG("ERR ", format __VA_OPT__(, ) __VA_ARGS__)

// Names of the driver's spin locks, for the lock rule: each is taken alone, except that
// the topology lock is held while a control event is posted (and its reader completed).
#define CV_LOCK_READ_QUEUE "read-queue"
#define CV_LOCK_EVENT "event"
#define CV_LOCK_PCM "pcm-ring"
#define CV_LOCK_TOPOLOGY_LINK "topology-link"
#define CV_LOCK_TOPOLOGY "topology"
#define CV_LOCK_STREAM_STATE "stream-state"
#define CV_LOCK_NOTIFICATION "notification"

// {7B3F1F2C-A1A2-4567-89AB-CDEF01234567}, reference string "control".
constexpr GUID CORVANE_CONTROL_INTERFACE{0x7B3F1F2C, 0xA1A2, 0x4567, {0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67}};
constexpr ULONG CORVANE_MAX_MINIPORTS = 8;
// Audio devices whose contexts the driver keeps until unload.
constexpr ULONG CORVANE_MAX_DEVICES = 8;

struct IoctlCtx;
class TopologyMiniport;

// The driver's part of an audio device's extension, after port class's own part.
struct AdapterCtx {
  PDEVICE_OBJECT Fdo;
  PDEVICE_OBJECT Pdo;
  UNICODE_STRING InterfaceLink;
  BOOLEAN InterfaceRegistered;
  IoctlCtx* Ioctl;            // owned; freed at unload
  TopologyMiniport* Topology;  // no reference; cleared by the miniport when it goes
};

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS CorvaneAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS CorvaneStartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);
void CorvaneUnload(PDRIVER_OBJECT DriverObject);
// The published context, or null.
IoctlCtx* CurrentIoctlCtx();
// The driver's part of an audio device's extension (null for other devices).
AdapterCtx* AdapterCtxOf(PDEVICE_OBJECT DeviceObject);

// The miniports (wavert.cpp, topology.cpp).
NTSTATUS CreateMiniportWaveRTCorvane(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_FLAGS PoolFlags);
NTSTATUS CreateMiniportTopologyCorvane(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_FLAGS PoolFlags);
void WaveRTMiniportSetAdapterCtx(IMiniportWaveRT* Miniport, AdapterCtx* Adapter);
TopologyMiniport* TopologyMiniportSetAdapterCtx(IMiniportTopology* Miniport, AdapterCtx* Adapter);
// A reference on a topology miniport that may be going away: false once it is.
// The device is going away: the miniport forgets its AdapterCtx (which goes with it).
void TopologyDetach(TopologyMiniport* Miniport);
bool TopologyTryReference(TopologyMiniport* Miniport);
void TopologyRelease(TopologyMiniport* Miniport);
// Sets both channel levels (millibels, already clamped) and the mute flag, and tells Windows.
void TopologyPushVolume(TopologyMiniport* Miniport, LONG Level, BOOLEAN Muted);
