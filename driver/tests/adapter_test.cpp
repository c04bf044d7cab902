// Load, add, start, remove and unload of the driver, and the routing of every request
// that reaches its control device.
#include "support/driver_fixture.h"

namespace {

// Tests compare whole lines, so these prefixes must match the driver's output exactly, down to the
// space that pads "ERR" to four characters.
const std::string kInfo = "[Corvane][INFO] ";
const std::string kWarn = "[Corvane][WARN] ";
const std::string kErr = "[Corvane][ERR ] ";

using Texts = std::vector<std::string>;

// Load(false) loads the driver without adding an audio device. The whole list is compared, so one
// extra or missing line fails the test.
TEST_F(DriverTest, LoadCreatesControlDeviceAndLink) {
  Load(false);
  EXPECT_EQ(Lines(), (Texts{kInfo + "control device created: \\Device\\CorvaneCtrl  symlink: \\DosDevices\\Corvane",
                            kInfo + "Corvane driver loaded, build 8, proto 1"}));
  for (const KxDebugLine& line : KxDebugLines()) {
    EXPECT_EQ(line.component, 79u);
    EXPECT_EQ(line.level, 3u);
  }
  // The link is looked up as an object too, since the log line alone would not prove that it
  // exists or where it points.
  EXPECT_EQ(KxLinkTarget(u"\\DosDevices\\Corvane"), u"\\Device\\CorvaneCtrl");
  // Opening and closing need no audio device.
  KxFile* file = Open();
  ASSERT_NE(file, nullptr);
}

TEST_F(DriverTest, NameCollisionRetriesWithSuffixAndLinksTheRealDevice) {
  // Both names are taken before the load: the stale device forces the suffixed retry, and the
  // stale link has to be replaced or opens would still lead to \Device\Elsewhere.
  KxCreateStaleDevice(u"\\Device\\CorvaneCtrl");
  ASSERT_EQ(KxCreateStaleLink(u"\\DosDevices\\Corvane", u"\\Device\\Elsewhere"), STATUS_SUCCESS);
  Load(false);
  // Interrupt time 10 s = 0x5F5E100 units: low 16 bits E100, least significant digit first.
  EXPECT_EQ(Lines(), (Texts{kWarn + "control device name collision; reboot to fully clear, retrying with suffix",
                            kInfo + "control device created: \\Device\\CorvaneCtrl001E  symlink: \\DosDevices\\Corvane",
                            kInfo + "Corvane driver loaded, build 8, proto 1"}));
  EXPECT_EQ(KxLinkTarget(u"\\DosDevices\\Corvane"), u"\\Device\\CorvaneCtrl001E");
  // Programs know only the link name, so an open through it must succeed although the device now
  // carries a suffix.
  EXPECT_NE(Open(), nullptr);
}

// One kernel call made to fail during load. The injected status is also the one DriverEntry must
// return, and line is the single message it may log.
struct LoadFailure {
  const char* point;
  NTSTATUS status;
  int skip;
  std::string line;
};

TEST_F(DriverTest, LoadFailuresAreLoggedAndLeaveNothing) {
  const LoadFailure cases[] = {
      {"PcInitializeAdapterDriver", STATUS_INSUFFICIENT_RESOURCES, 0, kErr + "PcInitializeAdapterDriver failed 0xc000009a"},
      {"IoCreateDevice", STATUS_INSUFFICIENT_RESOURCES, 0, kErr + "IoCreateDevice(control) failed 0xc000009a"},
      {"IoCreateSymbolicLink", STATUS_ACCESS_DENIED, 0,
       kErr + "IoCreateSymbolicLink failed 0xc0000022 — control device unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    // Each case starts from a fresh machine, so neither objects nor injected failures carry over
    // from the case before.
    KxResetMachine();
    KxInjectFailure(c.point, c.status, c.skip);
    NTSTATUS status = 0;
    EXPECT_EQ(KxLoadDriver(DriverEntry, u"Corvane", &status), nullptr);
    EXPECT_EQ(status, c.status);
    // When the link fails, the control device already exists, yet no "created" line is expected:
    // that message has to wait until both names are in place.
    EXPECT_EQ(Lines(), Texts{c.line});
    // In the link case this checks the undo step: the device made a moment earlier must be deleted
    // again before DriverEntry returns its error.
    EXPECT_FALSE(KxObjectExists(u"\\Device\\CorvaneCtrl"));
    EXPECT_FALSE(KxObjectExists(u"\\DosDevices\\Corvane"));
  }
}

TEST_F(DriverTest, ControlDeviceRequestsWithoutAudioDevice) {
  Load(false);
  KxFile* file = Open();
  VersionInfo version{};
  // The control device opens without an audio device, but a known request needs one and gets "not
  // ready" even though its buffer is large enough.
  EXPECT_EQ(Ioctl(file, IOCTL_CORVANE_GET_VERSION, nullptr, 0, &version, 8)->status, STATUS_DEVICE_NOT_READY);
  // An unknown code is refused as invalid rather than as "not ready", so the caller can tell the
  // two apart even while no audio device is present.
  KxIo unknown = Ioctl(file, 0x226014, nullptr, 0, &version, 8);
  EXPECT_EQ(unknown->status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(unknown->information, 0u);
  PDEVICE_OBJECT control = KxFileDevice(file);
  int started = KxPowerIrpsStarted();
  EXPECT_EQ(KxSendDeviceRequest(control, IRP_MJ_POWER)->status, STATUS_SUCCESS);
  // Success alone is not enough for a power request: the driver must also have started the next
  // power IRP, which the counter shows as exactly one more.
  EXPECT_EQ(KxPowerIrpsStarted(), started + 1);
  EXPECT_EQ(KxSendDeviceRequest(control, IRP_MJ_SYSTEM_CONTROL)->status, STATUS_NOT_SUPPORTED);
  for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_SHUTDOWN, IRP_MJ_INTERNAL_DEVICE_CONTROL}) {
    EXPECT_EQ(KxSendFileRequest(file, major)->status, STATUS_INVALID_DEVICE_REQUEST) << int(major);
  }
  // None of the requests above may leak to port class, which does not own the control device.
  EXPECT_EQ(KxPortClassDispatchCount(), 0);
}

TEST_F(DriverTest, AddAndStartDevice) {
  Load(false);
  // Drops the two load messages, so the expected list can begin with the AddDevice entry line.
  KxClearDebugLines();
  PDEVICE_OBJECT pdo = AddAndStart();
  // The size is computed because AdapterCtx may grow. The port part appears as a literal 512 in
  // the expected text, so a change of that constant fails here.
  const std::string ext = std::to_string(PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(AdapterCtx));
  const std::string link = "\\??\\ROOT#MEDIA#KxPdo0001#{7b3f1f2c-a1a2-4567-89ab-cdef01234567}\\control";
  Texts expected{
      kInfo + "CorvaneAddDevice entry, DO=<p> PDO=<p> MaxMP=8 ExtSize=" + ext + " (port=512+ours=" +
          std::to_string(sizeof(AdapterCtx)) + ") StartDev=<p>",
      kInfo + "PcAddAdapterDevice succeeded",
      kInfo + "device interface registered with reference '" + link + "'",
      kInfo + "CorvaneAddDeviceInit complete",
      kInfo + "CorvaneStartDevice entry DO=<p>",
      kInfo + "CreateMiniportWaveRTCorvane ok",
      kInfo + "QueryInterface(IMiniportWaveRT) ok",
      kInfo + "CreateMiniportTopologyCorvane ok",
      kInfo + "QueryInterface(IMiniportTopology) ok",
  };
  // Wave is installed before Topology, and each passes through the same four steps. Both must be
  // registered before ConnectSubdevices can join them.
  for (const char* name : {"Wave", "Topology"}) {
    std::string n = name;
    expected.push_back(kInfo + "InstallSubdevice '" + n + "' begin");
    expected.push_back(kInfo + "PcNewPort '" + n + "' ok");
    expected.push_back(kInfo + "port->Init '" + n + "' ok");
    expected.push_back(kInfo + "PcRegisterSubdevice '" + n + "' ok");
  }
  expected.push_back(kInfo + "ConnectSubdevices wave[1] -> topo[0]");
  expected.push_back(kInfo + "StartDevice complete");
  // Addresses differ from run to run, so the helper shows them as <p>. Everything else, including
  // the order of the steps, is compared exactly.
  EXPECT_EQ(LinesWithoutPointers(), expected);

  // The driver's own device object sits on top of the PDO, and port class keeps its subdevices and
  // connections under that object.
  PDEVICE_OBJECT fdo = pdo->AttachedDevice;
  EXPECT_EQ(KxPortClassSubdeviceNames(fdo), (std::vector<std::u16string>{u"Wave", u"Topology"}));
  auto connections = KxPortClassConnections(fdo);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].from, u"Wave");
  EXPECT_EQ(connections[0].from_pin, 1u);
  EXPECT_EQ(connections[0].to, u"Topology");
  EXPECT_EQ(connections[0].to_pin, 0u);
  EXPECT_EQ(KxDeviceInterfaces(CORVANE_CONTROL_INTERFACE).size(), 1u);
  EXPECT_TRUE(fdo->Flags & DO_DIRECT_IO);

  KxFile* file = Open();
  VersionInfo version{};
  // The reply is two 32-bit values, protocol then build, which makes the 8 bytes checked in
  // information.
  KxIo io = Ioctl(file, IOCTL_CORVANE_GET_VERSION, nullptr, 0, &version, sizeof version);
  EXPECT_EQ(io->status, STATUS_SUCCESS);
  EXPECT_EQ(io->information, 8u);
  EXPECT_EQ(version.protocol, 1u);
  EXPECT_EQ(version.build, 8u);
}

