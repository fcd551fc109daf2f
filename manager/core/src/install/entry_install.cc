/*
 * Turns one catalogue unit into a checked staging folder and clears what earlier runs left on
 * disk. install_dist_entry refuses bad units first, then fetches either a whole file list or one
 * pack, unpacks it, and hands the folder to the caller only after the last check. The staging
 * folder's name is the state shared between the two halves: it carries the process id that
 * leftover_pid later reads back, so that prune_dead_runs can tell a finished run from a live one.
 * The prune functions ignore failures and work by process id, age or total size.
 */
#include "install/entry_install.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "catalogue/dist.h"
#include "catalogue/reading.h"
#include "download/engine.h"
#include "install/extract.h"
#include "install/file_set.h"
#include "install/place.h"
#include "util/files.h"
#include "util/json_io.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/process.h"
#include "zyv/platform/system.h"
#include "zyv/platform/text.h"

namespace zyv::install {
namespace fs = std::filesystem;

namespace {

// The marker counts anywhere in the url, so "a.7z?x=1" and "A.7Z" both match. The pack's cache
// name and the choice of extractor both rest on this answer and so agree.
bool is_7z_url(std::string_view url) {
  return platform::ascii_lower(url).find(".7z") != std::string::npos;
}

// Written by staging_folder and matched by leftover_pid and prune_dead_runs; with a different
// prefix, folders already on disk would no longer be recognised.
constexpr std::string_view kStagingPrefix = ".install_";

// Last-write time of the entry itself (a link is not followed), in nanoseconds.
bool mtime_of(const fs::path& p, std::int64_t& ns) {
  const auto st = platform::link_status(p);
  if (!st) return false;
  ns = st->mtime_ns;
  return true;
}

// Last written more than a day before `now_ns`, in whole seconds: 86,400.9 s is still a day,
// 86,401 s is more. An entry whose time cannot be read, or lies ahead, is not.
bool older_than_a_day(const fs::path& p, std::int64_t now_ns) {
  std::int64_t m = 0;
  if (!mtime_of(p, m)) return false;
  return now_ns > m && (now_ns - m) / 1'000'000'000 > kStagingMaxAge.count();
}

// The type is read without following links, so a link to a folder is removed as a link and the
// folder it points to keeps its content.
void remove_entry_quietly(const fs::path& p) {
  std::error_code ec;
  if (fs::symlink_status(p, ec).type() == fs::file_type::directory) {
    fs::remove_all(p, ec);
  } else {
    fs::remove(p, ec);
  }
}

// The names in `dir` (not recursively); empty when it cannot be listed.
std::vector<fs::path> entries_of(const fs::path& dir) {
  // The names are gathered before the caller acts on them, so removing entries does not disturb a
  // running directory iteration. An error midway ends the list with what was read so far.
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path());
  return out;
}

// The staging folder of a failed run goes with the failure: it may hold a whole unpacked
// package, and nothing reads it again.
struct RemoveUnlessKept {
  fs::path path;
  bool keep = false;
  ~RemoveUnlessKept() {
    if (keep) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

fs::path staging_folder(const store::Store& store, std::string_view kind, std::string_view word,
                        std::uint64_t index, std::int64_t unix_seconds) {
  return staging_folder(store, kind, word, index, unix_seconds, platform::process_id());
}

// For word "dep", index 2, second 1700000000 and pid 41 the name is
// ".install_dep_2_1700000000_p41".
fs::path staging_folder(const store::Store& store, std::string_view kind, std::string_view word,
                        std::uint64_t index, std::int64_t unix_seconds, int pid) {
  const fs::path parent = kind == "app" ? store.group_root / ".zyvtmp" : store.downloads_dir;
  return parent / fmt::format("{}{}_{}_{}_p{}", kStagingPrefix, word, index, unix_seconds, pid);
}

std::optional<int> leftover_pid(std::string_view name) {
  std::string_view digits;
  if (name.starts_with(kStagingPrefix)) {
    // The last "_p" counts because the word may hold one too: ".install_my_pkg_0_1700000000_p41"
    // gives 41. Without a pid at the end, ".install_my_pkg_0_17" leaves "kg_0_17", which the digit
    // check turns away.
    const auto at = name.rfind("_p");
    if (at == std::string_view::npos) return std::nullopt;
    digits = name.substr(at + 2);
  } else {
    const auto at = name.rfind(".tmp");
    // A stem is required before ".tmp": "state.json.tmp812" gives 812, while ".tmp812" and
    // "state.json.tmp" give nothing.
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    digits = name.substr(at + 4);
  }
  // Process ids stay below 2^22 on Linux; nine digits always fit an int.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  int pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0) return std::nullopt;
  return pid;
}

std::optional<std::string> unit_refusal(const InstallUnit& unit) {
  if (!catalogue::id_is_one_component(unit.id)) return catalogue::unsafe_id_text(unit.id);
  auto files = catalogue::dist_files(unit.entry);
  if (!files) return files.error().full();
  if (unit.kind != "model") return std::nullopt;
  // Every model has a folder of its own below "models"; a path into another one would
  // overwrite that model's files.
  const std::string own = unit.id + "/";
  // The slash in `own` keeps similar ids apart: for the id "m1", "m1/a.bin" passes, "m10/a.bin" is
  // refused, and so is the bare "m1/", which names no file.
  for (const auto& f : *files) {
    if (!f.path.starts_with(own) || f.path.size() == own.size())
      return fmt::format("分发文件路径不能越界: {}", f.path);
  }
  return std::nullopt;
}

fs::path entry_pack_path(const fs::path& downloads_dir, const Json& entry) {
  const std::string url = util::json_str(entry, "url");
  catalogue::DistFile f;
  f.url = url;
  f.sha256 = util::json_str(entry, "sha256");
  f.pack = is_7z_url(url) ? "7z" : "zip";
  return catalogue::pack_cache_path(downloads_dir, f);
}

// On success the staging folder belongs to the caller; on failure it is removed here. The text of
// a failure names the stage that failed: download, unpacking, digest check or empty content.
Result<fs::path> install_dist_entry(download::ProgressHost& host, const FileSetConfig& config,
                                    const store::Store& store, const InstallUnit& unit,
                                    std::string_view label, std::string_view word,
                                    std::uint64_t index) {
  const Json& entry = unit.entry;
  if (auto refused = unit_refusal(unit)) return fail(*refused);
  // An entry whose file list cannot be read fails before anything is staged or requested.
  auto listed = catalogue::dist_files(entry);
  if (!listed) return fail(listed.error());
  std::vector<catalogue::DistFile> files = std::move(*listed);
  const fs::path staging =
      staging_folder(store, unit.kind, word, index, static_cast<std::int64_t>(std::time(nullptr)));
  std::error_code ec;
  // The name repeats when the same process stages the same word and index within one second, so
  // old content is cleared before the folder is made.
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  // From here on every early return, and an exception too, takes the staging folder away.
  RemoveUnlessKept cleanup{staging};
  {
    // The block lets go of the cached catalogue before the long download starts; only the urls
    // added to `files` outlive it.
    auto [state_store, cached] = host.store_and_catalogue();
    (void)state_store;
    std::vector<catalogue::Mirror> mirrors;
    if (cached) mirrors = catalogue::parse_mirrors(cached->value("mirrors"));
    catalogue::add_mirror_urls(files, mirrors);
  }

  // One file without a url sends the whole entry down the single-pack road. The empty test is
  // needed because all_of is true for an empty list.
  const bool multi = !files.empty() && std::all_of(files.begin(), files.end(),
                                                   [](const auto& f) { return !f.url.empty(); });
  if (multi) {
    auto got = download_file_set(staging, files, store, host, label, unit.id, config);
    if (!got) return fail(fmt::format("下载/解包失败: {}", got.error().message));
  } else {
    const std::string url = util::json_str(entry, "url");
    if (url.empty()) return fail("分发条目缺少 url");
    const std::string sha256 = util::json_str(entry, "sha256");
    std::optional<std::uint64_t> size;
    // Only an integer "size" is used: 1024 is passed on as the expected size, -1 leaves it unset,
    // and a text such as "1024" is ignored.
    if (const Json* s = util::json_member(entry, "size"); s && s->is_number_integer()) {
      auto declared = catalogue::declared_size(entry, "size");
      if (!declared) return fail(declared.error());
      if (**declared >= 0) size = static_cast<std::uint64_t>(**declared);
    }
    const fs::path pack = entry_pack_path(store.downloads_dir, entry);
    const Json* mirror_list = util::json_member(entry, "mirrors");
    // "mirror" is consulted only when the entry has no "mirrors" member; the two lists are not
    // merged.
    if (!mirror_list) mirror_list = util::json_member(entry, "mirror");
    const std::vector<std::string> mirrors = catalogue::parse_str_list(mirror_list);

    auto got = download::download_file(host, {.url = std::string(url),
                                              .mirrors = mirrors,
                                              .dest = pack,
                                              .sha256 = std::string(sha256),
                                              .size = size,
                                              .label = std::string(label)});
    if (!got) return fail(fmt::format("下载失败: {}", got.error().message));

    download::progress_stage_extracting(host);

    // A 7z pack must hold exactly one file, which lands as "payload" whatever its packed name; a
    // zip keeps its folder tree. The data root is passed because the external 7-Zip program may be
    // looked up there.
    auto unpacked = is_7z_url(url) ? extract_7z(pack, staging / "payload", store.root)
                                   : extract_zip(pack, staging);
    if (!unpacked) return fail(fmt::format("解压失败: {}", unpacked.error().message));

    const auto pairs = catalogue::entry_file_digests(entry);
    if (!pairs.empty()) {
      auto checked = catalogue::verify_entry_files(staging, pairs);
      if (!checked) return fail(fmt::format("文件校验失败: {}", checked.error().message));
    }
    // Reached only after unpacking and the digest check have succeeded; after a failure there the
    // pack stays in the cache.
    fs::remove(pack, ec);
  }

  // Unpacking can succeed with no files, since the zip reader skips links and names that leave the
  // folder, so success alone does not prove there is content.
  if (!download::dir_has_content(staging))
    return fail(fmt::format("分发内容为空（{}）：下载/解包结束但一个文件都没有", unit.id));
  if (unit.kind == "model") {
    if (auto bad = staged_model_error(staging, unit.id)) return fail(*bad);
  }
  // Must stay behind the last check, as the guard removes the folder on return unless this is set.
  cleanup.keep = true;
  return staging;
}

void prune_staging(const fs::path& folder) {
  prune_staging(folder, std::chrono::system_clock::now());
}

void prune_staging(const fs::path& folder, std::chrono::system_clock::time_point now) {
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Age alone decides here: neither the name's prefix nor its process id is looked at.
  for (const auto& p : entries_of(folder / ".zyvtmp")) {
    if (older_than_a_day(p, now_ns)) remove_entry_quietly(p);
  }
}

void prune_dead_runs(const store::Store& store) {
  prune_dead_runs(store, std::chrono::system_clock::now());
}

// Works in two passes: staging entries in the downloads folder and ".zyvtmp", then temporary files
// in the folders that atomic writes use.
void prune_dead_runs(const store::Store& store, std::chrono::system_clock::time_point now) {
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const int self = platform::process_id();
  // A process id that is alive may be a later process that got the id again: its leftover
  // stays (it costs disk, never another run's files).
  auto gone = [self](std::optional<int> pid) {
    // A name without a process id is never "gone", so unrelated files survive both passes unless
    // the age rule for staging folders applies.
    return pid && *pid != self && !platform::process_alive(static_cast<pid_t>(*pid));
  };
  for (const fs::path& dir : {store.downloads_dir, store.group_root / ".zyvtmp"}) {
    for (const auto& p : entries_of(dir)) {
      const std::string name = p.filename().string();
      if (!name.starts_with(kStagingPrefix)) continue;
      const auto pid = leftover_pid(name);
      // Folders of earlier versions carry no process id: their age decides.
      if (gone(pid) || (!pid && dir == store.downloads_dir && older_than_a_day(p, now_ns)))
        remove_entry_quietly(p);
    }
  }
  // The folders that atomic writes of the install road and the cycle write into: the
  // settings, the state records, the unpacked single-file packs, the staged-update marker,
  // and each peer fetch's folder (its want list).
  std::vector<fs::path> written = {store.config_path.parent_path(), store.state_dir,
                                   store.downloads_dir / ".cache" / "raw", store.root / "updates"};
  for (const auto& p : entries_of(store.downloads_dir / ".udp")) {
    std::error_code ec;
    if (fs::symlink_status(p, ec).type() == fs::file_type::directory) written.push_back(p);
  }
  for (const fs::path& dir : written) {
    // Folders and staging names are passed over, leaving this pass only single files whose name
    // ends in ".tmp<pid>".
    for (const auto& p : entries_of(dir)) {
      const std::string name = p.filename().string();
      std::error_code ec;
      if (name.starts_with(kStagingPrefix) ||
          fs::symlink_status(p, ec).type() == fs::file_type::directory)
        continue;
      if (gone(leftover_pid(name))) fs::remove(p, ec);
    }
  }
}

void prune_pack_cache(const fs::path& folder) {
  const fs::path cache = folder / ".cache";
  std::error_code ec;
  // A ".cache" that is a link is left alone, so trimming never reaches files outside through it.
  if (fs::symlink_status(cache, ec).type() != fs::file_type::directory) return;
  struct Rec {
    std::uint64_t size;
    std::int64_t mtime;
    fs::path path;
  };
  std::vector<Rec> recs;
  std::uint64_t total = 0;
  for (fs::recursive_directory_iterator
           it(cache, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    const auto st = platform::link_status(it->path());
    if (!st || !st->regular) continue;
    recs.push_back({st->size, st->mtime_ns, it->path()});
    total += st->size;
  }
  // The gap between limit and floor keeps the next few packs from triggering a trim again. At 6.5
  // GB with the oldest files 1 GB each, the first removal leaves 5.5 GB, still above the floor,
  // and the second leaves 4.5 GB and ends the loop.
  if (total <= kPackCacheLimit) return;
  std::sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) {
    // Equal times fall back to the path, so the order of removal does not depend on the directory
    // listing.
    return a.mtime != b.mtime ? a.mtime < b.mtime : a.path < b.path;
  });
  for (const auto& r : recs) {
    if (total < kPackCacheFloor) break;
    std::error_code rec;
    // Only a real removal lowers the total; a file that cannot be removed still counts, and the
    // loop goes on to newer ones. The comparison keeps the unsigned total from wrapping below
    // zero.
    if (fs::remove(r.path, rec) && !rec) total = total > r.size ? total - r.size : 0;
  }
}

}  // namespace zyv::install
