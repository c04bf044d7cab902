// The driver's endpoint named after the speaker the program streams to, so that the
// desktop's sound settings and volume controls show where the sound goes: "Corvane →
// Kitchen" while a session with Kitchen is installed, plain "Corvane" once the speaker is
// forgotten. On Linux the endpoint is the audio server's sink of the driver host (`Corvane`)
// and its name is the sink's description. Renaming is cosmetic: a failure is one warning.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"

namespace corvane {

// The longest speaker name that goes into the endpoint's name, in bytes.
inline constexpr std::size_t kMaxEndpointSpeakerBytes = 128;

// "Corvane → {name}" for a speaker's display name, "Corvane" without one. The name comes
// from the network: control characters (C0, DEL, C1) are dropped, invalid UTF-8 becomes
// U+FFFD, and it is cut to 128 bytes on a character boundary.
std::string endpoint_name_for(std::optional<std::string_view> speaker);

// One rename: finds the endpoint (the sink named "Corvane", else the first sink whose
// name, description or product name holds "Corvane"), sets its name and reads it back,
// logging which of the three came of it (renamed, did not stick, could not be read back).
// The error of a step that failed.
Result<void> rename_endpoint_blocking(const std::string& new_name);

// The one worker `corvane-rename-endpoint`, started with the first rename. It keeps only
// the latest name asked for, so a burst of selections costs one rename more at most and
// the endpoint always ends with the name of the last one. A failure is logged "could not
// rename the audio sink (cosmetic): {chain}".
class EndpointRenamer {
 public:
  using Rename = std::function<Result<void>(const std::string& new_name)>;
  explicit EndpointRenamer(Rename rename = rename_endpoint_blocking);
  // Ends the worker after the rename in flight (bounded by its own time-outs); a name still
  // waiting is dropped.
  ~EndpointRenamer();
  EndpointRenamer(const EndpointRenamer&) = delete;
  EndpointRenamer& operator=(const EndpointRenamer&) = delete;

  // Asks for the endpoint name of this speaker (none: the plain name). Never waits.
  void rename(std::optional<std::string_view> speaker);
  // Waits until no rename waits or runs; false when `timeout` passed first.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  void run();

  Rename rename_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> wanted_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace corvane
