// The codec module, corvane-codecs.so: libavcodec's AAC-LC and ALAC encoders, which bring
// some hundred libraries with them, in a file of their own beside the program. It is
// loaded the first time an encoder is wanted and then kept for the run; without it (or
// without libavcodec) every encoder is unavailable and the callers fall back as they do
// for any encoder failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "corvane_codecs.h"

namespace corvane::airplay {

// The interface table of the module file at `path`, or why it cannot be used: dlerror's
// text (the file or a library it needs is missing or broken, or the entry is not there),
// or a module without this program's interface version. A module that loads stays loaded.
Result<const corvane_codecs_v1*> load_codec_module(const std::filesystem::path& path);

// The module beside the program, loaded on the first call; the answer holds for the run.
Result<const corvane_codecs_v1*> codec_module();

// One encoder of the module, closed when dropped.
class CodecEncoder {
 public:
  // From the module beside the program.
  static Result<CodecEncoder> open(corvane_codec_kind kind);

  CodecEncoder(CodecEncoder&& other) noexcept;
  CodecEncoder& operator=(CodecEncoder&& other) noexcept;
  CodecEncoder(const CodecEncoder&) = delete;
  CodecEncoder& operator=(const CodecEncoder&) = delete;
  ~CodecEncoder();

  // One input of interleaved stereo samples, the kind's frame count.
  Result<void> send(std::span<const std::int16_t> samples);
  // The next encoded frame, none when nothing is ready; valid until the next call.
  Result<std::optional<std::span<const std::uint8_t>>> receive();

 private:
  CodecEncoder(const corvane_codecs_v1* module, corvane_codec* codec) : module_(module), codec_(codec) {}
  const corvane_codecs_v1* module_ = nullptr;
  corvane_codec* codec_ = nullptr;
};

}  // namespace corvane::airplay