TEST_F(DriverTest, AudioDeviceRequestsGoToPortClass) {
  Load();
  auto interfaces = KxDeviceInterfaces(CORVANE_CONTROL_INTERFACE);
  ASSERT_EQ(interfaces.size(), 1u);
  KxFile* file = nullptr;
  int before = KxPortClassDispatchCount();
  // Port class knows no "control" subdevice of the audio device.
  EXPECT_EQ(KxCreateFile(interfaces[0], GENERIC_READ | GENERIC_WRITE, &file), STATUS_OBJECT_NAME_NOT_FOUND);
  // The failed open still counts as one dispatch, which proves that port class refused it and not
  // the driver's control path.
  EXPECT_EQ(KxPortClassDispatchCount(), before + 1);
  PDEVICE_OBJECT fdo = pdos_[0]->AttachedDevice;
  // The same request on the control device ends in STATUS_NOT_SUPPORTED. The different status
  // here, with the count going up, shows that dispatch depends on the device object.
  EXPECT_EQ(KxSendDeviceRequest(fdo, IRP_MJ_SYSTEM_CONTROL)->status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(KxPortClassDispatchCount(), before + 2);
}

// A case fails either a named kernel call or a pool allocation. An empty point or a skip of ~0u
// turns that kind of failure off.
struct AddFailure {
  const char* point;
  ULONG pool_fail_skip;  // allocation of the driver's tag to fail, or ~0u
  std::vector<std::string> lines;
  NTSTATUS status;
};

TEST_F(DriverTest, AddDeviceFailuresLeaveNoDeviceObject) {
  Load(false);
  // The skip picks the allocation: 0 fails the first, the IoctlCtx itself, while 1 lets that one
  // pass and fails the next, inside IoctlCtxInit. Both end in the same status but log different
  // lines.
  const AddFailure cases[] = {
      {"PcAddAdapterDevice", ~0u, {kErr + "PcAddAdapterDevice failed 0xc000009a"}, STATUS_INSUFFICIENT_RESOURCES},
      {"", 0,
       {kInfo + "PcAddAdapterDevice succeeded", kErr + "IoctlCtx allocation failed",
        kErr + "CorvaneAddDeviceInit failed 0xc000009a"},
       STATUS_INSUFFICIENT_RESOURCES},
      {"", 1,
       {kInfo + "PcAddAdapterDevice succeeded", kErr + "IoctlCtxInit failed 0xc000009a",
        kErr + "CorvaneAddDeviceInit failed 0xc000009a"},
       STATUS_INSUFFICIENT_RESOURCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.back());
    KxClearDebugLines();
    if (*c.point) KxInjectFailure(c.point, STATUS_INSUFFICIENT_RESOURCES);
    if (c.pool_fail_skip != ~0u) KxPoolInjectFailure(kTag, static_cast<int>(c.pool_fail_skip));
    PDEVICE_OBJECT pdo = KxCreatePdo();
    EXPECT_EQ(KxAddDevice(driver_, pdo), c.status);
    Texts lines = LinesWithoutPointers();
    // Its text is covered by AddAndStartDevice, so only the lines that depend on the failure are
    // compared.
    lines.erase(lines.begin());  // the entry line
    EXPECT_EQ(lines, c.lines);
    // In the two pool cases PcAddAdapterDevice has already succeeded, so the driver must detach
    // and delete that audio device object itself.
    EXPECT_EQ(KxDeviceObjectCount(driver_), 1);  // the control device alone
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    KxDeletePdo(pdo);
    // Both kinds of injected failure are cleared, or a leftover one could strike in the next case.
    KxClearFailures();
    KxPoolClearFailures();
  }
  // A context that failed halfway must not stay published as the current one, or later requests
  // would reach a half-built object.
  EXPECT_EQ(CurrentIoctlCtx(), nullptr);
}

TEST_F(DriverTest, InterfaceRegistrationFailureIsOnlyAWarning) {
  Load(false);
  KxInjectFailure("IoRegisterDeviceInterface", STATUS_INSUFFICIENT_RESOURCES);
  KxClearDebugLines();
  AddAndStart();
  Texts lines = Lines();
  // Only the presence of the warning matters here, so the other start-up lines are not compared.
  EXPECT_NE(std::find(lines.begin(), lines.end(), kWarn + "IoRegisterDeviceInterface failed 0xc000009a (non-fatal)"),
            lines.end());
  EXPECT_TRUE(KxDeviceInterfaces(CORVANE_CONTROL_INTERFACE).empty());
  KxFile* file = Open();
  VersionInfo version{};
  // The control device is opened through its symbolic link, so requests work although no device
  // interface was registered.
  EXPECT_EQ(Ioctl(file, IOCTL_CORVANE_GET_VERSION, nullptr, 0, &version, 8)->status, STATUS_SUCCESS);
}

TEST_F(DriverTest, SecondDeviceIsServedAndWaitingRequestsMoveOver) {
  Load();
  KxFile* file = Open();
  IoctlCtxStreamStarted(Ctx());
  ControlEvent start{};
  // Takes the start event out of the queue. Otherwise the second event read would complete at once
  // and never be waiting when the new device arrives.
  ASSERT_TRUE(ReadEvent(file, start)->done());
  std::vector<UCHAR> buffer(8232);
  KxIo read = ReadAudio(file, buffer);
  ControlEvent event{};
  KxIo event_read = ReadEvent(file, event);
  // Saved before the second device is added, because Ctx() returns the newest context from then
  // on.
  IoctlCtx* first = Ctx();
  AddAndStart();
  IoctlCtx* second = Ctx();
  ASSERT_NE(first, second);
  // The newer device's stream is not running and its ring is empty: the moved audio
  // read gets the "stopped" reply; the event read waits in the new context.
  EXPECT_TRUE(read->done());
  EXPECT_EQ(read->information, 0u);
  EXPECT_FALSE(event_read->done());
  ControlEvent volume{CORVANE_EVENT_VOLUME_CHANGED, 0, static_cast<ULONG>(-100), 0, 0, 0};
  // Posted to the second context only, so the completion of a read issued under the first one
  // proves that it moved.
  IoctlCtxPostEvent(second, &volume);
  ASSERT_TRUE(event_read->done());
  EXPECT_EQ(event.type, CORVANE_EVENT_VOLUME_CHANGED);
}

TEST_F(DriverTest, RemovalStopsTheStreamAndUnloadFreesEverything) {
  Load();
  KxFile* file = Open();
  // Audio and events are read through separate handles, and removal has to finish the waiting
  // requests of both.
  KxFile* events = Open();
  IoctlCtxStreamStarted(Ctx());
  ControlEvent start{};
  // With the start event consumed, the next event read has to wait, and the stop event caused by
  // removal is what completes it.
  ASSERT_TRUE(ReadEvent(events, start)->done());
  std::vector<UCHAR> buffer(8232);
  KxIo read = ReadAudio(file, buffer);
  ControlEvent stop{};
  KxIo stop_read = ReadEvent(events, stop);
  EXPECT_FALSE(read->done());
  EXPECT_EQ(KxRemoveDevice(pdos_[0]), STATUS_SUCCESS);
  ASSERT_TRUE(read->done());
  // Removal ends the audio read as a normal stop, success with zero bytes, and not as a
  // cancellation.
  EXPECT_EQ(read->status, STATUS_SUCCESS);
  EXPECT_EQ(read->information, 0u);
  ASSERT_TRUE(stop_read->done());
  EXPECT_EQ(stop.type, CORVANE_EVENT_STREAM_STOP);
  EXPECT_EQ(Ctx(), nullptr);
  // The handle outlives the audio device: requests on it still reach the control device, which now
  // answers "not ready".
  EXPECT_EQ(Push(file, -100, 0), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(KxDeviceObjectCount(driver_), 1);
  // The removed device's context stays allocated until unload (TearDown checks the tag).
  EXPECT_GT(KxPoolUsageForTag(kTag).allocations, 0u);
  Unload();
  EXPECT_EQ(KxPoolUsageForTag(kTag).allocations, 0u);
  EXPECT_TRUE(KxObjectNames().empty() || !KxObjectExists(u"\\Device\\CorvaneCtrl"));
}

TEST_F(DriverTest, UnloadCancelsWaitingRequestsAndRemovesNames) {
  Load();
  KxFile* file = Open();
  ControlEvent event{};
  KxIo waiting = ReadEvent(file, event);
  EXPECT_FALSE(waiting->done());
  // Windows unloads only after every handle is closed; the driver cancels what is left.
  IoctlCtxCancelAll(Ctx());
  // The status is checked with no wait in between, so IoctlCtxCancelAll must complete the request
  // before it returns.
  EXPECT_EQ(waiting->status, STATUS_CANCELLED);
  Unload();
  EXPECT_FALSE(KxObjectExists(u"\\Device\\CorvaneCtrl"));
  EXPECT_FALSE(KxObjectExists(u"\\DosDevices\\Corvane"));
}

}  // namespace
