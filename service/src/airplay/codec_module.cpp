/*
 * Loads the codec module and wraps its C function table in an owning encoder. CodecEncoder::open
 * gets the table from codec_module, which loads it once, and then calls through it for the life of
 * the encoder. Failures in the module's C error struct become Error values on the way out.
 */
#include "airplay/codec_module.hpp"

#include <utility>

#include "base/paths.hpp"
#include "platform/shared_library.hpp"

namespace corvane::airplay {
namespace {

Error codec_error(const corvane_codec_error& error) {
  Error e(error.cause);
  if (error.context[0] != '\0') return std::move(e).context(error.context);
  return e;
}

}  // namespace

Result<const corvane_codecs_v1*> load_codec_module(const std::filesystem::path& path) {
  // Each failure below carries this context, so the reader of the message sees which step was
  // under way.
  constexpr const char* kLoading = "loading the codec module";
  auto library = SharedLibrary::open(path.string());
  if (!library) return std::unexpected(std::move(library.error()).context(kLoading));
  auto entry = library->function<corvane_codecs_entry_fn>(CORVANE_CODECS_ENTRY);
  if (!entry) {
    std::move(*library).unload();
    return std::unexpected(std::move(entry.error()).context(kLoading));
  }
  const auto* table = static_cast<const corvane_codecs_v1*>((*entry)(CORVANE_CODECS_VERSION));
  // The version is asked for in the call and checked again in the table, as the other fields can
  // be relied on only when the layouts agree.
  if (table == nullptr || table->version != CORVANE_CODECS_VERSION) {
    // The table lies in the library, so nothing may read it after this; the message uses the
    // program's own version number and the path.
    std::move(*library).unload();
    return std::unexpected(
        Error(fmt::format("{}: no interface version {} in it", path.string(), CORVANE_CODECS_VERSION))
            .context(kLoading));
  }
  return table;
}

Result<const corvane_codecs_v1*> codec_module() {
  // A failure is kept as well: a module put in place later is not tried until the program
  // restarts.
  static const Result<const corvane_codecs_v1*> loaded = []() -> Result<const corvane_codecs_v1*> {
    auto dir = program_dir();
    if (!dir) return std::unexpected(std::move(dir.error()).context("loading the codec module"));
    return load_codec_module(*dir / CORVANE_CODECS_FILE);
  }();
  return loaded;
}

Result<CodecEncoder> CodecEncoder::open(corvane_codec_kind kind) {
  auto module = codec_module();
  if (!module) return std::unexpected(std::move(module.error()));
  // Zeroed so that codec_error reads defined fields even where the module fills in none.
  corvane_codec_error error{};
  corvane_codec* codec = (*module)->open(kind, &error);
  if (codec == nullptr) return std::unexpected(codec_error(error));
  return CodecEncoder(*module, codec);
}

// The source is left with null pointers, so its destructor closes nothing; it must not send or
// receive afterwards.
CodecEncoder::CodecEncoder(CodecEncoder&& other) noexcept
    : module_(std::exchange(other.module_, nullptr)), codec_(std::exchange(other.codec_, nullptr)) {}

CodecEncoder& CodecEncoder::operator=(CodecEncoder&& other) noexcept {
  if (this != &other) {
    // The old encoder must be closed through its own module_ before that pointer is replaced.
    if (codec_ != nullptr) module_->close(codec_);
    module_ = std::exchange(other.module_, nullptr);
    codec_ = std::exchange(other.codec_, nullptr);
  }
  return *this;
}

CodecEncoder::~CodecEncoder() {
  if (codec_ != nullptr) module_->close(codec_);
}

Result<void> CodecEncoder::send(std::span<const std::int16_t> samples) {
  corvane_codec_error error{};
  // The span counts single samples and the module counts stereo frames: 2048 samples are 1024
  // frames. CORVANE_CODEC_AGAIN is an error here, unlike in receive.
  if (module_->send(codec_, samples.data(), samples.size() / 2, &error) != CORVANE_CODEC_OK) {
    return std::unexpected(codec_error(error));
  }
  return {};
}

Result<std::optional<std::span<const std::uint8_t>>> CodecEncoder::receive() {
  corvane_codec_error error{};
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  switch (module_->receive(codec_, &data, &size, &error)) {
    case CORVANE_CODEC_OK:
      // The span refers to the module's memory without a copy, so a caller that keeps the frame
      // must copy it.
      return std::span<const std::uint8_t>(data, size);
    case CORVANE_CODEC_AGAIN:
      return std::nullopt;
    default:
      return std::unexpected(codec_error(error));
  }
}

}  // namespace corvane::airplay
