/*
 * Brings a set of catalogue files into a destination folder through two caches below the downloads
 * folder: the pack cache holds files as delivered, the raw cache holds their unpacked form.
 * download_file_set drives the steps in order: for a pack not yet cached it tries peers, the small
 * bundle and other data roots before HTTP, and nothing is placed until the pending list has been
 * worked off without error. The vectors `files` and `packs` run in parallel, so one index names a
 * file and its pack path throughout. Failures of the cheap sources only send a file on to the next
 * source, while a failed download, unpack or placement ends the set. The peer fetch runs beside
 * these steps and is wound down after placement, before the set is offered to others.
 */
#include "install/file_set.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "download/context.h"
#include "download/engine.h"
#include "install/extract.h"
#include "log/crash.h"
#include "log/event_log.h"
#include "store/volumes.h"
#include "udp_share/udp_share.h"
#include "util/files.h"
#include "util/json_io.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/text.h"

namespace zyv::install {

namespace fs = std::filesystem;
using catalogue::DistFile;
using download::DownloadContext;
using download::ProgressHost;

namespace {

// Takes the lines on packs got without HTTP, so bundle files and copies from other data roots are
// logged here as well as peer transfers.
constexpr std::string_view kUdpLog = "udp.log";
constexpr std::string_view kDownloadLog = "download.log";

// Keeps "no size declared" apart from a size: absent stays absent and switches the size check off,
// 0 stays 0, and -1 becomes UINT64_MAX.
std::optional<std::uint64_t> as_size(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  // A negative size can match no file: keep the check, with a size no file has.
  if (*v < 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(*v);
}

// The has_value flag travels beside the number because value_or(0) alone would make an undeclared
// size look like a declared size of 0.
bool matches(const fs::path& p, std::optional<std::int64_t> size, std::string_view sha256) {
  auto s = as_size(size);
  return catalogue::local_file_matches(p, s.has_value(), s.value_or(0), sha256);
}

std::string sys_text(const std::error_code& ec) { return ec.message(); }

Result<void> make_parent(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return fail(fmt::format("创建目录失败: {}", p.parent_path().string()), {sys_text(ec)});
  return {};
}

// Overwrites in place, so a destination that is a hard link would pass the new bytes on to its
// other names. Callers that may meet such a link remove the destination first.
Result<void> copy_one(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec)
    return fail(fmt::format("复制 {} 到 {} 失败", from.string(), to.string()), {sys_text(ec)});
  return {};
}

// Gives a finished file or folder its final name in one step. Both paths have to be on the same
// volume, as a rename does not copy.
Result<void> rename_path(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec)
    return fail(fmt::format("重命名 {} 到 {} 失败", from.string(), to.string()), {sys_text(ec)});
  return {};
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

void remove_tree_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Looks at the entry itself without following it, so a symbolic link is refused even when it
// points at a regular file. An error counts as no.
bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_regular_file(st);
}

// The small-file bundle of the catalogue, when usable.
struct SmallBundle {
  std::string url;
  std::string sha256;
  std::optional<std::uint64_t> size;
};

// Absent when the catalogue is missing, has no "small_bundle" object, or gives no URL or hash
// there. The hash is required because it also names the bundle's folder and archive.
std::optional<SmallBundle> small_bundle_of(const std::optional<catalogue::Catalogue>& catalogue) {
  const Json* it = catalogue ? catalogue->member("small_bundle") : nullptr;
  if (it == nullptr || !it->is_object()) return std::nullopt;
  SmallBundle b;
  b.url = util::json_str(*it, "url");
  b.sha256 = util::json_str(*it, "sha256");
  if (b.url.empty() || b.sha256.empty()) return std::nullopt;
  // A size out of range makes no usable bundle: the files come from their other sources.
  auto size = catalogue::declared_size(*it, "size");
  if (!size) return std::nullopt;
  // An absent or negative inner value leaves `size` unset: the bundle is still used, and its
  // download is then given no expected size.
  if (*size && **size >= 0) b.size = static_cast<std::uint64_t>(**size);
  return b;
}

// Raises the flag for the lifetime of the object, early returns included. The destructor stores
// false rather than the earlier value, so two of these must not overlap on one context: the first
// to end would clear the flag for the other.
struct ForceSegmented {
  explicit ForceSegmented(DownloadContext& ctx) : ctx_(ctx) { ctx_.force_segmented.store(true); }
  ~ForceSegmented() { ctx_.force_segmented.store(false); }
  ForceSegmented(const ForceSegmented&) = delete;
  ForceSegmented& operator=(const ForceSegmented&) = delete;

