// The WaveRT miniport: the render side of the endpoint.
#include "ioctl.h"

class WaveRTMiniport final : public IMiniportWaveRT, public CUnknown {
 public:
  explicit WaveRTMiniport(PUNKNOWN outer) : CUnknown(outer) {}
  ~WaveRTMiniport() override {
    if (Port) Port->Release();
  }
  IMP_FORWARD_UNKNOWN
  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
    if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportWaveRT) {
      *object = static_cast<IMiniportWaveRT*>(this);
      AddRef();
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
  NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, ULONG* resultant_length) override {
    if (resultant_length) *resultant_length = 0;
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST, IPortWaveRT* port) override {
    if (!port) return STATUS_INVALID_PARAMETER;
    Port = port;
    Port->AddRef();
    AdapterUnknown = adapter;
    return STATUS_SUCCESS;
  }
  NTSTATUS NewStream(IMiniportWaveRTStream**, PPORTWAVERTSTREAM, ULONG, BOOLEAN, PKSDATAFORMAT) override {
    return STATUS_NOT_SUPPORTED;
  }
  NTSTATUS GetDeviceDescription(DEVICE_DESCRIPTION* description) override {
    if (!description) return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(description, sizeof *description);
    return STATUS_SUCCESS;
  }

  IPortWaveRT* Port = nullptr;
  PUNKNOWN AdapterUnknown = nullptr;
  AdapterCtx* Adapter = nullptr;
};

namespace {
PCFILTER_DESCRIPTOR kFilter = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 0, nullptr, sizeof(PCNODE_DESCRIPTOR), 0,
                               nullptr, 0, nullptr, 0, nullptr};
}

NTSTATUS WaveRTMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
  if (!description) return STATUS_INVALID_PARAMETER;
  *description = &kFilter;
  return STATUS_SUCCESS;
}

NTSTATUS CreateMiniportWaveRTCorvane(PUNKNOWN* Unknown, REFCLSID, PUNKNOWN UnknownOuter, POOL_FLAGS PoolFlags) {
  if (!Unknown) return STATUS_INVALID_PARAMETER;
  *Unknown = nullptr;
  auto* miniport = new (PoolFlags, CORVANE_POOL_TAG) WaveRTMiniport(UnknownOuter);
  if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
  miniport->NonDelegatingAddRef();
  *Unknown = static_cast<IMiniportWaveRT*>(miniport);
  return STATUS_SUCCESS;
}

void WaveRTMiniportSetAdapterCtx(IMiniportWaveRT* Miniport, AdapterCtx* Adapter) {
  static_cast<WaveRTMiniport*>(Miniport)->Adapter = Adapter;
}
