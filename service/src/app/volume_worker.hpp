// The one worker `corvane-volume` that carries volume and mute in both directions: the
// computer's level and mute to the active session's speaker, and the speaker's reports into
// the driver. Each direction has a latest-value mailbox: posting never waits, and a burst
// of changes while a speaker or the driver is slow costs one request with the newest value,
// so the threads that post (the driver-event consumer, which also carries the stream's
// start and stop, and the HTTP request loop) are never held up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "volume/session_volume.hpp"
#include "volume/volume_sync.hpp"
#include "driver_link/volume_bridge.hpp"

namespace corvane {

class VolumeWorker {
 public:
  // The active session's volume control at the moment of a request; none without a session.
  using ActiveControl = std::function<std::shared_ptr<SessionVolume>()>;

  // Starts the thread; a thread that cannot start is fatal ("spawning volume worker").
  // Each push that reaches the driver is recorded as the endpoint's level in `sync`.
  explicit VolumeWorker(ActiveControl active, std::shared_ptr<VolumePusher> pusher = nullptr,
                        std::shared_ptr<VolumeSync> sync = nullptr);
  // Ends the thread after the request in flight; later posts are kept but not carried.
  // The owner of what `active` reaches calls it before that goes.
  void stop();
  ~VolumeWorker();
  VolumeWorker(const VolumeWorker&) = delete;
  VolumeWorker& operator=(const VolumeWorker&) = delete;

  // The driver connection for pushes; none drops them.
  void set_pusher(std::shared_ptr<VolumePusher> pusher);

  // Who asked for a speaker level: the computer's volume or the window's volume slider.
  // They share the one latest-value slot; only the failure's log line differs.
  enum class LevelOrigin { Computer, Slider };
  // To the active session's speaker. Failures are logged "set_volume failed: {}" (the
  // computer's level; "set speaker volume to {level} failed: {chain}", target
  // corvane::app, the slider's) and "set_mute failed: {}".
  void set_speaker_volume(std::uint32_t level, LevelOrigin origin = LevelOrigin::Computer);
  void set_speaker_mute(bool muted);
  // Into the driver. A failure is logged "failed to push mute to driver: {}" when the push
  // carries a mute report, else "failed to push volume to driver: {}".
  void push_to_driver(std::int32_t level_millibels, bool muted, bool mute_report);

  // Waits until nothing is queued or in flight; false when `timeout` passed first.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  struct DriverPush {
    std::int32_t level_millibels;
    bool muted;
    bool mute_report;
  };
  void run();
  void post(const std::function<void()>& store);

  ActiveControl active_;
  const std::shared_ptr<VolumeSync> sync_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<VolumePusher> pusher_;
  std::optional<std::uint32_t> speaker_volume_;
  LevelOrigin speaker_volume_origin_ = LevelOrigin::Computer;
  std::optional<bool> speaker_mute_;
  std::optional<DriverPush> driver_push_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace corvane
