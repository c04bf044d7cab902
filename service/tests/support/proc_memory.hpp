// What a running process has mapped and keeps resident, from /proc/<pid>/smaps: its shared
// libraries and their resident share, for the tests and benchmarks that watch which
// libraries a start brings in.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

struct ProcessMemory {
  std::map<std::string, std::size_t> libraries;  // path -> resident kB of its mappings
  std::size_t rss_kb = 0;                        // the whole process

  std::size_t library_kb() const {
    std::size_t total = 0;
    for (const auto& [path, kb] : libraries) total += kb;
    return total;
  }
  // The libraries whose file name starts with one of `names` ("libavcodec", ...).
  std::vector<std::string> mapped(const std::vector<std::string>& names) const {
    std::vector<std::string> found;
    for (const auto& [path, kb] : libraries) {
      const std::string_view file = std::string_view(path).substr(path.rfind('/') + 1);
      for (const auto& name : names) {
        if (file.starts_with(name)) found.push_back(std::string(file));
      }
    }
    return found;
  }
};

// libavcodec and the heaviest of what it brings: what a start must not map.
inline const std::vector<std::string> kCodecLibraries = {"libavcodec", "libx264", "libx265", "libdav1d",
                                                         "libaom",     "libvpx",  "librsvg"};

// A mapping counts as a shared library when its file name has ".so" in it.
inline ProcessMemory process_memory(pid_t pid) {
  ProcessMemory memory;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  std::string current;  // the library of the mapping whose fields follow, or ""
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first == "Rss:") {
      std::size_t kb = 0;
      fields >> kb;
      memory.rss_kb += kb;
      if (!current.empty()) memory.libraries[current] += kb;
    } else if (!first.empty() && first.back() != ':') {
      // A mapping's header: address range, permissions, offset, device, inode, path.
      std::string skip;
      std::string path;
      fields >> skip >> skip >> skip >> skip >> path;
      const std::size_t slash = path.rfind('/');
      const bool library = !path.empty() && path[0] == '/' && path.find(".so", slash) != std::string::npos;
      current = library ? path : "";
      if (library) memory.libraries.try_emplace(path, 0);
    }
  }
  return memory;
}

}  // namespace corvane::test
