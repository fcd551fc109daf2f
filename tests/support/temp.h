// Helpers every test folder shares: a unique temporary folder, environment changes undone at the
// end, whole-file reads and writes, and texts compared with their digits masked.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

namespace zyv::testing {

// A fresh folder under $TMPDIR (else /tmp), removed with everything in it at the end. mkdtemp
// makes the name unique, so tests running in parallel never share one.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zyv-test-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    if (made) path_ = std::filesystem::path(made);
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

  // Writes `content` to `rel` (parents created); the file's path.
  std::filesystem::path write(const std::string& rel, const std::string& content) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

// A TempDir for the whole test process, for what every test of it shares (the process-wide
// event log): never destroyed, since threads may still write into it while the process exits;
// an exit handler removes the folder instead.
inline const TempDir& process_temp_dir() {
  static const TempDir* dir = [] {
    const auto* made = new TempDir();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(process_temp_dir().path(), ec);
    });
    return made;
  }();
  return *dir;
}

// Sets and unsets variables; every change is undone when it goes out of scope.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Replaces the file with `bytes`, making its folders first.
inline void write_text(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The whole file, byte for byte; empty where it cannot be read.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Puts `bytes` in place of `file` by a rename, keeping the file's modification time: a
// writer whose size and time match what a reader saw last.
inline void replace_keeping_mtime(const std::filesystem::path& file, const std::string& bytes) {
  const auto mtime = std::filesystem::last_write_time(file);
  std::filesystem::path next = file;
  next += ".next";
  write_text(next, bytes);
  std::filesystem::last_write_time(next, mtime);
  std::filesystem::rename(next, file);
}

// `s` with every ASCII digit turned into '9', to compare texts that carry times and ids.
inline std::string digit_shape(std::string s) {
  for (auto& c : s) {
    if (c >= '0' && c <= '9') c = '9';
  }
  return s;
}

// Points every place the core looks at outside the data root into `dir`.
inline void isolate(ScopedEnv& env, const std::filesystem::path& dir) {
  env.set("ZYV_MACHINE_DIR", (dir / "machine").string());
  env.set("ZYV_CRASH_DIR", (dir / "crash").string());
  env.set("LOCALAPPDATA", (dir / "localappdata").string());
  env.set("HOME", (dir / "home").string());
  env.set("COMPUTERNAME", "test-pc");
  for (const char* v :
       {"ZYV_RUNTIME_DIR", "ZYV_HOME", "ZYV_GROUP_ROOT", "APPDATA", "XDG_DATA_HOME"}) {
    env.unset(v);
  }
}

}  // namespace zyv::testing
