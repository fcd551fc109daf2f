/*
 * Installs one application from its catalogue entry, with the dependencies and models it needs,
 * and answers whether an installed application is still current. A run checks the entry, ends
 * early if the recorded version and its program are in place, and otherwise plans a list of units
 * that are staged, placed and recorded one after another. The application is the first unit, yet
 * its version pointer is written last, so a failed unit leaves the previous version recorded.
 * Progress, manual models and the outcome are kept in the job record, reached through the
 * context's `with`. Old application folders are pruned after the pointer step.
 */
#include "install/install_item.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "catalogue/reading.h"
#include "download/engine.h"
#include "install/deps.h"
#include "install/entry_install.h"
#include "install/extract.h"
#include "install/file_set.h"
#include "install/place.h"
#include "log/crash.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/json_io.h"
#include "util/version.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/text.h"

namespace zyv::install {

namespace fs = std::filesystem;
using catalogue::AppInfo;

namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A path that does not exist is no error for remove_all, and other errors are dropped, so a caller
// cannot learn from this whether the folder is gone.
void remove_tree_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A missing key, a value that is not a string and a text of nothing but white space all count as
// blank, so a version given as a number is treated like an absent one.
bool blank(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return true;
  return platform::trim_unicode(it->get_ref<const std::string&>()).empty();
}

// The length test comes first because size() - 4 would wrap around for a shorter name.
bool ends_with_exe(std::string_view name) {
  return name.size() >= 4 && platform::ascii_lower(name.substr(name.size() - 4)) == ".exe";
}

// Folder names of the data-root layout that an application folder must never take: the
// pruning of old versions removes the folder named like the install folder.
bool is_layout_name(const store::Store& store, std::string_view name) {
  if (is_layout_folder_name(name)) return true;
  // The data root itself, when it lies in the group root (a root named "zyv").
  std::string lower = platform::ascii_lower(name);
  fs::path root = store.root.lexically_normal();
  // The names are compared without regard to case, since on a disk that ignores case "ZYV" and
  // "zyv" are one folder.
  if (root.has_filename() && root.parent_path() == store.group_root.lexically_normal() &&
      lower == platform::ascii_lower(util::path_file_name(root))) {
    return true;
  }
  return false;
}

std::string str_or_empty(const Json& entry, const char* key) {
  return catalogue::str_or_empty(entry, key);
}

}  // namespace

// --- small checks -----------------------------------------------------------------------------

std::string id_for_paths(std::string_view id) {
  // Yields one underscore for each character outside the allowed ASCII set, not one for each byte:
  // "a/é" becomes "a__". Different ids can give the same text ("a/b" and "a:b" both give "a_b"),
  // so the result must not serve as a key. Dots pass unchanged, so an id of ".." stays "..", which
  // is why place_app tests the result with is_safe_component before joining it to a path.
  std::string out;
  for (std::size_t i = 0; i < id.size();) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (c < 0x80) {
      out.push_back(is_ascii_alnum(static_cast<char>(c)) || c == '.' || c == '_' || c == '-'
                        ? static_cast<char>(c)
                        : '_');
      ++i;
      continue;
    }
    // The lead byte tells the length of the UTF-8 sequence, and the loop stops early at a byte
    // that does not continue it. The bytes E4 B8 41 therefore give "_" and then "A", and a stray
    // continuation byte counts as a character of its own. At least one byte is consumed each time,
    // so the outer loop ends on malformed text too.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::size_t n = 1;
    while (n < len && i + n < id.size() && (static_cast<unsigned char>(id[i + n]) & 0xC0) == 0x80)
      ++n;
    out.push_back('_');
    i += n;
  }
  return out;
}

bool is_safe_component(std::string_view name) { return catalogue::id_is_one_component(name); }

// The text becomes part of a folder name, so separators and spaces are refused. "@" is refused as
// well, because it divides the install folder from the version there. "1.2.0-beta+3" passes; a
// text of 41 characters does not.
bool version_text_valid(std::string_view text) {
  if (text.empty() || text.size() > 40 || text == "." || text == "..") return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-' || c == '+';
  });
}

bool manager_older_than(std::string_view version) {
  return util::parse_version(log::kManagerVersion) < util::parse_version(version);
}

