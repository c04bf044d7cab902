// The volume worker: posting never waits for a slow speaker or a driver that does not
// answer, a burst of changes ends in the newest value, and failures are logged.
#include "app/volume_worker.hpp"

#include <gtest/gtest.h>

#include "support/fake_pusher.hpp"
#include "support/log_capture.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A speaker that takes 200 ms for each request.
class SlowSpeaker final : public SessionVolume {
 public:
  Result<void> set_volume(std::uint32_t level) override {
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mutex);
    volumes.push_back(level);
    return {};
  }
  Result<void> set_mute(bool) override { return fail("speaker gone"); }
  std::mutex mutex;
  std::vector<std::uint32_t> volumes;
};

// A driver whose push never completes until the test lets it go.
class StuckPusher final : public VolumePusher {
 public:
  Result<void> push_volume(std::int32_t, bool) override {
    std::unique_lock lock(mutex);
    ++calls;
    released.wait(lock, [&] { return go; });
    return {};
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      go = true;
    }
    released.notify_all();
  }
  std::mutex mutex;
  std::condition_variable released;
  bool go = false;
  int calls = 0;
};

TEST(VolumeWorker, ABurstAgainstASlowSpeakerEndsInTheNewestLevelWithoutWaiting) {
  auto speaker = std::make_shared<SlowSpeaker>();
  VolumeWorker worker([speaker] { return speaker; });
  const auto started = std::chrono::steady_clock::now();
  for (std::uint32_t level = 0; level < 300; ++level) worker.set_speaker_volume(level % 101);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms) << "posting waited for the speaker";
  ASSERT_TRUE(worker.wait_idle(5s));
  std::lock_guard lock(speaker->mutex);
  ASSERT_FALSE(speaker->volumes.empty());
  EXPECT_LE(speaker->volumes.size(), 3u);
  EXPECT_EQ(speaker->volumes.back(), 299u % 101);
}

TEST(VolumeWorker, ADriverThatNeverAnswersHoldsUpNoPoster) {
  test::LogCapture log;
  auto pusher = std::make_shared<StuckPusher>();
  auto speaker = std::make_shared<SlowSpeaker>();
  {
    VolumeWorker worker([speaker] { return speaker; }, pusher);
    worker.push_to_driver(-4800, false, false);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i) worker.push_to_driver(-96 * (i % 100), false, false);
    worker.set_speaker_mute(true);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_FALSE(worker.wait_idle(300ms));
    pusher->release();
    ASSERT_TRUE(worker.wait_idle(5s));
  }
  EXPECT_LE(pusher->calls, 2);
  EXPECT_EQ(log.count("WARN  corvane] set_mute failed: speaker gone"), 1) << log.text();
}

TEST(VolumeWorker, FailedPushesNameWhatTheyCarried) {
  test::LogCapture log;
  auto pusher = std::make_shared<testing::FakePusher>();
  pusher->failing = true;
  VolumeWorker worker(nullptr, pusher);
  worker.push_to_driver(-4800, false, false);
  ASSERT_TRUE(worker.wait_idle(5s));
  worker.push_to_driver(-4800, true, true);
  ASSERT_TRUE(worker.wait_idle(5s));
  EXPECT_EQ(log.count("WARN  corvane] failed to push volume to driver: driver gone"), 1) << log.text();
  EXPECT_EQ(log.count("WARN  corvane] failed to push mute to driver: driver gone"), 1);
  // Without a session nothing is asked of a speaker.
  worker.set_speaker_volume(10);
  EXPECT_TRUE(worker.wait_idle(5s));
}

}  // namespace
}  // namespace corvane
