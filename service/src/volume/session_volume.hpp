// What a session kind offers the volume worker: the speaker's volume and mute. A session
// hands out a small shared object (a copy of what the requests need), so that a slow
// speaker is waited for without the session slot locked.
#pragma once

#include <cstdint>

#include "base/error.hpp"

namespace corvane {

class SessionVolume {
 public:
  virtual ~SessionVolume() = default;
  // Percent, 0..100.
  virtual Result<void> set_volume(std::uint32_t level) = 0;
  virtual Result<void> set_mute(bool muted) = 0;
};

}  // namespace corvane