// The event is written before the message is moved into the outcome. A null log drops only the
// event; the caller still gets the failure.
InstallOutcome log_install_fail(const log::EventLogPtr& events, std::string message) {
  if (events) events->error("install_fail", message);
  return InstallOutcome::failed(std::move(message));
}

// The recorded folder wins only while it exists on disk. The fallback, the plain install folder
// without a version, is returned without a look at the disk, so a caller must test for the program
// itself, as install_item does.
fs::path app_install_path(const store::Store& store, std::string_view id,
                          std::string_view install_dir) {
  if (auto dir = store.app_dir(id)) {
    fs::path p = store.group_root / *dir;
    if (is_dir(p)) return p;
  }
  return store.group_root / std::string(install_dir);
}

namespace {

// Where the program whose presence decides app_needs_install lies below the store's group
// root, or nothing when the versions alone decide (`needs` is then the answer).
struct ProgramAt {
  std::string dir;  // the recorded folder, else the catalogue's
  std::string exe;  // its own copy: callers pass the names as temporaries

  fs::path path(const store::Store& store) const { return store.group_root / dir / exe; }
  // The same place as a key made without building the path: each part with its length, so
  // that no two places share one.
  std::string key(const store::Store& store) const {
    // With folder "ab" and program "c.exe" the key ends in "2:ab5:c.exe", with "a" and "bc.exe" in
    // "1:a6:bc.exe"; without the lengths both would end in "abc.exe".
    std::string out;
    for (std::string_view part : {std::string_view(store.group_root.native()),
                                  std::string_view(dir), std::string_view(exe)}) {
      out += std::to_string(part.size());
      out += ':';
      out += part;
    }
    return out;
  }
};

std::optional<ProgramAt> app_program_to_look_at(const store::Store& store, std::string_view version,
                                                const catalogue::AppNames& app, bool& needs) {
  needs = !version.empty();
  if (version.empty()) return std::nullopt;
  auto recorded = store.app_version(app.id);
  if (!recorded || *recorded != version) return std::nullopt;
  auto dir = store.app_dir(app.id);
  return ProgramAt{dir ? std::move(*dir) : app.install_dir, app.exe};
}

}  // namespace

// A matching record is not enough: if the program's file has been deleted, the application is due
// for installation again.
bool app_needs_install(const store::Store& store, std::string_view version,
                       const catalogue::AppNames& app) {
  bool needs = false;
  auto program = app_program_to_look_at(store, version, app, needs);
  return program ? !is_file(program->path(store)) : needs;
}

// Takes a snapshot: the places worth a look are collected first, looked at together, then sorted
// into the present and absent keys that needs_install reads. A file that appears or goes later
// does not change the sets, so a fresh answer for the same place needs a new object.
AppPrograms::AppPrograms(const store::Store& store, const catalogue::Catalogue::Section& apps) {
  // Each program's key and path as texts: a path kept as a path holds its parts besides.
  std::vector<std::pair<std::string, std::string>> programs;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const auto& e = apps.summary(i);
    bool needs = false;
    if (auto p = app_program_to_look_at(store, e.version, catalogue::app_names(e), needs))
      programs.emplace_back(p->key(store), p->path(store).string());
  }
  // Elements of type char, not bool: vector<bool> packs several flags into one word, and workers
  // writing neighbouring flags at the same time would race. Here each index writes an object of
  // its own.
  std::vector<char> found(programs.size(), 0);
  look_in_parallel(programs.size(), [&](std::size_t i) {
    found[i] = is_file(fs::path(programs[i].second)) ? 1 : 0;
  });
  for (std::size_t i = 0; i < programs.size(); ++i)
    (found[i] ? present_ : absent_).insert(std::move(programs[i].first));
}

// The versions are compared afresh on each call; only the disk look comes from the snapshot. If
// the recorded folder has changed since then, the key is in neither set and the disk is asked, so
// the answer for the old place is not reused for the new one.
bool AppPrograms::needs_install(const store::Store& store, std::string_view version,
                                const catalogue::AppNames& app) const {
  bool needs = false;
  auto program = app_program_to_look_at(store, version, app, needs);
  if (!program) return needs;
  const std::string key = program->key(store);
  if (present_.contains(key)) return false;
  if (absent_.contains(key)) return true;
  return !is_file(program->path(store));
}

