// What the web routes read from a request: the select id in the body, the latency query,
// the Host and Origin check; and the JSON strings they write back, which must parse as the
// text they came from.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "http/http_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace web = corvane::http_server;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto id = web::extract_json_string_field(bytes, "id");
  if (id && id->size() > bytes.size()) __builtin_trap();
  const std::int64_t ms = web::query_ms(bytes);
  (void)ms;
  const auto split = bytes.find('\n');
  const auto host = bytes.substr(0, split);
  const auto origin = split == std::string_view::npos ? std::string_view() : bytes.substr(split + 1);
  (void)web::api_request_allowed(host, origin, "corvane.lan");
  (void)web::html_escape(bytes);
  if (corvane::is_valid_utf8(bytes)) {
    const auto parsed = nlohmann::json::parse(web::json_string(bytes));
    if (parsed.get<std::string>() != bytes) __builtin_trap();
  }
  return 0;
}
