// The one reaction to an OpenSSL call that fails where it cannot fail in use, and owning
// pointers that free OpenSSL objects with their own free functions.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace corvane::ap2 {

// OpenSSL fails these calls only when it runs out of memory or is built without the
// algorithm; no caller could handle that, and going on would send unsealed or wrongly
// sealed bytes, so the program ends.
inline void require_openssl(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "corvane: OpenSSL failed in %s\n", what);
    std::abort();
  }
}

template <auto Free>
struct OpensslFree {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};
template <typename T, auto Free>
using OpensslPtr = std::unique_ptr<T, OpensslFree<Free>>;

}  // namespace corvane::ap2