 private:
  DownloadContext& ctx_;
};

// Step 2: the bundle folder to take files from, or absent.
std::optional<fs::path> prepare_bundle(const store::Store& store, ProgressHost& host) {
  auto catalogue = host.store_and_catalogue().second;
  auto bundle = small_bundle_of(catalogue);
  if (!bundle) return std::nullopt;
  const fs::path& dl = store.downloads_dir;
  const fs::path folder = dl / "bundle" / bundle->sha256;
  // The marker tells a completely unpacked folder from a mere folder of that name. It is the sole
  // test here for reusing a bundle, with no look at the files inside; take_from_bundle hashes each
  // one it takes.
  const fs::path marker = folder / ".ok";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(marker, ec))) return folder;

  const fs::path archive = dl / "pack" / fmt::format("bundle-{}.zip", bundle->sha256);
  fs::create_directories(archive.parent_path(), ec);
  Result<void> got;
  {
    // Confined to this block so that the flag is down again before the result is handled and
    // before the HTTP downloads of the later step.
    ForceSegmented forced(host.downloads());
    got = download::download_file(host, {.url = bundle->url,
                                         .dest = archive,
                                         .sha256 = bundle->sha256,
                                         .size = bundle->size,
                                         .label = "小文件小包"});
  }
  // Losing the bundle is no error for the set: the caller gets an absent folder and each file goes
  // on to its other sources.
  if (!got) {
    log::append_log_line(store.logs_dir, kDownloadLog,
                         "small_bundle 下载失败，退回逐文件：" + got.error().full());
    return std::nullopt;
  }
  const fs::path tmp = dl / "bundle" / fmt::format(".tmp-{}", bundle->sha256);
  // An interrupted run can leave a half-filled folder under this fixed name; unpacking over it
  // would mix old files with new ones.
  remove_tree_quietly(tmp);
  ec.clear();
  fs::create_directories(tmp, ec);
  bool unpacked = !ec && install::extract_zip_flat(archive, tmp).has_value();
  if (!unpacked) {
    log::append_log_line(store.logs_dir, kDownloadLog, "小包解开失败，退回逐文件");
    remove_tree_quietly(tmp);
    return std::nullopt;
  }
  // Written before the rename, so that the folder carries its marker from the moment it appears
  // under the final name.
  log::soft_fail("download", "写小包解压完成标记 .ok",
                 platform::write_file_bytes(tmp / ".ok", "1"));
  log::soft_fail("download", "小包目录 rename 到正式位置", rename_path(tmp, folder));
  ec.clear();
  // The marker at the final place decides, not the results of the two steps above: if either of
  // them failed, it is missing here and the bundle counts as absent.
  if (fs::exists(fs::symlink_status(marker, ec))) return folder;
  return std::nullopt;
}

// Step 3.3: the file from the bundle folder into the pack cache, verified.
bool take_from_bundle(const fs::path& bundle, const DistFile& f, const fs::path& pack) {
  // Bundle members are looked up by the hash of the pack file, so a file without one cannot be
  // found there.
  if (f.sha256.empty()) return false;
  const fs::path src = bundle / f.sha256;
  std::error_code ec;
  if (!fs::is_regular_file(src, ec)) return false;
  fs::create_directories(pack.parent_path(), ec);
  fs::path tmp = pack;
  // "x.zip" gives "x.bundletmp" in the same folder, which keeps the final rename on one volume.
  tmp.replace_extension("bundletmp");
  remove_quietly(tmp);
  if (!copy_one(src, tmp)) return false;
  // The copy is hashed, not the source, so the bytes that were checked are the very ones renamed
  // into the cache; damage during copying is caught too.
  auto digest = util::file_sha256_hex(tmp);
  if (!digest || !platform::eq_ignore_ascii_case(*digest, f.sha256)) {
    remove_quietly(tmp);
    return false;
  }
  return rename_path(tmp, pack).has_value();
}

