// An HTTP response from a renderer: the body split, the chunked decoding and the framing
// check that decides when a response is complete.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "upnp/upnp_http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string decoded = corvane::upnp_http::decode_body(bytes);
  // Decoding only ever removes framing.
  if (decoded.size() > bytes.size()) __builtin_trap();
  if (auto body = corvane::upnp_http::response_body(bytes)) (void)corvane::upnp_http::decode_body(*body);
  // Fed piece by piece, the framing check ends up where one look at the whole does:
  // completion seen on a prefix holds for the whole, since the head does not change.
  corvane::upnp_http::Framing framing;
  bool complete = false;
  for (std::size_t at = 0; at < size && !complete; at += 7) complete = framing.complete(bytes.substr(0, at));
  if (!complete) complete = framing.complete(bytes);
  if (complete != corvane::upnp_http::response_complete(bytes)) __builtin_trap();
  return 0;
}
