// Small helpers of the fetch tests: a unique temporary folder, standard output captured into a
// file (log_line writes straight to descriptor 1), a runtime to run tasks on.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "support/temp.h"
#include "transport/manifest.h"

namespace zyv::varo::testing {

using TempDir = ::zyv::testing::TempDir;

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Standard output goes to a file until lines() is called or the capture ends.
class CaptureStdout {
 public:
  CaptureStdout() {
    std::fflush(stdout);
    file_ = dir_.path() / "stdout.txt";
    saved_ = ::dup(1);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~CaptureStdout() { restore(); }
  std::string text() {
    restore();
    return read_file(file_);
  }
  // What was written so far, while the capture goes on.
  std::string peek() const { return read_file(file_); }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::stringstream ss(text());
    std::string l;
    while (std::getline(ss, l)) out.push_back(l);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  TempDir dir_;
  std::filesystem::path file_;
  int saved_ = -1;
};

inline Runtime& test_runtime() {
  static std::unique_ptr<Runtime> rt = [] {
    auto r = Runtime::build(4);
    if (!r) std::abort();
    return std::move(*r);
  }();
  return *rt;
}

inline std::string pattern_bytes(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace zyv::varo::testing