// One file without a URL is enough to make the entry a single archive for install_unit. A list
// that cannot be read also gives false here, but install_unit has already ended with that error
// before it asks.
bool entry_is_file_set(const Json& entry) {
  auto files = catalogue::dist_files(entry);
  if (!files || files->empty()) return false;
  return std::all_of(files->begin(), files->end(),
                     [](const catalogue::DistFile& f) { return !f.url.empty(); });
}

std::vector<catalogue::Mirror> catalogue_mirrors(const catalogue::Catalogue& catalogue) {
  return catalogue::parse_mirrors(catalogue.value("mirrors"));
}

std::vector<std::string> app_model_ids(const catalogue::Catalogue& catalogue, std::string_view id) {
  auto entry = catalogue::find_manifest_entry(catalogue, "apps", id);
  if (!entry || !entry->is_object()) return {};
  auto it = entry->find("models");
  if (it == entry->end()) return {};
  return catalogue::json_str_list(*it);
}

// The status is read without following links, so a link or a folder of the marker's name does not
// make a folder prunable.
bool holds_install_marker(const fs::path& folder) {
  std::error_code ec;
  return fs::symlink_status(folder / std::string(kInstallMarker), ec).type() ==
         fs::file_type::regular;
}

// Keeps `keep` and the most recently written other version, and removes the remaining marked
// folders, the unversioned one included. With install_dir "app", keep "app@3" and marked folders
// "app@2" (newest), "app@1" and "app", the last two go and "app@2" stays. The "@" in the prefix
// keeps "app2@1", a different application, out of the match.
void prune_old_app_dirs(const fs::path& parent, std::string_view install_dir, std::string_view keep,
                        const log::EventLog* events) {
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return;
  const std::string prefix = std::string(install_dir) + "@";
  std::vector<std::pair<fs::file_time_type, fs::path>> versioned;
  std::vector<fs::path> plain;
  std::vector<fs::path> foreign;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // The entry's own type counts, so a link to a folder is passed over and neither it nor its
    // target is removed.
    if (it->symlink_status(e2).type() != fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    if (name == keep) continue;
    if (!name.starts_with(prefix) && name != install_dir) continue;
    // The group root can be a home folder: what the install did not make is the user's.
    if (!holds_install_marker(it->path())) {
      foreign.push_back(it->path());
    } else if (name == install_dir) {
      plain.push_back(it->path());
    } else {
      versioned.emplace_back(fs::last_write_time(it->path(), e2), it->path());
    }
  }
  // Newest first, and the loop below starts at 1, which spares the first. A folder whose time
  // could not be read has the smallest time value and sorts as the oldest.
  std::sort(versioned.begin(), versioned.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 1; i < versioned.size(); ++i) remove_tree_quietly(versioned[i].second);
  for (const auto& p : plain) remove_tree_quietly(p);
  if (!events) return;
  for (const auto& p : foreign) events->event("install", "prune_skip", {{"dir", p.string()}});
}

// The empty test must stay ahead of dir[0]. The alphabet has no "@", so in
// "<install_dir>@<version>" the first "@" ends the folder part, which the prefix match in
// prune_old_app_dirs relies on. Layout names are refused last, once the form is known to be good.
bool install_dir_valid(const store::Store& store, std::string_view dir) {
  bool ok = !dir.empty() && dir.size() <= 32 && is_ascii_alnum(dir[0]) && dir != "." &&
            dir != ".." && std::all_of(dir.begin(), dir.end(), [](char c) {
              return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
            });
  return ok && !is_layout_name(store, dir);
}

