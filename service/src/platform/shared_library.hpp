// Libraries loaded while the program runs, through the dynamic loader, so that a start maps
// none of them (nor anything they bring) until the code that needs one first runs: the
// codec module the first time a stream wants an encoder, libcurl the first time the release
// check asks. A library that loads stays loaded for the run; each caller keeps the answer of
// its first load, so a library is looked for once.
#pragma once

#include <string>

#include "base/error.hpp"

namespace corvane {

// A loaded library: a handle, not an owner, since the library stays for the run.
class SharedLibrary {
 public:
  // Loads `file`, a path or a file name the loader looks for in the system's folders (a
  // soname such as "libcurl.so.4"), with every symbol bound at once, so that a library that
  // cannot be used fails here rather than at its first call, and local, so that its symbols
  // and those of what it brings stay out of the program's. The error is the loader's text,
  // which names the file, or the library it needs, that could not be loaded.
  static Result<SharedLibrary> open(const std::string& file);

  // The address of `name` in the library; the loader's text when there is none.
  Result<void*> symbol(const char* name) const;
  // The same as a pointer of the function's type, such as decltype(&curl_easy_init).
  template <class Function>
  Result<Function> function(const char* name) const {
    auto address = symbol(name);
    if (!address) return std::unexpected(std::move(address.error()));
    return reinterpret_cast<Function>(*address);
  }

  // Lets go of a library that was refused after it loaded (it lacks what the caller wants).
  void unload() &&;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace corvane
