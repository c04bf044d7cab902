/*
 * Builds a fresh simulated machine for each test, loads the driver into it and afterwards checks
 * what the driver left behind. Loading and opening record the driver, its devices and the open
 * files in members, and unloading works back through those lists, so a test need not undo its own
 * setup. The request helpers all go through one asynchronous call and return a request that may
 * still be waiting. The PCM helper skips the I/O manager and calls the driver's context directly.
 */
#include "support/driver_fixture.h"

#include <regex>

void DriverTest::SetUp() {
  KxResetMachine();
  KxUseSimulatedClock();
  KxSetViolationHandler([this](const std::string& text) { violations_.push_back(text); });
}

void DriverTest::TearDown() {
  for (KxFile* f : files_) KxCloseHandle(f);
  files_.clear();
  if (driver_) Unload();
  // The message is built when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(violations_.empty()) << violations_.front();
  EXPECT_EQ(KxPoolUsageForTag(kTag).allocations, 0u) << KxPoolReport(kTag);
  EXPECT_EQ(KxOutstandingRequestCount(), 0);
  // The handler captures this fixture, so it must be gone before the fixture is destroyed.
  KxSetViolationHandler({});
}

void DriverTest::Load(bool add_device) {
  NTSTATUS status = 0;
  driver_ = KxLoadDriver(DriverEntry, u"Corvane", &status);
  ASSERT_NE(driver_, nullptr) << std::hex << status;
  if (add_device) AddAndStart();
}

PDEVICE_OBJECT DriverTest::AddAndStart() {
  PDEVICE_OBJECT pdo = KxCreatePdo();
  pdos_.push_back(pdo);
  EXPECT_EQ(KxAddDevice(driver_, pdo), STATUS_SUCCESS);
  EXPECT_EQ(KxStartDevice(pdo), STATUS_SUCCESS);
  return pdo;
}

// The order matters: files close first, then devices go, then the driver, and the device objects
// are deleted last.
void DriverTest::Unload() {
  for (KxFile* f : files_) KxCloseHandle(f);
  files_.clear();
  for (PDEVICE_OBJECT pdo : pdos_) {
    if (pdo->AttachedDevice) KxRemoveDevice(pdo);
  }
  KxUnloadDriver(driver_);
  driver_ = nullptr;
  for (PDEVICE_OBJECT pdo : pdos_) KxDeletePdo(pdo);
  pdos_.clear();
}

KxFile* DriverTest::Open(ACCESS_MASK access) {
  KxFile* file = nullptr;
  EXPECT_EQ(KxCreateFile(u"\\\\.\\Corvane", access, &file), STATUS_SUCCESS);
  if (file) files_.push_back(file);
  return file;
}

KxIo DriverTest::Ioctl(KxFile* file, ULONG code, const void* in, ULONG in_len, void* out, ULONG out_len) {
  return KxDeviceIoControlAsync(file, code, in, in_len, out, out_len);
}

KxIo DriverTest::ReadAudio(KxFile* file, std::vector<UCHAR>& buffer) {
  return Ioctl(file, IOCTL_CORVANE_GET_AUDIO_PACKET, nullptr, 0, buffer.data(), static_cast<ULONG>(buffer.size()));
}

KxIo DriverTest::ReadEvent(KxFile* file, ControlEvent& event) {
  return Ioctl(file, IOCTL_CORVANE_GET_CONTROL_EVENT, nullptr, 0, &event, sizeof event);
}

NTSTATUS DriverTest::Push(KxFile* file, LONG level, ULONG mute) {
  PushVolumeRequest request{level, mute};
  KxIo io = Ioctl(file, IOCTL_CORVANE_PUSH_VOLUME, &request, sizeof request, nullptr, 0);
  // The request must be complete here, because its input lives on this stack frame.
  EXPECT_TRUE(io->done());
  return io->status;
}

void DriverTest::PushPcm(ULONG bytes, UCHAR first_value) {
  std::vector<UCHAR> data(bytes);
  // Values wrap at 256: a first value of 254 gives 254, 255, 0, 1.
  for (ULONG i = 0; i < bytes; ++i) data[i] = static_cast<UCHAR>(first_value + i);
  IoctlCtxPushPcm(Ctx(), data.data(), bytes);
}

std::vector<std::string> DriverTest::LinesWithoutPointers() {
  std::vector<std::string> out;
  std::regex pointer("[0-9A-F]{16}");
  for (auto& line : Lines()) out.push_back(std::regex_replace(line, pointer, "<p>"));
  return out;
}

AudioPacketHeader HeaderOf(const std::vector<UCHAR>& buffer) {
  AudioPacketHeader header;
  std::memcpy(&header, buffer.data(), sizeof header);
  return header;
}