// Slash, backslash and colon are outside the alphabet, so joining the name to an application
// folder cannot lead out of that folder.
bool exe_name_valid(std::string_view exe) {
  return !exe.empty() && exe.size() <= 96 && ends_with_exe(exe) &&
         std::all_of(exe.begin(), exe.end(), [](char c) {
           return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_' || c == ' ' || c == '(' ||
                  c == ')';
         });
}

// Returns the first failure found, or nothing when the entry can be installed. Each text starts
// with a fixed code before the colon. install_item must call this before it builds paths from the
// install folder and the version, since their form is established here.
std::optional<std::string> check_app_entry(const store::Store& store, const Json& entry,
                                           const AppInfo& app) {
  if (!entry.is_object() || blank(entry, "install_dir")) {
    return std::string("app_install_dir_invalid: 清单缺 install_dir");
  }
  const std::string& dir = app.install_dir;
  if (!install_dir_valid(store, dir)) {
    return fmt::format(
        "app_install_dir_invalid: install_dir '{}' 不合法（1–32 位 ASCII 字母数字，可含 . _ "
        "-，不得以符号开头）",
        dir);
  }
  if (blank(entry, "exe")) return std::string("app_exe_invalid: 清单缺 exe");
  const std::string& exe = app.exe;
  if (!exe_name_valid(exe))
    return fmt::format("app_exe_invalid: exe '{}' 必须是不带路径的 .exe 文件名", exe);
  if (blank(entry, "version")) {
    return std::string("app_version_invalid: 清单缺 version（版本指针依赖它）");
  }
  std::string version = str_or_empty(entry, "version");
  if (!version_text_valid(version)) {
    return fmt::format("app_version_invalid: version '{}' 只能是数字/字母/._-+（≤40 字符）",
                       version);
  }
  // An entry without a minimum version is open to every manager, and one without an architecture,
  // just below, is accepted as well.
  std::string min = str_or_empty(entry, "min_manager_version");
  if (!min.empty() && manager_older_than(min)) {
    return fmt::format("app_min_manager_version: 该应用要求管理器 ≥ {}，当前 {}", min,
                       log::kManagerVersion);
  }
  std::string arch = platform::ascii_lower(str_or_empty(entry, "arch"));
  if (!arch.empty() && arch != "x64" && arch != "amd64") {
    return fmt::format("app_arch_unsupported: 清单声明 arch={}，本机只支持 x64", arch);
  }
  return std::nullopt;
}

// --- install_item -----------------------------------------------------------------------------

namespace {

// Marks a folder as one the install made: only such folders are ever pruned. A failure
// costs disk (the folder is never pruned), never data, and does not stop the install.
void mark_installed(const fs::path& folder, const std::string& versioned) {
  // The text written is for information only: holds_install_marker looks at the file's type, not
  // at its content.
  const fs::path marker = folder / std::string(kInstallMarker);
  std::error_code ec;
  // The package may bring a file of that name, even one linked to a cached file: it goes
  // rather than being written through.
  fs::remove(marker, ec);
  log::soft_fail("install", "写安装标记",
                 platform::write_file_bytes(marker, versioned + "\n", 0644, /*sync=*/true));
}

// Moves the staged application into its versioned folder, keeping the previous version
// until the new one is in place and holds its program.
std::optional<std::string> place_app(const store::Store& store, const InstallUnit& unit,
                                     const fs::path& staging, std::string_view app_id,
                                     const std::string& versioned) {
  // A package may hold its files at the top level or inside one folder named like the install
  // folder or the id. With install_dir "app" and a package that unpacks to "app/app.exe", the
  // inner folder becomes the source; otherwise the whole staging folder is moved, and the removal
  // of staging at the end finds nothing.
  fs::path source = staging;
  if (is_dir(staging / unit.install_dir)) {
    source = staging / unit.install_dir;
  } else if (std::string safe = id_for_paths(app_id);
             is_safe_component(safe) && is_dir(staging / safe)) {
    source = staging / safe;
  }
  // Marked before the move, so the folder never stands at its final place without the marker. Were
  // the run to end between the two steps in the other order, pruning would take the folder for the
  // user's own and leave it for good.
  mark_installed(source, versioned);
  std::error_code ec;
  const fs::path tmp_root = store.group_root / ".zyvtmp";
  fs::create_directories(tmp_root, ec);
  ec.clear();
  fs::create_directories(unit.target.parent_path(), ec);
  fs::path aside;
  ec.clear();
  // The target's name holds the version, so something is there when the same version is installed
  // again, for instance under a new digest. It is renamed, not deleted, so that it can come back;
  // both places lie below the group root because a rename works only within one file system.
  // Testing the link status also catches a link whose target is gone.
  if (fs::exists(fs::symlink_status(unit.target, ec))) {
    aside = tmp_root / fmt::format(".old_{}_{}", versioned, util::unix_now());
    ec.clear();
    fs::rename(unit.target, aside, ec);
    if (ec) return fmt::format("旧版本移出失败: {}", ec.message());
  }
  ec.clear();
  fs::rename(source, unit.target, ec);
  if (ec) {
    if (!aside.empty()) {
      std::error_code back;
      fs::rename(aside, unit.target, back);
    }
    return fmt::format("应用落定失败: {}", ec.message());
  }
  if (fs::symlink_status(unit.target / unit.exe, ec).type() != fs::file_type::regular) {
    // A version without its program must not become current: the previous one comes back,
    // and the new folder goes back to the staging folder for the caller's clean-up.
    std::error_code back;
    fs::rename(unit.target, source, back);
    // The name must be free before the previous folder can return, because a rename does not
    // replace a folder that has content. If the new folder cannot go back to staging, it is
    // therefore deleted.
    if (back) remove_tree_quietly(unit.target);
    if (!aside.empty()) fs::rename(aside, unit.target, back);
    return fmt::format("安装包里没有主程序 {}", unit.exe);
  }
  // The previous folder is given up only here, after the program was found; beyond this point
  // there is nothing left to roll back to.
  if (!aside.empty()) remove_tree_quietly(aside);
  remove_tree_quietly(staging);
  return std::nullopt;
}

// Archives made elsewhere carry no Unix modes: the program gets an execute bit wherever it
// has a read bit, so that it can be started.
void make_executable(const fs::path& program) {
  std::error_code ec;
  auto st = fs::symlink_status(program, ec);
  if (ec || !fs::is_regular_file(st)) return;
  const auto p = st.permissions();
  // Each class is treated by itself and bits are only added: 0644 becomes 0755, and 0600 becomes
  // 0700 without opening the file to others. A link is left alone, as its own status is not that
  // of a regular file.
  fs::perms add = fs::perms::none;
  if ((p & fs::perms::owner_read) != fs::perms::none) add |= fs::perms::owner_exec;
  if ((p & fs::perms::group_read) != fs::perms::none) add |= fs::perms::group_exec;
  if ((p & fs::perms::others_read) != fs::perms::none) add |= fs::perms::others_exec;
  fs::permissions(program, add, fs::perm_options::add | fs::perm_options::nofollow, ec);
}

// One archive (no file list with URLs): download, unpack into the staging folder, check.
std::optional<std::string> stage_single_archive(download::ProgressHost& host,
                                                const store::Store& store, const InstallUnit& unit,
                                                const fs::path& staging, const std::string& label) {
  const Json& e = unit.entry;
  std::string url = str_or_empty(e, "url");
  if (url.empty()) return std::string("分发条目缺少 url");
  std::string digest = str_or_empty(e, "sha256");
  auto declared = catalogue::declared_size(e, "size");
  if (!declared) return declared.error().full();
  std::optional<std::uint64_t> size;
  // A negative declared size is passed on as unknown, not cast to a huge unsigned number.
  if (*declared && **declared >= 0) size = static_cast<std::uint64_t>(**declared);
  // The format is read from the URL's text, not from the content. The search covers the whole
  // text, so "pack.7z?x=1" counts as 7z; anything without ".7z" is unpacked as ZIP.
  bool seven = platform::ascii_lower(url).find(".7z") != std::string::npos;
  fs::path pack = entry_pack_path(store.downloads_dir, e);
  // When the key "mirrors" is present it wins over "mirror", even if its list is empty.
  const Json* list = nullptr;
  if (e.contains("mirrors")) {
    list = &e["mirrors"];
  } else if (e.contains("mirror")) {
    list = &e["mirror"];
  }
  std::vector<std::string> sources = catalogue::parse_str_list(list);
  if (auto got = download::download_file(host, {.url = url,
                                                .mirrors = sources,
                                                .dest = pack,
                                                .sha256 = digest,
                                                .size = size,
                                                .label = std::string(label)});
      !got) {
    return fmt::format("下载失败: {}", got.error().full());
  }
  download::progress_stage_extracting(host);
  auto un = seven ? extract_7z(pack, staging / "payload", store.root) : extract_zip(pack, staging);
  if (!un) return fmt::format("解压失败: {}", un.error().full());
  std::error_code ec;
  fs::remove(pack, ec);
  auto pairs = catalogue::entry_file_digests(e);
  if (!pairs.empty()) {
    if (auto v = catalogue::verify_entry_files(staging, pairs); !v) {
      return fmt::format("文件校验失败: {}", v.error().full());
    }
  }
  return std::nullopt;
}

// The model's "dll" (a file inside its folder) goes beside the application's program too.
void copy_model_dll(const store::Store& store, const InstallUnit& unit,
                    const fs::path& app_target) {
  // Best effort: an entry without a "dll", a path that cannot be normalised, an absent file or a
  // failed copy leaves the install going. It reads the model's final folder, so it must run after
  // place_model_files, and it writes into the application's final folder, so the application unit
  // must already be placed.
  std::string dll = str_or_empty(unit.entry, "dll");
  if (dll.empty()) return;
  auto rel = util::normalize_rel_path(dll);
  if (!rel) return;
  fs::path from = store.root / "models" / unit.id / fs::path(*rel);
  if (!is_file(from)) return;
  fs::path to = app_target / fs::path(*rel);
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  ec.clear();
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
}

// The models the user fetches by hand (no download of their own).
struct ManualModels {
  std::vector<std::string> ids;
  std::vector<ManualModelInfo> infos;
};

// Ids and infos are added in pairs, so the same index in both lists means the same model. An id
// the catalogue does not know is skipped; plan_units takes the models that do have a payload.
ManualModels manual_models(const catalogue::Catalogue& catalogue,
                           const std::vector<std::string>& model_ids) {
  ManualModels out;
  for (const auto& mid : model_ids) {
    auto m = catalogue::find_manifest_entry(catalogue, "models", mid);
    if (m && !catalogue::entry_has_payload(*m)) {
      out.ids.push_back(mid);
      out.infos.push_back(ManualModelInfo::from_entry(mid, *m));
    }
  }
  return out;
}

// Already current: nothing to download, nothing to write.
InstallOutcome finish_already_current(InstallContext& ctx, const std::string& label,
                                      const ManualModels& manual) {
  // Progress, manual models and outcome change within one call of `with`, so the record does not
  // pass through a state with the stage done but no outcome.
  return ctx.with([&](JobRecord& s) {
    InstallProgress p;
    p.label = label;
    p.stage = std::string(kStageDone);
    s.progress = p;
    s.manual_models = manual.ids;
    s.manual_model_infos = manual.infos;
    InstallOutcome o = InstallOutcome::success();
    o.manual_models = manual.ids;
    o.manual_model_infos = manual.infos;
    s.outcome = o;
    return o;
  });
}

// The plan: the application, its missing runtime dependencies, its missing models. The
// error is the failure text.
std::expected<std::vector<InstallUnit>, std::string> plan_units(
    const store::Store& store, const catalogue::Catalogue& catalogue, const Json& entry,
    const AppInfo& app, const std::string& version, const fs::path& target,
    const std::vector<std::string>& model_ids, const DepsTimings& timings) {
  // The application goes first, and the order matters: a model unit may copy a file into the
  // application's folder, which would otherwise exist already when place_app wants the name.
  std::vector<InstallUnit> units;
  units.push_back(InstallUnit::create("app", app.id, version,
                                      fmt::format("{} {}", app.title, version), entry, target,
                                      app.install_dir, app.exe));
  if (auto missing = deps_without_payload(catalogue); !missing.empty()) {
    return std::unexpected(fmt::format("依赖 {} 没有 url/files", missing.front()));
  }
  for (auto& u : pending_deps(store, catalogue, app.deps, timings)) units.push_back(std::move(u));
  for (const auto& mid : model_ids) {
    auto m = catalogue::find_manifest_entry(catalogue, "models", mid);
    if (!m || !catalogue::entry_has_payload(*m)) continue;
    // Its folder below "models" would lie elsewhere.
    if (!is_safe_component(mid)) return std::unexpected(catalogue::unsafe_id_text(mid));
    std::string mversion = model_version(*m);
    // A model is left out only if the record matches in version and digest and its files still
    // pass the check on disk; either one failing puts it back in the plan. The "model:" prefix
    // keeps a model and a dependency of the same id apart in the shared records.
    if (store.dep_recorded("model:" + mid, mversion, catalogue::entry_sha256(*m)) &&
        !verify_installed_files(store.root, *m, mid, "model")) {
      continue;
    }
    units.push_back(model_unit(mid, *m, store.root));
  }
  // The whole plan is examined before anything is downloaded, so a refused last unit does not
  // leave the earlier ones half way through an install.
  for (const auto& u : units) {
    if (auto refused = unit_refusal(u)) return std::unexpected(*refused);
  }
  return units;
}

// One unit of the plan: staged, placed and recorded. The value is the failure text.
std::optional<std::string> install_unit(InstallContext& ctx, const store::Store& store,
                                        const InstallUnit& unit, std::uint32_t index,
                                        std::uint32_t count, const AppInfo& app,
                                        const std::string& versioned) {
  const std::string& title = app.title;
  const fs::path target = store.group_root / versioned;
  const std::string label = fmt::format("{} · {}", title, unit.label);
  download::progress_file_start(ctx, title, unit.label, count, index);
  // An entry whose file list cannot be read fails before anything is staged or requested.
  auto listed = catalogue::dist_files(unit.entry);
  if (!listed) return listed.error().full();
  std::vector<catalogue::DistFile> files = std::move(*listed);
  const fs::path staging =
      staging_folder(store, unit.kind, id_for_paths(app.id), index, util::unix_now());
  // Clears what may lie under the same name, so that old files are not placed along with the new
  // ones.
  remove_tree_quietly(staging);
  {
    std::error_code ec;
    fs::create_directories(staging, ec);
  }
  // A failed unit leaves nothing of its own: what it unpacked is read by no later run. The
  // placements remove the folder themselves once its content is in place.
  struct RemoveStaging {
    // A reference is enough, because `staging` is declared earlier in this function and so
    // outlives the guard. After a successful placement the removal finds no folder, which is no
    // error.
    const fs::path& path;
    ~RemoveStaging() { remove_tree_quietly(path); }
  } remove_staging{staging};
  // The extra URLs go into the local list, which only the file-set branch uses; a single archive
  // takes its mirrors from the entry itself.
  ctx.with([&](JobRecord& s) {
    if (s.catalogue) catalogue::add_mirror_urls(files, catalogue_mirrors(*s.catalogue));
  });

  if (entry_is_file_set(unit.entry)) {
    auto got = download_file_set(staging, files, store, ctx, label, unit.id, ctx.config().file_set);
    if (!got) return fmt::format("下载/解包失败: {}", got.error().full());
  } else if (auto bad = stage_single_archive(ctx, store, unit, staging, label)) {
    return bad;
  }

  download::progress_stage_installing(ctx);
  // Everything but the application, dependencies included, is placed by place_model_files. The
  // execute bits come after place_app, because the program's final path exists only then.
  if (unit.kind == "app") {
    if (auto bad = place_app(store, unit, staging, app.id, versioned)) return bad;
    make_executable(target / app.exe);
  } else if (auto bad = place_model_files(store, unit, staging)) {
    return bad;
  }
  if (unit.kind == "model") copy_model_dll(store, unit, target);

  // Recorded unit by unit, so when a later one fails, the finished dependencies and models stay
  // recorded for the next plan. The application adds no record here; its version pointer waits for
  // record_app.
  bool saved = ctx.record(
      [&](store::Store& recorded) {
        if (unit.kind == "dep") {
          recorded.record_dep_installed(unit.id, unit.version, catalogue::entry_sha256(unit.entry));
        } else if (unit.kind == "model") {
          recorded.record_dep_installed("model:" + unit.id, unit.version,
                                        catalogue::entry_sha256(unit.entry));
        }
      },
      fmt::format("unit:{}@{}", unit.id, unit.version));
  // The unit fails although its files are in place, since without a saved record a later run could
  // not know of them.
  if (!saved) {
    return fmt::format("{} 已落位，但已装记录没写进配置（{}）", unit.id,
                       store.config_path.string());
  }
  download::progress_file_done(ctx, index);
  return std::nullopt;
}

// The version pointer: recorded and saved, and the outcome with it.
void record_app(InstallContext& ctx, const AppInfo& app, const std::string& version,
                const std::string& digest, const std::string& versioned) {
  const std::string& title = app.title;
  // The store in the job record is changed first and then saved, and the save alone decides
  // between success and failure. The manual models are read back from the job record, where
  // install_item put them before the plan.
  ctx.with([&](JobRecord& s) {
    s.store.record_app_installed(app.id, version, digest, versioned);
    InstallOutcome o;
    InstallProgress p;
    if (save_config_logged(s.store, *ctx.records(), fmt::format("app_installed:{}", app.id))) {
      o = InstallOutcome::success();
      o.manual_models = s.manual_models;
      o.manual_model_infos = s.manual_model_infos;
      p.label = fmt::format("{} · 安装完成", title);
      p.stage = std::string(kStageDone);
    } else {
      o = log_install_fail(
          ctx.events(),
          fmt::format(
              "{} 的文件已就位，但版本指针没写进配置（{}）。这不是下载问题：请检查数据盘是否可写，"
              "然后重试。",
              title, s.store.config_path.string()));
      p.label = fmt::format("{} · 配置写入失败", title);
      p.stage = std::string(kStageFailed);
    }
    s.outcome = o;
    s.progress = p;
  });
}

}  // namespace

InstallOutcome install_item(InstallContext& ctx, std::string_view id_view) {
  const std::string id(id_view);
  download::ProgressHost& host = ctx;
  auto [store, catalogue_opt] = ctx.store_and_catalogue();
  if (!catalogue_opt) return log_install_fail(ctx.events(), "清单为空");
  const catalogue::Catalogue& catalogue = *catalogue_opt;
  auto entry_opt = catalogue::find_manifest_entry(catalogue, "apps", id);
  if (!entry_opt) return log_install_fail(ctx.events(), "清单中暂无该应用");
  const Json& entry = *entry_opt;
  if (!catalogue::entry_has_payload(entry))
    return log_install_fail(ctx.events(), "该应用暂无分发包");

  AppInfo app = catalogue::app_info_from_entry(entry);
  app.id = id;  // the records and folders carry the id as asked for
  const std::string& title = app.title;
  const std::string version = str_or_empty(entry, "version");
  download::progress_begin(host, fmt::format("{} {}", title, version));
  prune_staging(store.group_root);
  prune_dead_runs(store);
  // Must stay ahead of the paths below, which join the install folder and the version without
  // further checks.
  if (auto bad = check_app_entry(store, entry, app)) return log_install_fail(ctx.events(), *bad);

  const std::string versioned = fmt::format("{}@{}", app.install_dir, version);
  const fs::path target = store.group_root / versioned;
  const fs::path current = app_install_path(store, id, app.install_dir);
  const std::string digest = catalogue::entry_sha256(entry);

  // Manual models.
  const std::vector<std::string> model_ids = app_model_ids(catalogue, id);
  const ManualModels manual = manual_models(catalogue, model_ids);

  // Already current.
  auto recorded_sha = store.app_sha256(id);
  // The same version under a different digest is installed again; an entry without a digest is
  // judged by version and program alone. Dependencies and models are not looked at on this path.
  if (store.app_version(id) == version && (digest.empty() || recorded_sha == digest) &&
      is_file(current / app.exe)) {
    return finish_already_current(ctx, fmt::format("{} {}", title, version), manual);
  }

  ctx.with([&](JobRecord& s) {
    s.manual_models = manual.ids;
    s.manual_model_infos = manual.infos;
  });
  if (!manual.ids.empty()) download::progress_label_manual(host, title);

  // The plan.
  auto units =
      plan_units(store, catalogue, entry, app, version, target, model_ids, ctx.config().deps);
  if (!units) return log_install_fail(ctx.events(), units.error());

  // Each unit in turn.
  const std::uint32_t count = static_cast<std::uint32_t>(units->size());
  // Strictly one after another, ending at the first failure. Units recorded before it stay
  // recorded, while the application's pointer is not reached.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (auto bad = install_unit(ctx, store, (*units)[i], i, count, app, versioned)) {
      // A stop of the owner is no failure of the install: nothing to report.
      if (ctx.stopping()) return InstallOutcome::failed(std::move(*bad));
      return log_install_fail(ctx.events(), *bad);
    }
  }

  // The version pointer, then the clean-up.
  download::progress_stage_verifying(host, title);
  record_app(ctx, app, version, digest, versioned);
  // Runs whether or not the pointer was saved, since record_app reports only through the job
  // record, from which the outcome is read at the end. `versioned` is passed as the folder to
  // keep, so the one just placed is never a candidate.
  prune_old_app_dirs(store.group_root, app.install_dir, versioned, ctx.records().get());
  prune_pack_cache(store.downloads_dir);
  return ctx.with([](JobRecord& s) { return s.outcome.value_or(InstallOutcome{}); });
}

}  // namespace zyv::install
