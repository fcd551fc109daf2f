#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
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

// The read-only, non-executable mappings of files that hold only the file's bytes, from
// /proc/self/smaps: a mapping header "start-end perms offset dev inode path", then its
// counts. A private mapping written before it was made read-only (a library's relocated
// data) counts its copies under "Anonymous:" and is left out: releasing it would lose them.
std::vector<FileMapping> clean_read_only_file_mappings() {
  std::ifstream in("/proc/self/smaps");
  std::vector<FileMapping> out;
  std::optional<FileMapping> current;
  std::string line;
  while (std::getline(in, line)) {
    unsigned long start = 0;
    unsigned long end = 0;
    char perms[5] = {};
    unsigned long inode = 0;
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %lu %n", &start, &end, perms, &inode,
                    &path_at) >= 4 &&
        line.find(':') > line.find(' ')) {
      current.reset();
      if (inode == 0 || path_at <= 0 || static_cast<std::size_t>(path_at) >= line.size()) {
        continue;
      }
      if (std::string_view(perms).substr(0, 3) != "r--") continue;
      std::string path = line.substr(static_cast<std::size_t>(path_at));
      if (path.front() != '/' || path.ends_with(" (deleted)")) continue;
      current = FileMapping{start, end, std::move(path)};
      continue;
    }
    unsigned long kb = 0;
    if (current && std::sscanf(line.c_str(), "Anonymous: %lu kB", &kb) == 1) {
      if (kb == 0) out.push_back(std::move(*current));
      current.reset();
    }
  }
  return out;
}

}  // namespace

std::size_t release_file_pages(const std::function<bool(std::string_view path)>& wanted) {
  // The whole list first, then the releases, so that the table is not read while it changes.
  std::size_t released = 0;
  for (const FileMapping& m : clean_read_only_file_mappings()) {
    if (!wanted(m.path)) continue;
    if (::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) == 0) {
      ++released;
    }
  }
  return released;
}

}  // namespace zyv::platform