// The other data roots a set looks in: the configuration's own list, else its owner's for the
// store's data root, else the volumes' as they are now.
std::vector<fs::path> other_roots_of(const store::Store& store, const FileSetConfig& cfg) {
  // A list that is set but empty also counts: the set then looks in no other root.
  if (cfg.other_roots) return *cfg.other_roots;
  if (cfg.found_roots) return cfg.found_roots->of(store.root);
  return store::other_data_roots(store.root);
}

// Step 3.4: the same pack-cache file of another data root on this machine. `roots` is found
// when the first file of the set needs it.
bool take_from_other_roots(const store::Store& store, const DistFile& f, const fs::path& pack,
                           const FileSetConfig& cfg, std::optional<std::vector<fs::path>>& roots) {
  // The key is the file name to look for in the other root. Only f.sha256 describes the pack's own
  // bytes and can be verified here; with a raw_sha256 or URL key the declared size is the only
  // check at this point, and the unpacked form is tested later in unpack_and_place.
  std::string key;
  bool verify = false;
  if (!f.sha256.empty()) {
    key = f.sha256;
    verify = true;
  } else if (!f.raw_sha256.empty()) {
    key = f.raw_sha256;
  } else {
    key = util::sha256_hex(f.url);
  }
  std::string ext = f.pack == "zip" ? ".zip" : f.pack == "7z" ? ".7z" : "";
  std::error_code ec;
  // Rebuilds the same place under another root. With downloads_dir "/a/downloads", a pack in
  // "/a/downloads/pack" and key "ab12" of type "zip", root "/b" gives
  // "/b/downloads/pack/ab12.zip". An empty `rel` means no such relative path exists.
  fs::path rel = pack.parent_path().lexically_relative(store.downloads_dir);
  std::string folder_name = util::path_file_name(store.downloads_dir);
  if (rel.empty() || folder_name.empty()) return false;
  // The caller's optional outlives this call, so the search for roots happens at most once per
  // set, and an empty answer is remembered as well.
  if (!roots) roots = other_roots_of(store, cfg);
  for (const fs::path& root : *roots) {
    fs::path candidate = root / folder_name / rel / (key + ext);
    if (!is_plain_file(candidate)) continue;
    if (f.size) {
      auto len = fs::file_size(candidate, ec);
      // The negative test comes before the cast, which would otherwise turn -1 into a huge
      // unsigned number.
      if (ec || *f.size < 0 || len != static_cast<std::uint64_t>(*f.size)) continue;
    }
    if (verify) {
      auto digest = util::file_sha256_hex(candidate);
      if (!digest || *digest != f.sha256) continue;
    }
    ec.clear();
    fs::create_directories(pack.parent_path(), ec);
    // A second name for the same bytes costs nothing on the same volume; elsewhere, a copy.
    remove_quietly(pack);
    // Linking needs the name to be free, hence the removal before it. Once linked, both data roots
    // share one file, so a pack must be replaced under its name and never edited in place.
    Result<void> placed = platform::hard_link(candidate, pack);
    if (!placed) placed = copy_one(candidate, pack);
    // A root that cannot deliver is logged and passed over; the next root may still hold a usable
    // copy.
    if (!placed) {
      log::append_log_line(
          store.logs_dir, kUdpLog,
          fmt::format("{} 从 {} 拷贝失败：{}", f.path, root.string(), placed.error().full()));
      continue;
    }
    log::append_log_line(store.logs_dir, kUdpLog,
                         fmt::format("{} 从本地 {} 复用（没有重新下载）", f.path, root.string()));
    return true;
  }
  return false;
}

