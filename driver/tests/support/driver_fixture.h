// A loaded driver on a fresh simulated machine, and small helpers to talk to it through
// the emulated I/O manager as the program does.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane.h"
#include "ioctl.h"
#include "kernel/kx.h"
#include "kernel/kx_portcls.h"

constexpr ULONG kTag = CORVANE_POOL_TAG;

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Loads the driver; with `add_device` also adds and starts one audio device.
  void Load(bool add_device = true);
  PDEVICE_OBJECT AddAndStart();
  void Unload();

  KxFile* Open(ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE);
  // Sends an I/O control and returns the request (completed or waiting).
  KxIo Ioctl(KxFile* file, ULONG code, const void* in, ULONG in_len, void* out, ULONG out_len);
  KxIo ReadAudio(KxFile* file, std::vector<UCHAR>& buffer);
  KxIo ReadEvent(KxFile* file, ControlEvent& event);
  NTSTATUS Push(KxFile* file, LONG level, ULONG mute);
  IoctlCtx* Ctx() { return CurrentIoctlCtx(); }
  void PushPcm(ULONG bytes, UCHAR first_value = 0);
  std::vector<std::string> Lines() { return KxDebugTexts(); }
  // Lines with pointers shown as "<p>".
  std::vector<std::string> LinesWithoutPointers();

  PDRIVER_OBJECT driver_ = nullptr;
  std::vector<PDEVICE_OBJECT> pdos_;
  std::vector<KxFile*> files_;
  std::vector<std::string> violations_;
};

// Reads the audio reply in `buffer` (header and data).
AudioPacketHeader HeaderOf(const std::vector<UCHAR>& buffer);
