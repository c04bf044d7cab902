// Stand-ins for the codec module that the loader must refuse, one per build flag:
// - CODEC_STUB_NO_ENTRY: exports no entry at all;
// - none: the entry offers no table, as a module of another interface version answers;
// - CODEC_STUB_NEEDS_DEPENDENCY: needs a library (this file with CODEC_STUB_DEPENDENCY)
//   that is not where the dynamic loader looks, as a module whose libavcodec is missing.
#include <cstdint>

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

#ifdef CODEC_STUB_DEPENDENCY
STUB_EXPORT int codec_stub_dependency() { return 1; }
#else
#ifdef CODEC_STUB_NEEDS_DEPENDENCY
extern "C" int codec_stub_dependency();
STUB_EXPORT int codec_stub_uses_dependency() { return codec_stub_dependency(); }
#endif
#ifndef CODEC_STUB_NO_ENTRY
STUB_EXPORT const void* corvane_codecs_interface(std::uint32_t version) {
  (void)version;
  return nullptr;
}
#endif
#endif
