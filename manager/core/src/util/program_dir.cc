#include "util/program_dir.h"

#include <mutex>

#include "zyv/platform/paths.h"

namespace zyv::util {

namespace {

// A fact of the process, like the executable's own folder it stands in for.
struct ProgramDirOverride {
  std::mutex mu;
  std::optional<std::filesystem::path> dir;
};

ProgramDirOverride& program_dir_override() {
  static ProgramDirOverride* o = new ProgramDirOverride();  // never destroyed: detached readers
  return *o;
}

}  // namespace

std::optional<std::filesystem::path> program_dir() {
  ProgramDirOverride& o = program_dir_override();
  {
    std::lock_guard lock(o.mu);
    if (o.dir) return o.dir;
  }
  return platform::exe_dir();
}

void set_program_dir(std::optional<std::filesystem::path> dir) {
  ProgramDirOverride& o = program_dir_override();
  std::lock_guard lock(o.mu);
  o.dir = std::move(dir);
}

}  // namespace zyv::util
