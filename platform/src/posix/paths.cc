/*
 * Works out the program's folders, its data and temporary folders, and the machine's id and name.
 * Environment variables are asked before the built-in defaults. No state is kept, so a changed
 * variable shows at the next call.
 */
#include "zyv/platform/paths.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "zyv/platform/env.h"
#include "zyv/platform/text.h"

namespace zyv::platform {

namespace fs = std::filesystem;

std::optional<fs::path> exe_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  fs::path dir = exe.parent_path();
  if (dir.empty()) return std::nullopt;
  return dir;
}

// Asks the loader which object holds this function's own address. Code in a shared library gets
// that library's folder; code linked into the program gets exe_dir.
std::optional<fs::path> code_dir() {
  Dl_info info{};
  link_map* map = nullptr;
  // The program's own entry has an empty name; a loaded library's is the path it came from.
  if (::dladdr1(reinterpret_cast<void*>(&code_dir), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) == 0 ||
      map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0') {
    return exe_dir();
  }
  std::error_code ec;
  // The loader's name may be relative or a symbolic link, so it is resolved before the folder is
  // taken.
  fs::path file = fs::canonical(map->l_name, ec);
  if (ec || !file.has_parent_path()) return std::nullopt;
  return file.parent_path();
}

fs::path machine_dir() {
  // Trimming only serves the blank test; the path keeps the value as it was set.
  if (auto v = env_var("ZYV_MACHINE_DIR"); v && !trim_unicode(*v).empty()) return fs::path(*v);
  return fs::path("/var/lib/zyv");
}

fs::path local_app_data_dir() {
  if (auto v = env_var("LOCALAPPDATA"); v && !trim_unicode(*v).empty()) return fs::path(*v);
  if (auto v = env_var("APPDATA")) return fs::path(*v);
  // The XDG base-directory rules ignore a relative XDG_DATA_HOME.
  if (auto v = env_var("XDG_DATA_HOME"); v && !v->empty() && fs::path(*v).is_absolute()) {
    return fs::path(*v);
  }
  if (auto v = env_var("HOME"); v && !v->empty()) return fs::path(*v) / ".local" / "share";
  return fs::path(".");
}

fs::path temp_dir() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  if (ec || p.empty()) return fs::path("/tmp");
  return p;
}

std::string machine_guid_from(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string line;
  std::getline(in, line);
  if (in.bad()) return {};
  std::string id = trim_unicode(line);
  // A missing, unreadable or non-UTF-8 id comes back as an empty string, so callers have one case
  // to handle.
  if (!is_valid_utf8(id)) return {};
  return id;
}

std::string machine_guid() { return machine_guid_from("/etc/machine-id"); }

std::string computer_name() {
  if (auto v = env_trimmed("COMPUTERNAME")) return *v;
  char buf[HOST_NAME_MAX + 1] = {};
  // gethostname need not terminate a name it cuts short; the byte held back stays zero and ends
  // the string.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name = trim_unicode(buf);
  if (!is_valid_utf8(name)) return {};
  return name;
}

}  // namespace zyv::platform
