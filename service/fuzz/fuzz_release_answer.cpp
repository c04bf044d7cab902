// The release service's answer: the release object, the error message of other answers,
// and semantic versions. Nothing read from it may carry a control character into a message,
// and only a vetted address becomes the release's page.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/semver.hpp"
#include "app/update_check.hpp"

namespace {

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const update::ReleaseEndpoint endpoint{.api_host = "api.example",
                                         .owner = "corvane",
                                         .repo = "corvane",
                                         .web_page = "https://web.example/corvane/corvane",
                                         .web_prefix = "https://web.example/"};
  if (auto release = update::parse_latest_release(bytes, endpoint)) {
    if (release->url != endpoint.latest_page() && !update::is_vetted_page(release->url, endpoint.web_prefix)) {
      __builtin_trap();
    }
    auto again = parse_tag_version(release->tag);
    if (!again || *again != release->version) __builtin_trap();
  } else if (has_control(release.error().chain())) {
    __builtin_trap();
  }
  if (has_control(update::api_error_suffix(bytes))) __builtin_trap();
  // A version written back reads as the same version.
  if (auto version = parse_semver(bytes)) {
    auto again = parse_semver(version->to_string());
    if (!again || *again != *version || again->to_string() != bytes) __builtin_trap();
  }
  return 0;
}
