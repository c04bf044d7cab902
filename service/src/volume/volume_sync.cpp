#include "volume/volume_sync.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"

namespace corvane {
namespace {

const log::Target kLog{"corvane::volume_sync"};

// The time since our own change at this level, when that is recent enough to be its echo.
template <class Stamp>
std::optional<Clock::Duration> echo_age(const std::optional<Stamp>& stamp, std::uint32_t level, Clock::Instant now) {
  if (!stamp || stamp->level != level) return std::nullopt;
  const Clock::Duration age = now - stamp->at;
  if (age >= VolumeSync::kEchoWindow) return std::nullopt;
  return age;
}

}  // namespace

VolumeSync::Decision VolumeSync::on_windows_volume(std::uint32_t percent) {
  set_endpoint_level(percent);  // echo or not, it is where the endpoint stands
  return pass_on(percent, "windows", set_in_windows_, set_on_speaker_);
}

VolumeSync::Decision VolumeSync::on_speaker_volume(std::uint32_t percent) {
  return pass_on(percent, "speaker", set_on_speaker_, set_in_windows_);
}

// A report from one side: dropped when it echoes what we set on that side, or when it is
// the level already known; otherwise recorded as set on the other side now.
VolumeSync::Decision VolumeSync::pass_on(std::uint32_t percent, std::string_view side,
                                         const std::optional<Stamp>& set_on_this_side,
                                         std::optional<Stamp>& set_on_other_side) {
  const std::uint32_t level = std::min(percent, 100u);
  const Clock::Instant now = clock_.now();
  std::lock_guard lock(mutex_);
  if (auto age = echo_age(set_on_this_side, level, now)) {
    kLog.debug("ignoring {} echo: level={} (we set it {} ago)", side, level, debug_duration(*age));
    return {false, level};
  }
  if (speaker_level_ == level) return {false, level};
  set_on_other_side = Stamp{level, now};
  speaker_level_ = level;
  return {true, level};
}

void VolumeSync::set_speaker_level(std::uint32_t level) {
  std::lock_guard lock(mutex_);
  speaker_level_ = std::min(level, 100u);
}

std::optional<std::uint32_t> VolumeSync::speaker_level() const {
  std::lock_guard lock(mutex_);
  return speaker_level_;
}

std::optional<std::uint32_t> VolumeSync::endpoint_level() const {
  std::lock_guard lock(mutex_);
  return endpoint_level_;
}

void VolumeSync::set_endpoint_level(std::uint32_t level) {
  std::lock_guard lock(mutex_);
  endpoint_level_ = std::min(level, 100u);
}

}  // namespace corvane
