// What the fuzz targets share: a private temporary folder for every path a reader may touch,
// with the environment pointed into it before the first input, so that no run writes or
// reads anything of the machine's own.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zyv::fuzz {

inline std::filesystem::path make_scratch() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zyv-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const std::filesystem::path dir = pattern;
  for (const char* sub : {"home", "localappdata", "machine", "crash"}) {
    std::filesystem::create_directories(dir / sub);
  }
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir / "localappdata").c_str(), 1);
  ::setenv("ZYV_MACHINE_DIR", (dir / "machine").c_str(), 1);
  ::setenv("ZYV_CRASH_DIR", (dir / "crash").c_str(), 1);
  for (const char* name :
       {"ZYV_RUNTIME_DIR", "ZYV_HOME", "ZYV_GROUP_ROOT", "APPDATA", "XDG_DATA_HOME", "http_proxy",
        "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  return dir;
}

// The folder, made at the first call and removed when the process ends normally.
inline const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = make_scratch();
  static const bool removal = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch(), ec);
    });
    return true;
  }();
  (void)removal;
  return dir;
}

inline std::string_view bytes_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void write_file(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A property of the code under test that an input broke: the fuzzer keeps the input.
inline void require(bool holds) {
  if (!holds) std::abort();
}

// The nesting of arrays and objects in a value (a scalar is 0), without recursion.
template <class J>
int nesting(const J& root) {
  int deepest = 0;
  std::vector<std::pair<const J*, int>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const J& child : *v) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace zyv::fuzz
