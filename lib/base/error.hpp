// Error values with a chain of context texts, and Result<T> on std::expected.
//
// An error is written in front of its cause: `Error("bad port").context("parsing --bind")`
// reads "parsing --bind: bad port" in the alternate form ({:#}) and "parsing --bind" in
// the plain form ({}), which shows only the outermost text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error in one more context text (the new outermost text).
  Error context(std::string text) && {
    chain_.insert(chain_.begin(), std::move(text));
    return std::move(*this);
  }
  Error context(std::string text) const& { return Error(*this).context(std::move(text)); }

  // The outermost text.
  const std::string& message() const { return chain_.front(); }
  // The innermost text: what went wrong in the first place.
  const std::string& root_cause() const { return chain_.back(); }
  // Every text, outermost first, joined by ": ".
  std::string chain() const;
  const std::vector<std::string>& texts() const { return chain_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;  // outermost first, never empty
};

template <class T = void>
using Result = std::expected<T, Error>;

// `return fail("bad advertise_ip {}", text);`
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// Adds a context text to the error of a failed result; a success passes through.
template <class T>
Result<T> with_context(Result<T> result, std::string_view text) {
  if (!result) return std::unexpected(std::move(result.error()).context(std::string(text)));
  return result;
}

// An error from errno: "{what}: {strerror}".
Error errno_error(std::string_view what, int error_number);
Error errno_error(std::string_view what);  // uses the current errno

}  // namespace corvane

// {} prints the outermost text, {:#} the whole chain.
template <>
struct fmt::formatter<corvane::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for Error");
    return it;
  }
  auto format(const corvane::Error& error, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? error.chain() : error.message());
  }
};
