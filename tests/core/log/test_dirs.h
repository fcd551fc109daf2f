// A fresh temporary folder per test, removed afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "zyv/platform/random.h"

namespace zyv::test {

class TempDir {
 public:
  TempDir() {
    // The random suffix gives each instance its own folder, so tests that run at once don't share
    // files.
    path_ = std::filesystem::temp_directory_path() /
            ("zyv-log-test-" + zyv::platform::secure_random_hex(8));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // A failed removal is reported in ec: an exception leaving a destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file that can't be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

}  // namespace zyv::test
