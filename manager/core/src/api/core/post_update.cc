/*
 * Clears out caches and half-finished installs after a manager update, and asks the tracker to
 * reset a newly made device id. The thread body looks for the marker in the state folder, raises
 * post_update_running on the core if no install is under way, and hands over to the check. The
 * check uses up the marker before it cleans, so one update leads to one clean-up. The clean-up
 * tallies what it deleted, drops the "deps" records from the config and returns the one-line
 * summary it also logs. The tracker reset comes last and depends only on the store being fresh,
 * not on the clean-up.
 */
#include "api/core/post_update.h"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <tuple>

#include "log/crash.h"
#include "log/event_log.h"
#include "net/http.h"
#include "store/volumes.h"
#include "util/files.h"
#include "util/json_io.h"
#include "zyv/platform/fs.h"

namespace zyv::api {

namespace fs = std::filesystem;

namespace {

// The range runs from the first to the last character that is not white space: " 1.2\n" gives b =
// 1 and e = 3, so three characters, "1.2". Text of nothing but white space gives an empty string,
// which the check takes as no version.
std::string trim_ws(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Adds a counted tree removal to the tally.
void remove_counted(const fs::path& folder, CleanTally& tally) {
  store::CleanTally counted;
  store::remove_tree_counted(folder, counted);
  for (auto& r : counted.removed) tally.removed.push_back(std::move(r));
  tally.freed += counted.freed_bytes;
  tally.blocked += counted.skipped_files;
}

}  // namespace

// Works on the disk alone. `kept` is a fixed list for the caller, not something measured here.
CleanTally clean_download_caches(const fs::path& data_root) {
  CleanTally tally;
  tally.kept = {"config", "state", "logs", "apps", "deps", "models"};
  remove_counted(data_root / "downloads", tally);
  remove_counted(data_root / ".zyvtmp", tally);
  std::error_code ec;
  // The names are gathered before anything is deleted, because a directory iterator makes no
  // promise about entries removed while it runs. A listing error ends the loop and leaves the
  // entries found so far.
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(data_root, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  for (const auto& entry : entries) {
    const std::string name = util::utf8_lossy(entry.filename().string());
    // Only these two patterns are touched, for example ".install_x" or "x.zyvpart"; other entries
    // of the data root stay.
    if (!name.starts_with(".install_") && !name.ends_with(".zyvpart")) continue;
    // The entry itself is examined, not what a link points to. A link therefore goes to fs::remove
    // below, which deletes the link and leaves its target alone.
    const auto st = platform::link_status(entry);
    if (st && st->dir) {
      remove_counted(entry, tally);
      continue;
    }
    std::error_code rm;
    if (fs::remove(entry, rm) && !rm) {
      // A name that shares its blocks with another hard link frees nothing.
      if (st && st->nlink <= 1) tally.freed += st->size;
      tally.removed.push_back(util::utf8_lossy(entry.string()));
    } else {
      ++tally.blocked;
    }
  }
  return tally;
}

// The folder deletions ignore their errors, so a locked file does not keep the later steps from
// running. With config_newer_schema set the caches are still cleaned, but the config file is left
// as it is.
std::string post_update_clean(const store::Store& store, std::string_view version,
                              const log::EventLogPtr& events) {
  std::error_code ec;
  fs::remove_all(store.downloads_dir / ".share", ec);
  fs::remove_all(store.downloads_dir / ".udp", ec);
  CleanTally tally = clean_download_caches(store.root);
  if (!store.config_newer_schema) {
    // The records as the file has them now: the service may have added some since.
    store::Store copy = store.clone();
    // The refresh has to come before the erase: saving a stale copy would write back old install
    // records. The file is saved only if there was a "deps" member to drop.
    copy.refresh_install_records();
    if (copy.config.is_object() && copy.config.erase("deps") > 0) {
      if (auto saved = copy.save_config(); !saved) {
        if (events) {
          events->error("deps_record_clear_failed",
                        fmt::format("{}（config={}）", saved.error().full(),
                                    util::utf8_lossy(store.config_path.string())));
        }
      }
    }
  }
  // The size is shown in units of 1048576 bytes, so 5242880 freed bytes read as "5.0 MB".
  const std::string summary = fmt::format(
      "更新到 {} 后已强制清理：{} 个文件 / {:.1f} MB；已装记录已重置，部分配置（key "
      "等）可能需要重新设置",
      version, tally.removed.size(), static_cast<double>(tally.freed) / 1048576.0);
  log::append_log_line(store.logs_dir, "udp.log",
                       fmt::format("post_update_clean v{}: {}", version, summary));
  if (std::ofstream out(store.state_dir / kPostUpdateLog, std::ios::binary | std::ios::app); out)
    out << summary << "\n";
  return summary;
}

std::optional<std::string> post_update_check(const store::Store& store,
                                             const log::EventLogPtr& events) {
  const fs::path marker = store.state_dir / kPostUpdateMarker;
  std::ifstream in(marker, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // Closed before the removal, since Windows refuses to delete a file that is still open this way.
  in.close();
  const std::string version = trim_ws(util::utf8_lossy(text.str()));
  std::error_code ec;
  // The marker goes before the cleaning starts, so a clean-up that breaks off is not repeated at
  // the next start. A blank marker is removed too, without cleaning.
  fs::remove(marker, ec);
  if (version.empty()) return std::nullopt;
  return post_update_clean(store, version, events);
}

Result<Json> tracker_reset(std::string_view base, std::string_view device_id) {
  if (device_id.empty()) return Json(nullptr);
  // Trailing slashes are dropped so that the path gets exactly one before "reset", whether the
  // configured base ends in none or several.
  std::string trimmed(base);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  const std::string url = fmt::format("{}/reset?device={}", trimmed, device_id);
  net::ClientOptions options;
  options.connect_timeout_ms = 30000;
  net::Client client(options);
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.body = "{}";
  req.headers = {{"User-Agent", "zyv-manager/1.0.0"}};
  req.connect_timeout_ms = 30000;
  req.total_timeout_ms = 45000;
  auto resp = client.perform(req);
  if (!resp) return fail(resp.error().context(fmt::format("连不上 tracker {}", url)));
  // The status is not looked at when the body parses; it appears only in the error text for a body
  // that is not JSON.
  auto reply = util::parse_json_strict_reason(resp->body);
  if (!reply) {
    return fail("tracker 返回不是 JSON",
                {util::is_json_too_deep(reply.error())
                     ? std::string(util::kJsonTooDeep)
                     : fmt::format("HTTP {}: 回复不是 JSON 文本", resp->status)});
  }
  return std::move(*reply);
}

void post_update_thread(state::CoreHandlePtr core) {
  // Hold installs back while the clean-up deletes the download and staging folders; while an
  // install runs, the marker stays for the next start.
  // Installs are refused only while there is a marker to act on.
  auto [store, may_clean, events] = core->with([](state::CoreState& s) {
    std::error_code ec;
    const bool marked = fs::exists(s.store.state_dir / kPostUpdateMarker, ec);
    const bool clean_now = marked && !s.installing;
    // Set in the same call that reads `installing`, so no install can slip in between the test and
    // the flag.
    if (clean_now) s.post_update_running = true;
    return std::tuple(s.store.clone(), clean_now, s.event_log);
  });
  if (may_clean) {
    std::optional<std::string> summary;
    // An exception must not leave here: it would skip the line that lowers the flag, and one that
    // escapes a thread's function ends the process.
    try {
      summary = post_update_check(store, events);
    } catch (...) {
    }
    core->with([](state::CoreState& s) { s.post_update_running = false; });
    if (summary) {
      core->try_with([&](state::CoreState& s) {
        s.event_log->event("download", "post_update_clean", Json{{"msg", *summary}});
      });
    }
  }
  // Uses the clone taken at the start. A failed reset is only printed; there is no second try in
  // this run.
  if (store.fresh) {
    const std::string base = store.config_str("udp.tracker", store::kDefaultTracker);
    auto reply = tracker_reset(base, store.device_id);
    if (!reply) {
      std::cerr << "上报重置失败（不影响使用）: " << reply.error().full() << "\n";
    } else {
      core->try_with([&](state::CoreState& s) {
        s.event_log->event("download", "data_root_reset",
                           Json{{"tracker", base}, {"reply", *reply}});
      });
    }
  }
}

}  // namespace zyv::api
