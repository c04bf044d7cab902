#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace corvane {
namespace {

Error loader_error() {
  const char* text = ::dlerror();
  return Error(text != nullptr ? text : "unknown dynamic loader error");
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::string& file) {
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(loader_error());
  return SharedLibrary(handle);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  (void)::dlerror();  // so that the text below is this lookup's, not an earlier one's
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) return std::unexpected(loader_error());
  return address;
}

void SharedLibrary::unload() && { ::dlclose(handle_); }

}  // namespace corvane
