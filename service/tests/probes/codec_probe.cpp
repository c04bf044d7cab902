// Makes an AAC-LC and an ALAC encoder from the codec module beside this program, as the
// program does, and prints what happened, one line each: "libavcodec before: no|yes",
// "AAC: ok" or "AAC: {error chain}", the same for ALAC, and "libavcodec after: no|yes".
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "airplay/alac.hpp"
#include "airplay/ap2/aac_encoder.hpp"

namespace {

const char* libavcodec_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libavcodec.so") != std::string::npos) return "yes";
  }
  return "no";
}

template <class T>
std::string outcome(const corvane::Result<T>& made) {
  return made ? std::string("ok") : made.error().chain();
}

}  // namespace

int main() {
  std::printf("libavcodec before: %s\n", libavcodec_mapped());
  std::printf("AAC: %s\n", outcome(corvane::ap2::AacEncoder::create()).c_str());
  std::printf("ALAC: %s\n", outcome(corvane::airplay::AlacEncoder::create()).c_str());
  std::printf("libavcodec after: %s\n", libavcodec_mapped());
  return 0;
}
