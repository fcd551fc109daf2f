// The listing of a tree the install tests compare against; folders, files and bytes come from
// support/temp.h.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "support/temp.h"

namespace zyv::test {

// Every path below `root` (links not followed), relative, "/"-separated; folders end in "/".
inline std::set<std::string> tree(const std::filesystem::path& root) {
  std::set<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    std::string rel = std::filesystem::relative(it->path(), root).generic_string();
    if (it->symlink_status().type() == std::filesystem::file_type::directory) rel += "/";
    if (it->symlink_status().type() == std::filesystem::file_type::symlink) rel += "@";
    out.insert(rel);
  }
  return out;
}

}  // namespace zyv::test
