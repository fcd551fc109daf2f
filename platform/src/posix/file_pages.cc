#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "zyv/platform/system.h"

namespace zyv::platform {
namespace {

struct FileMapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::string path;
};

// The read-only, non-executable mappings of files, from /proc/self/maps lines
// "start-end perms offset dev inode path".
std::vector<FileMapping> read_only_file_mappings() {
  std::ifstream in("/proc/self/maps");
  std::vector<FileMapping> out;
  std::string line;
  while (std::getline(in, line)) {
    unsigned long start = 0;
    unsigned long end = 0;
    char perms[5] = {};
    unsigned long inode = 0;
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %lu %n", &start, &end, perms, &inode,
                    &path_at) < 4) {
      continue;
    }
    if (inode == 0 || path_at <= 0 || static_cast<std::size_t>(path_at) >= line.size()) continue;
    if (std::string_view(perms).substr(0, 3) != "r--") continue;
    std::string path = line.substr(static_cast<std::size_t>(path_at));
    if (path.front() != '/' || path.ends_with(" (deleted)")) continue;
    out.push_back({start, end, std::move(path)});
  }
  return out;
}

}  // namespace

std::size_t release_file_pages(const std::function<bool(std::string_view path)>& wanted) {
  // The whole list first: releasing changes no mapping, but reading the list while
  // releasing would interleave two walks of the same table.
  std::size_t released = 0;
  for (const FileMapping& m : read_only_file_mappings()) {
    if (!wanted(m.path)) continue;
    // Clean pages of a file: nothing is lost, they are read again from the file on next use.
    if (::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) == 0) {
      ++released;
    }
  }
  return released;
}

}  // namespace zyv::platform
