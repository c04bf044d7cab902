// Formatting helpers for texts that quote values the way the program's messages do.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace corvane {

// A debug-quoted text: `"Kitchen \"A\""`, with \\, \", \n, \r, \t, \0 and \u{..} escapes
// for other control characters.
std::string debug_quote(std::string_view text);

// A duration the way the messages show elapsed times: "0ns", "250µs", "12.5ms", "1.5s".
std::string debug_duration(std::chrono::nanoseconds duration);

// A text from the network made safe to log or show: control characters escaped as in
// debug_quote (without the quotes), and cut to at most `max_bytes` bytes with "…".
std::string sanitize_for_log(std::string_view text, std::size_t max_bytes = 256);

}  // namespace corvane
