#include "zyv/platform/folder_content.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace zyv::platform {

namespace {

// The directory stream of `fd`, which it takes over.
struct DirStream {
  explicit DirStream(UniqueFd fd) : dir(::fdopendir(fd.get())) {
    if (dir) fd.release();
  }
  ~DirStream() {
    if (dir) ::closedir(dir);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* dir;
};

// What an entry of a listing is; the listing's own type when it gives one, else the entry
// itself (a link not followed).
unsigned entry_type(int dir, const dirent& e) {
  if (e.d_type != DT_UNKNOWN) return e.d_type;
  struct stat st {};
  if (::fstatat(dir, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  if (S_ISREG(st.st_mode)) return DT_REG;
  return DT_UNKNOWN;
}

bool has_content_at(int base, const std::string& top, std::size_t limit) {
  // Folders still to look into, as paths from `base`: one descriptor open at a time however
  // many folders wait.
  std::vector<std::string> stack{top};
  std::size_t seen = 0;
  while (!stack.empty()) {
    std::string rel = std::move(stack.back());
    stack.pop_back();
    UniqueFd fd(::openat(base, rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    DirStream listing(std::move(fd));
    if (!listing.dir) continue;
    const int dir = ::dirfd(listing.dir);
    while (const dirent* e = ::readdir(listing.dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      const unsigned type = entry_type(dir, *e);
      if (type == DT_DIR) {
        stack.push_back(rel + '/' + e->d_name);
      } else if (type == DT_LNK) {
        return true;  // a link counts with its own size, which is never zero
      } else if (type == DT_REG) {
        struct stat st {};
        if (::fstatat(dir, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
          return true;
      }
      if (++seen > limit) return false;
    }
  }
  return false;
}

}  // namespace

std::optional<UniqueFd> open_folder(const std::filesystem::path& dir) {
  // Only a place to look up from: no right to list it is needed, as for a path through it.
  UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  return fd;
}

bool folder_has_content(const UniqueFd& base, const std::filesystem::path& rel, std::size_t limit) {
  if (base.get() < 0) return false;
  return has_content_at(base.get(), rel.empty() ? std::string(".") : rel.string(), limit);
}

bool folder_has_content(const std::filesystem::path& folder, std::size_t limit) {
  return has_content_at(AT_FDCWD, folder.string(), limit);
}

}  // namespace zyv::platform
