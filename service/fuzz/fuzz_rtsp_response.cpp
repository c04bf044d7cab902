// Bytes as an AirPlay 1 receiver sends them on the RTSP control connection: every response
// they hold, read one after another as one exchange reads them, each within its limits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <boost/asio/error.hpp>

#include "airplay/rtsp_wire.hpp"

namespace {

// The input in segments of at most 700 bytes (a size that no limit is a multiple of), then
// the end of the stream.
class InputSource : public corvane::http::ByteSource {
 public:
  explicit InputSource(std::string_view bytes) : bytes_(bytes) {}
  std::size_t read_some(std::span<char> buffer, boost::system::error_code& ec) override {
    if (bytes_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    const std::size_t n = std::min({buffer.size(), bytes_.size(), std::size_t{700}});
    std::memcpy(buffer.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputSource source(std::string_view(reinterpret_cast<const char*>(data), size));
  corvane::airplay::ResponseReader reader;
  for (int i = 0; i < 64; ++i) {
    auto response = reader.next(source);
    if (!response) break;
    if (response->body.size() > corvane::airplay::kMaxRtspBodyBytes) __builtin_trap();
    for (const auto& [name, value] : response->headers) {
      for (const char c : name) {
        if (c >= 'A' && c <= 'Z') __builtin_trap();  // names are lower-cased
      }
      if (value.find('\n') != std::string::npos) __builtin_trap();  // the head is split at LF
    }
  }
  return 0;
}
