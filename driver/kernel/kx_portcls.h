// The port-class layer seen from the host and the tests: the subdevices a device
// registered, their miniports and connections, property requests as Windows' audio
// service sends them, and the control-change events a port raises.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kernel/kx.h"
#include "kernel/portcls.h"

// The port registered under `name` on an audio device (no reference added), or null.
IPort* KxPortClassSubdevice(PDEVICE_OBJECT fdo, std::u16string_view name);
std::vector<std::u16string> KxPortClassSubdeviceNames(PDEVICE_OBJECT fdo);
// The miniport a port was initialised with (no reference added), or null.
IMiniport* KxPortMiniport(IPort* port);

struct KxPhysicalConnection {
  std::u16string from;
  ULONG from_pin;
  std::u16string to;
  ULONG to_pin;
};
std::vector<KxPhysicalConnection> KxPortClassConnections(PDEVICE_OBJECT fdo);

// Sends a property request to a filter (node PCFILTER_NODE) or one of its nodes, as port
// class does: finds the automation table's item for set and id, builds the request and
// calls the handler. STATUS_NOT_FOUND when no item takes the verb. `value_size` is in
// and out.
NTSTATUS KxPortClassProperty(IPort* port, ULONG node, const GUID& set, ULONG id, ULONG verb, void* instance,
                             ULONG instance_size, void* value, ULONG* value_size);

// Every IPortEvents::GenerateEventList call.
struct KxPortEvent {
  GUID set;
  ULONG id;
  BOOLEAN pin_event;
  ULONG pin_id;
  BOOLEAN node_event;
  ULONG node_id;
};
void KxSetPortEventObserver(std::function<void(const KxPortEvent&)> observer);
// How many requests port class's own dispatch routine handled (requests forwarded to it).
int KxPortClassDispatchCount();
// A port stream for IMiniportWaveRT::NewStream (one reference; Release it).
IPortWaveRTStream* KxNewPortStream();
