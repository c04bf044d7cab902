/*
 * Joins an error's texts for display and turns errno values into errors.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace corvane {

std::string Error::chain() const {
  std::string out;
  for (const auto& text : chain_) {
    if (!out.empty()) out += ": ";
    out += text;
  }
  return out;
}

Error errno_error(std::string_view what, int error_number) {
  return Error(fmt::format("{}: {}", what, std::strerror(error_number)));
}

// errno is read here, before formatting can make calls that change it.
Error errno_error(std::string_view what) { return errno_error(what, errno); }

}  // namespace corvane