// Step 5.3: the pack file's unpacked form into `tmp`.
Result<void> unpack_to(const DistFile& f, const fs::path& pack, const fs::path& tmp,
                       const store::Store& store) {
  // Any pack value other than "7z" and "zip" means the file is delivered unpacked, and it is
  // copied as it is.
  if (f.pack == "7z") return install::extract_7z(pack, tmp, store.root);
  if (f.pack == "zip") return unzip_single_file(pack, tmp);
  return copy_one(pack, tmp);
}

}  // namespace

// Prefers the hash of the unpacked bytes, so two different packs with the same contents share one
// entry. The pack's hash comes next, and the hash of the URL serves when the catalogue gives
// neither.
fs::path raw_cache_path(const fs::path& downloads_dir, const DistFile& f) {
  std::string key = !f.raw_sha256.empty() ? f.raw_sha256
                    : !f.sha256.empty()   ? f.sha256
                                          : util::sha256_hex(f.url);
  return downloads_dir / ".cache" / "raw" / key;
}

Result<void> unzip_single_file(const fs::path& archive_path, const fs::path& output) {
  return install::extract_zip_single_file(archive_path, output);
}

namespace {

// A file the peer fetch has delivered and proved: moved to the pack cache, logged.
bool adopt_from_peers(const DistFile& f, const fs::path& pack,
                      const std::optional<udp_share::FetchHandle>& fetch, const fs::path& logs,
                      std::string_view label) {
  // Without a running fetch this is simply a no, and the file goes on to its next source.
  if (!fetch || !udp_share::adopt_fetched_file(fetch->folder, f.path, f.size, f.sha256, pack))
    return false;
  log::append_log_line(logs, kUdpLog,
                       fmt::format("{}: {} 由在线用户 UDP 直传（已校验 sha256）", label, f.path));
  return true;
}

// Step 3: cheap sources, file by file. The value lists the files still missing.
std::vector<std::size_t> take_cheap_sources(const std::vector<DistFile>& files,
                                            const std::vector<fs::path>& packs,
                                            const store::Store& store,
                                            const std::optional<udp_share::FetchHandle>& fetch,
                                            const std::optional<fs::path>& bundle,
                                            std::string_view label, const FileSetConfig& cfg) {
  const fs::path& logs = store.logs_dir;
  std::vector<std::size_t> pending;
  // Shared by all files of the loop and filled by the first one that gets as far as the other
  // roots.
  std::optional<std::vector<fs::path>> other_roots;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const DistFile& f = files[i];
    const fs::path& pack = packs[i];
    // The cache is tested first, so a file already there costs no transfer, and the sources below
    // run only for a missing or mismatching pack.
    if (matches(pack, f.size, f.sha256)) continue;
    if (adopt_from_peers(f, pack, fetch, logs, label)) continue;
    if (bundle && take_from_bundle(*bundle, f, pack)) {
      log::append_log_line(logs, kUdpLog,
                           fmt::format("{}: {} 从小文件小包里取出（sha256 一致）", label, f.path));
      continue;
    }
    if (take_from_other_roots(store, f, pack, cfg, other_roots)) continue;
    // Positions are kept rather than files, because the download step needs the matching entry of
    // `packs` and the file's number within the whole set.
    pending.push_back(i);
  }
  return pending;
}

