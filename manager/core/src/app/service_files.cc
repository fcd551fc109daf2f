/*
 * Finds the folder that holds the service's files and works out which installed programs are
 * running. The version text is read from the folder that the service search picks. The running
 * check first collects program files from the versioned folders through the recursive listing,
 * then matches them against one snapshot of the process table. Nothing is kept between calls, and
 * file errors shrink the answer instead of being reported.
 */
#include "app/service_files.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "util/files.h"
#include "util/program_dir.h"
#include "zyv/install_layout.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/paths.h"
#include "zyv/platform/proc_table.h"
#include "zyv/platform/text.h"

namespace zyv::app {

namespace fs = std::filesystem;

namespace {

// Present and not a folder, links followed.
bool file_followed(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

bool has_exe_ending(std::string_view name) {
  // The name must be longer than the ending: "a.exe" passes, a bare ".exe" does not.
  return name.size() > 4 && platform::ascii_lower(name.substr(name.size() - 4)) == ".exe";
}

struct Candidate {
  std::string name;  // ASCII lower-cased
  bool exe_named = false;
  platform::FileId id;
};

}  // namespace

fs::path service_home_in(const fs::path& folder) {
  // The first folder that holds either file wins. lexically_normal folds ".." as text, without
  // asking the file system about links.
  for (const fs::path& candidate :
       {folder / "service", (folder / layout::kServiceFilesFromBin).lexically_normal()}) {
    if (file_followed(candidate / kServiceProgram)) return candidate;
    if (file_followed(candidate / kServiceInstallScript)) return candidate;
  }
  return folder;
}

fs::path service_home() { return service_home_in(util::program_dir().value_or(fs::path("."))); }

std::string read_shipped_service_version() {
  auto text = util::read_file(service_home() / "version.txt");
  // A text that is not valid UTF-8 gives the same empty answer as a missing file.
  if (!text || !platform::is_valid_utf8(*text)) return {};
  return platform::trim_unicode(*text);
}

std::vector<fs::path> list_files_under(const fs::path& root) {
  std::vector<fs::path> out;
  // The folders still to read form a stack, so a deep tree costs no recursion. The root itself is
  // opened even when it is a link; only links met below it are skipped.
  std::vector<fs::path> work{root};
  while (!work.empty()) {
    fs::path dir = std::move(work.back());
    work.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code e2;
      auto st = it->symlink_status(e2);
      if (e2 || fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) {
        work.push_back(it->path());
        continue;
      }
      fs::path rel = it->path().lexically_relative(root);
      if (rel.empty() || *rel.begin() == "..") continue;
      out.push_back(std::move(rel));
    }
  }
  return out;
}

std::vector<std::string> running_exes_in(const fs::path& folder) {
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // A link to a versioned folder counts as that folder.
    if (!fs::is_directory(it->status(e2))) continue;
    const std::string top = it->path().filename().string();
    if (!platform::is_valid_utf8(top) || top.find('@') == std::string::npos) continue;
    for (const fs::path& rel : list_files_under(it->path())) {
      const fs::path file = it->path() / rel;
      const std::string name = rel.filename().string();
      if (!platform::is_valid_utf8(name)) continue;
      const auto st = platform::link_status(file);
      if (!st || !st->regular) continue;
      const bool exe_named = has_exe_ending(name);
      constexpr auto kExec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
      if (!exe_named && (static_cast<fs::perms>(st->mode) & kExec) == fs::perms::none) continue;
      candidates.push_back({platform::ascii_lower(name), exe_named, {st->dev, st->ino}});
    }
  }
  if (candidates.empty()) return {};

  const platform::ProcessIndex processes(platform::process_table());
  std::set<std::string> found;
  for (const Candidate& c : candidates) {
    // Two versions can ship the same program name: once one is found running, the other needs no
    // check.
    if (found.count(c.name)) continue;
    if (processes.runs_file(c.id) || (c.exe_named && !processes.pids_named(c.name).empty())) {
      found.insert(c.name);
    }
  }
  return {found.begin(), found.end()};
}

}  // namespace zyv::app
