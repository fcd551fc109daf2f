// Two made-up fixed drives over two folders of a test, as the core's drive list: the first
// scored above the second, both suitable, with room to spare. The move children put the data
// root on the first and move it to the second.
#pragma once

#include <filesystem>
#include <vector>

#include "store/volumes.h"

namespace zyv::testing {

inline std::vector<store::VolumeInfo> two_drives(const std::filesystem::path& a,
                                                 const std::filesystem::path& b) {
  std::vector<store::VolumeInfo> v(2);
  for (int i = 0; i < 2; ++i) {
    v[i].letter = v[i].root = (i == 0 ? a : b).string();
    v[i].kind = "fixed";
    v[i].fs_name = "ext4";
    v[i].total_bytes = 1ull << 40;
    v[i].free_bytes = 1ull << 39;
    v[i].suitable = true;
    v[i].score = 100 - i;
  }
  store::sort_volumes(v);
  return v;
}

}  // namespace zyv::testing