// Step 4: HTTP, several files at a time; the first failure stops new starts. The peer fetch
// runs all along: a file it has delivered by the time its turn comes is taken from it (on a
// first install the fetch has had no time to connect when the cheap sources are looked at).
Result<void> download_pending(const std::vector<DistFile>& files,
                              const std::vector<fs::path>& packs,
                              const std::vector<std::size_t>& pending,
                              const std::optional<udp_share::FetchHandle>& fetch,
                              const fs::path& logs, ProgressHost& host, std::string_view label,
                              const FileSetConfig& cfg) {
  if (pending.empty()) return {};
  // Hands out positions in `pending`: fetch_add gives each value to one worker only, so no file is
  // downloaded twice. With 5 pending files and 2 workers the values 0 to 4 are shared out, and
  // each worker ends on a value of 5 or more.
  std::atomic<std::size_t> next{0};
  std::mutex error_mu;
  std::optional<std::string> error;
  const std::size_t count = pending.size();
  auto worker = [&]() {
    for (;;) {
      std::size_t k = next.fetch_add(1);
      if (k >= count) return;
      const std::size_t i = pending[k];
      const DistFile& f = files[i];
      if (adopt_from_peers(f, packs[i], fetch, logs, label)) continue;
      auto got = download::download_file(host, {.url = f.url,
                                                .mirrors = f.mirrors,
                                                .dest = packs[i],
                                                .sha256 = f.sha256,
                                                .size = as_size(f.size),
                                                .label = std::string(label),
                                                .file_index = i,
                                                .file_count = files.size()});
      if (!got) {
        {
          std::lock_guard lock(error_mu);
          // Downloads already running when the first one fails may fail too; the last to report is
          // the one returned.
          error = got.error().full();
        }
        // Pushes the counter to the end, so every later fetch_add yields at least `count` and the
        // other workers leave after the file they are on.
        next.store(count);
        return;
      }
    }
  };
  // At least one worker even when max_workers is 0, and never more than there are files: 3 pending
  // with a limit of 8 start 3 threads.
  std::size_t n = std::min(count, std::max<std::size_t>(cfg.max_workers, 1));
  std::vector<std::jthread> workers;
  workers.reserve(n);
  for (std::size_t w = 0; w < n; ++w) workers.emplace_back(worker);
  // The workers use this function's locals by reference and must be finished before it returns.
  // After the join no thread touches `error`, so it is read below without the lock.
  workers.clear();  // joins
  if (error) return fail(*error);
  return {};
}

// Step 5: unpack into the raw cache and place below the destination.
Result<void> unpack_and_place(const fs::path& dest, const std::vector<DistFile>& files,
                              const std::vector<fs::path>& packs, const store::Store& store,
                              ProgressHost& host, const FileSetConfig& cfg) {
  const fs::path& dl = store.downloads_dir;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const DistFile& f = files[i];
    const fs::path raw = raw_cache_path(dl, f);
    // A raw file that still matches skips the unpack, so repeating a set costs only the placement.
    if (!matches(raw, f.raw_size, f.raw_sha256)) {
      if (auto made = make_parent(raw); !made) return fail(made.error());
      // Unpacking goes to a temporary name and is checked there, so the raw cache name is given
      // only to contents that passed the check.
      const fs::path tmp = util::atomic_temp_path(raw);
      remove_quietly(tmp);
      if (auto un = unpack_to(f, packs[i], tmp, store); !un) return fail(un.error());
      if (!matches(tmp, f.raw_size, f.raw_sha256)) {
        // A mismatch ends the whole set; files placed by earlier rounds of the loop stay in the
        // destination.
        remove_quietly(tmp);
        return fail(fmt::format("缓存解包校验失败 {}", f.path));
      }
      remove_quietly(raw);
      if (auto mv = rename_path(tmp, raw); !mv) return fail(mv.error());
    }
    const fs::path target = dest / util::native_rel_path(f.path);
    if (auto made = make_parent(target); !made) return fail(made.error());
    // The target of an earlier run may be a hard link to the raw cache file. Copying over it would
    // write into the shared file or fail because both names are the same file, and a new link
    // needs the name free.
    remove_quietly(target);
    std::error_code ec;
    auto raw_len = fs::file_size(raw, ec);
    // The error test has to come first, because a failed file_size returns the largest possible
    // value and would pass the minimum. Files below hard_link_min are copied, and so are those the
    // system refuses to link, for example across volumes.
    bool linked =
        !ec && raw_len >= cfg.hard_link_min && platform::hard_link(raw, target).has_value();
    if (!linked) {
      if (auto cp = copy_one(raw, target); !cp) return fail(cp.error());
    }
    // Counts placed files, not downloaded ones: after the second of 3 files the record says 2 of
    // 3. The byte count goes back to 0 for the next file, and the returned record and store are
    // what gets written below.
    auto [record, store_copy] = host.edit_progress([&](records::InstallProgress& p) {
      p.done_files = static_cast<std::uint32_t>(i + 1);
      p.total_files = static_cast<std::uint32_t>(files.size());
      p.received = 0;
    });
    download::write_install_progress(host.downloads(), store_copy, record);
  }
  return {};
}

