/*
 * Posters overwrite one-value slots under a mutex and wake a single thread, which empties the
 * slots together, unlocks, and then makes the speaker and driver requests. A value posted during a
 * request waits in its slot for the next turn. One condition variable serves both the worker and
 * wait_idle, so wake-ups use notify_all.
 */
#include "app/volume_worker.hpp"

#include "base/panic.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

namespace corvane {
namespace {
const log::Target kLog{"corvane"};
const log::Target kAppLog{"corvane::app"};
}  // namespace

VolumeWorker::VolumeWorker(ActiveControl active, std::shared_ptr<VolumePusher> pusher, std::shared_ptr<VolumeSync> sync)
    : active_(std::move(active)), sync_(std::move(sync)), pusher_(std::move(pusher)) {
  auto thread = spawn_thread("corvane-volume", [this] { run(); });
  if (!thread) panic("spawning volume worker");
  thread_ = std::move(*thread);
}

// May be called more than once, as happens when the destructor follows an earlier stop: the join
// is skipped once the thread has been joined.
void VolumeWorker::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

VolumeWorker::~VolumeWorker() { stop(); }

void VolumeWorker::set_pusher(std::shared_ptr<VolumePusher> pusher) {
  std::lock_guard lock(mutex_);
  pusher_ = std::move(pusher);
}

// `store` runs with the mutex held, so it must not post or lock it again.
void VolumeWorker::post(const std::function<void()>& store) {
  {
    std::lock_guard lock(mutex_);
    store();
  }
  changed_.notify_all();
}

void VolumeWorker::set_speaker_volume(std::uint32_t level, LevelOrigin origin) {
  post([&] {
    speaker_volume_ = level;
    // Stored with the level so that the two match: 20 from Computer, then 35 from Slider before
    // the worker wakes, gives one request for 35, logged as the slider's if it fails.
    speaker_volume_origin_ = origin;
  });
}

void VolumeWorker::set_speaker_mute(bool muted) {
  post([&] { speaker_mute_ = muted; });
}

void VolumeWorker::push_to_driver(std::int32_t level_millibels, bool muted, bool mute_report) {
  post([&] { driver_push_ = DriverPush{level_millibels, muted, mute_report}; });
}

bool VolumeWorker::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return !busy_ && !speaker_volume_ && !speaker_mute_ && !driver_push_; });
}

void VolumeWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || speaker_volume_ || speaker_mute_ || driver_push_; });
    // Stop wins over values still in the slots; a wait_idle after that times out on them.
    if (stop_) return;
    const auto volume = std::exchange(speaker_volume_, std::nullopt);
    const LevelOrigin origin = speaker_volume_origin_;
    const auto mute = std::exchange(speaker_mute_, std::nullopt);
    const auto push = std::exchange(driver_push_, std::nullopt);
    // The copy keeps this pusher alive if set_pusher replaces it during the push.
    const std::shared_ptr<VolumePusher> pusher = pusher_;
    // Set before unlocking, since the slots are empty now and wait_idle would otherwise report
    // idle with requests still to make.
    busy_ = true;
    lock.unlock();

    if (volume || mute) {
      // The session slot is locked only to take the control, never across the request.
      if (const std::shared_ptr<SessionVolume> control = active_ ? active_() : nullptr) {
        if (volume) {
          if (auto done = control->set_volume(*volume); !done) {
            if (origin == LevelOrigin::Slider) {
              kAppLog.warn("set speaker volume to {} failed: {:#}", *volume, done.error());
            } else {
              kLog.warn("set_volume failed: {}", done.error());
            }
          }
        }
        if (mute) {
          if (auto done = control->set_mute(*mute); !done) kLog.warn("set_mute failed: {}", done.error());
        }
      }
    }
    if (push && pusher) {
      if (auto pushed = pusher->push_volume(push->level_millibels, push->muted); !pushed) {
        if (push->mute_report) {
          kLog.warn("failed to push mute to driver: {}", pushed.error());
        } else {
          kLog.warn("failed to push volume to driver: {}", pushed.error());
        }
      } else if (sync_) {
        sync_->set_endpoint_level(millibels_to_percent(push->level_millibels));
      }
    }

    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace corvane
