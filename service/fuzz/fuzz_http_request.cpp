// Bytes as a client sends them to the server: every request they hold, read with the
// server's limits (shrunk so the fuzzer reaches them), and the answer head for each.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/http_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  corvane::http::HttpLimits limits;
  limits.max_body_bytes = 4096;
  limits.max_header_bytes = 2048;
  for (const auto& result : corvane::http::parse_requests(bytes, limits)) {
    const auto* request = std::get_if<corvane::http::ParsedRequest>(&result);
    if (!request) continue;
    if (request->body.size() > limits.max_body_bytes) __builtin_trap();
    // Headers a client sent never reach an answer unchecked.
    corvane::http::Headers echoed;
    for (const auto& [name, value] : request->headers) {
      if (corvane::http::valid_header(name, value)) echoed.emplace_back(name, value);
    }
    const std::string head = corvane::http::serialize_head(200, echoed, request->body.size(), "corvane http");
    if (head.find("\r\n\r\n") != head.size() - 4) __builtin_trap();
  }
  return 0;
}