// Step 6: the fetch gets a last chance to end by itself.
void wind_down_fetch(udp_share::FetchHandle& fetch, const fs::path& logs, std::string_view label,
                     const FileSetConfig& cfg) {
  // Measured on the steady clock, so a change of the system time neither shortens nor stretches
  // the wait.
  auto deadline = std::chrono::steady_clock::now() + cfg.fetch_wind_down;
  bool ended = false;
  for (;;) {
    auto st = fetch.child.try_wait();
    if (st) {
      ended = true;
      break;
    }
    // Tested after the poll, so a fetch that has already ended is recognised even with a wind-down
    // time of zero.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(cfg.fetch_poll);
  }
  if (!ended) {
    // The wait after the kill collects the ended process, and its 5-second bound keeps a stuck one
    // from holding up the install.
    fetch.child.kill();
    fetch.child.wait(std::chrono::seconds(5));
  }
  log::append_log_line(logs, kUdpLog, fmt::format("{}: UDP 通道收尾 id={}", label, fetch.key));
}

// Step 7: offer the set to other users; neither outcome changes ours.
void offer_to_peers(const store::Store& store, std::string_view unit_id,
                    const std::vector<DistFile>& files, std::string_view label) {
  const fs::path& logs = store.logs_dir;
  auto seeded = udp_share::udp_seed_start(store, unit_id, files, store.device_id);
  // The result is only logged, since by now the files are in place and the install has succeeded.
  if (seeded) {
    log::append_log_line(logs, kUdpLog,
                         fmt::format("{}: 已开始供源 unit={} id={}", label, unit_id, *seeded));
  } else {
    log::append_log_line(logs, kUdpLog,
                         fmt::format("{}: 暂不做供源（{}）", label, seeded.error().full()));
  }
}

}  // namespace

// Can be called again after a failure: packs and raw files that match their declared size and hash
// are taken from the caches, so the work resumes roughly where it stopped.
Result<void> download_file_set(const fs::path& dest, const std::vector<DistFile>& files,
                               const store::Store& store, download::ProgressHost& host,
                               std::string_view label, std::string_view unit_id,
                               const FileSetConfig& cfg) {
  // Step 1: a peer fetch runs beside everything else.
  auto fetch = udp_share::udp_fetch_start(store, unit_id, files, store.device_id);

  std::vector<fs::path> packs;
  packs.reserve(files.size());
  for (const auto& f : files) packs.push_back(catalogue::pack_cache_path(store, f));

  // Step 2: the small bundle, only when something is missing.
  std::optional<fs::path> bundle;
  bool all_cached = true;
  // Stops at the first missing pack, since one is enough to make the bundle worth preparing.
  for (std::size_t i = 0; i < files.size() && all_cached; ++i) {
    all_cached = matches(packs[i], files[i].size, files[i].sha256);
  }
  if (!files.empty() && !all_cached) bundle = prepare_bundle(store, host);

  // Steps 3 to 5: cheap sources, HTTP, unpack and place.
  const std::vector<std::size_t> pending =
      take_cheap_sources(files, packs, store, fetch, bundle, label, cfg);
  // A failure here returns before anything is placed below `dest`, so earlier contents there stay
  // untouched.
  if (auto got = download_pending(files, packs, pending, fetch, store.logs_dir, host, label, cfg);
      !got)
    return got;
  if (auto placed = unpack_and_place(dest, files, packs, store, host, cfg); !placed) return placed;

  // Step 6: wind down the fetch.
  if (fetch) {
    // Comes after placement because the files no longer depend on the fetch; waiting for it
    // earlier would only delay them.
    wind_down_fetch(*fetch, store.logs_dir, label, cfg);
    fetch.reset();
  }

  // Step 7: seed.
  offer_to_peers(store, unit_id, files, label);
  return {};
}

}  // namespace zyv::install
