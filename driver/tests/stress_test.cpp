// Readers, cancels, PCM pushes every simulated 2 ms tick, stream start and stop, volume
// changes and pushes, all at once from several threads. Run under ASan and TSan in CI.
// Every request must complete exactly once (the I/O manager aborts on a second
// completion), each reader must see the audio in order, the lock rule must hold and
// nothing may be left in the driver's pool at unload. Volume pushes also race audio
// devices being added and removed in the host.
#include <atomic>
#include <thread>

#include "host.h"
#include "support/driver_fixture.h"

namespace {

constexpr int kPushes = 40000;        // one per simulated 2 ms tick: 80 s of audio
constexpr int kControlRounds = 20000;  // start/stop, volume set, volume push, events
constexpr int kCancelRounds = 20000;
constexpr ULONG kFramesPerTick = 88;

class StressTest : public DriverTest {};

TEST_F(StressTest, EverythingAtOnce) {
  Load();
  IoctlCtx* ctx = Ctx();
  IPort* topology = KxPortClassSubdevice(pdos_[0]->AttachedDevice, u"Topology");
  KxFile* control = Open();
  std::atomic<bool> done{false};
  std::atomic<int> order_errors{0};
  std::atomic<long> audio_bytes{0};

  auto reader = [&] {
    KxFile* file = nullptr;
    ASSERT_EQ(KxCreateFile(u"\\\\.\\Corvane", GENERIC_READ | GENERIC_WRITE, &file), STATUS_SUCCESS);
    std::vector<UCHAR> buffer(8232);
    ULONG last = 0;
    while (!done.load()) {
      KxIo read = KxDeviceIoControlAsync(file, IOCTL_CORVANE_GET_AUDIO_PACKET, nullptr, 0, buffer.data(), 8232);
      while (!read->wait(50'000'000) && !done.load()) {
      }
      if (!read->done()) {
        KxCancelIo(file, read.get());
        read->wait(10'000'000'000ull);
      }
      if (read->status != STATUS_SUCCESS || read->information == 0) continue;
      AudioPacketHeader header = HeaderOf(buffer);
      if (header.data_bytes + 40 != read->information) ++order_errors;
      for (ULONG i = 0; i < header.data_bytes / 4; ++i) {
        ULONG word;
        std::memcpy(&word, buffer.data() + 40 + 4 * i, 4);
        if (word <= last) ++order_errors;
        last = word;
      }
      audio_bytes += header.data_bytes;
    }
    KxCloseHandle(file);
  };

  auto event_reader = [&] {
    KxFile* file = nullptr;
    ASSERT_EQ(KxCreateFile(u"\\\\.\\Corvane", GENERIC_READ, &file), STATUS_SUCCESS);
    ULONG last = 0;
    while (!done.load()) {
      ControlEvent event{};
      KxIo read = KxDeviceIoControlAsync(file, IOCTL_CORVANE_GET_CONTROL_EVENT, nullptr, 0, &event, sizeof event);
      while (!read->wait(50'000'000) && !done.load()) {
      }
      if (!read->done()) break;  // the close below cancels it
      if (read->status == STATUS_SUCCESS && event.type == CORVANE_EVENT_FORMAT_CHANGE) {
        if (event.value <= last) ++order_errors;
        last = event.value;
      }
    }
    KxCloseHandle(file);
  };

  auto pusher = [&] {
    std::vector<UCHAR> chunk(kFramesPerTick * 4);
    ULONG word = 1;
    for (int i = 0; i < kPushes; ++i) {
      for (ULONG f = 0; f < kFramesPerTick; ++f, ++word) std::memcpy(chunk.data() + 4 * f, &word, 4);
      KIRQL old = KeRaiseIrqlToDpcLevel();  // as the timer DPC does
      IoctlCtxPushPcm(ctx, chunk.data(), static_cast<ULONG>(chunk.size()));
      KeLowerIrql(old);
    }
  };

  auto controller = [&] {
    ULONG sequence = 0;
    for (int i = 0; i < kControlRounds; ++i) {
      switch (i % 4) {
        case 0:
          IoctlCtxStreamStarted(ctx);
          break;
        case 1: {
          LONG channel = -1;
          LONG level = -(i % 9600);
          ULONG size = sizeof level;
          KxPortClassProperty(topology, 0, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET,
                              &channel, sizeof channel, &level, &size);
          break;
        }
        case 2: {
          PushVolumeRequest request{-(i % 9600), static_cast<ULONG>(i & 1)};
          KxIo push = KxDeviceIoControlAsync(control, IOCTL_CORVANE_PUSH_VOLUME, &request, sizeof request, nullptr, 0);
          if (push->status != STATUS_SUCCESS) ++order_errors;
          ControlEvent event{CORVANE_EVENT_FORMAT_CHANGE, 0, ++sequence, 16, 2, 0};
          IoctlCtxPostEvent(ctx, &event);
          break;
        }
        case 3:
          if (i % 16 == 3) IoctlCtxStreamStopped(ctx);
          break;
      }
    }
  };

  auto canceller = [&] {
    KxFile* file = nullptr;
    ASSERT_EQ(KxCreateFile(u"\\\\.\\Corvane", GENERIC_READ | GENERIC_WRITE, &file), STATUS_SUCCESS);
    std::vector<UCHAR> buffer(8232);
    ControlEvent event{};
    for (int i = 0; i < kCancelRounds; ++i) {
      KxIo io = (i & 1) ? KxDeviceIoControlAsync(file, IOCTL_CORVANE_GET_AUDIO_PACKET, nullptr, 0, buffer.data(), 8232)
                        : KxDeviceIoControlAsync(file, IOCTL_CORVANE_GET_CONTROL_EVENT, nullptr, 0, &event, sizeof event);
      KxCancelIo(file, io.get());
      if (!io->wait(10'000'000'000ull)) ++order_errors;
    }
    KxCloseHandle(file);
  };

  std::vector<std::thread> threads;
  threads.emplace_back(reader);
  threads.emplace_back(reader);
  threads.emplace_back(event_reader);
  threads.emplace_back(canceller);
  std::thread push_thread(pusher);
  std::thread control_thread(controller);
  push_thread.join();
  control_thread.join();
  threads[3].join();
  done = true;
  IoctlCtxStreamStopped(ctx);  // releases readers still waiting for audio
  for (int i = 0; i < 3; ++i) threads[i].join();

  EXPECT_EQ(order_errors.load(), 0);
  EXPECT_GT(audio_bytes.load(), 0);
  EXPECT_EQ(KxOutstandingRequestCount(), 0);
}

// The program pushes volumes whenever it likes; the host adds and removes audio devices
// meanwhile. A push must never meet a topology miniport that is still being initialised,
// nor the host's list of devices while it changes.
TEST_F(StressTest, PushesWhileDevicesComeAndGo) {
  // A load of the driver takes a bounded number of audio devices (their contexts stay
  // until unload), so the host is loaded afresh every few rounds.
  constexpr int kLoads = 10;
  constexpr int kRoundsPerLoad = CORVANE_MAX_DEVICES - 1;
  std::atomic<int> observed{0};
  for (int load = 0; load < kLoads; ++load) {
    corvane::host::HostOptions options;
    options.simulated_clock = true;
    corvane::host::DriverHost host(options);
    ASSERT_TRUE(host.start());
    host.on_endpoint_changed([&] { ++observed; });
    KxFile* control = nullptr;
    ASSERT_EQ(KxCreateFile(u"\\\\.\\Corvane", GENERIC_READ | GENERIC_WRITE, &control), STATUS_SUCCESS);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread pusher([&] {
      for (int i = 0; !done.load(); ++i) {
        PushVolumeRequest request{-(i % 9600), static_cast<ULONG>(i & 1)};
        KxIo push = KxDeviceIoControlAsync(control, IOCTL_CORVANE_PUSH_VOLUME, &request, sizeof request, nullptr, 0);
        // A push between a removal and the next addition finds no device: refused, not lost.
        if (!push->wait(10'000'000'000ull) ||
            (push->status != STATUS_SUCCESS && push->status != STATUS_DEVICE_NOT_READY)) {
          ++failures;
        }
      }
    });
    for (int round = 0; round < kRoundsPerLoad; ++round) {
      if (auto added = host.add_device(); !added) ADD_FAILURE() << added.error().message();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (auto removed = host.remove_device(); !removed) ADD_FAILURE() << removed.error().message();
    }
    done = true;
    pusher.join();
    KxCloseHandle(control);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(host.shutdown(), std::vector<std::string>{});
  }
  EXPECT_GT(observed.load(), 0);
}

}  // namespace
