/*
 * Chooses, checks and records the folder that holds the manager's data, and moves existing data to
 * a new one. A request passes through core_set_data_root_reply, which settles the typed path to
 * one root per drive and then either switches at once or starts data_root_move_thread on a thread
 * of its own. The move and its observers share one MoveProgress, reached through the core's
 * DataRootMove, which core_migrate_state turns into an answer for polling. Neither way changes the
 * root of the running store: the choice is written to location.json and takes effect after a
 * restart. A move copies and leaves the old files where they are.
 */
#include "api/core/data_root.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "api/core/core_api.h"
#include "service_control/takeover.h"
#include "service_protocol/service_json.h"
#include "state/core_state.h"
#include "store/store.h"
#include "util/files.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/text.h"

namespace zyv::api {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

// Paths and system messages can hold bytes that are not UTF-8. The replace handler puts a
// substitute character there, where the library's default would throw.
std::string dump(const OJson& v) { return v.dump(-1, ' ', false, OJson::error_handler_t::replace); }

// Components of a lexically normal path without the empty piece of a trailing separator.
std::vector<fs::path> components(const fs::path& p) {
  // Iterating a normal path such as "/a/b/" ends with an empty piece for the trailing separator.
  // Dropping it makes "/a/b/" and "/a/b" yield the same pieces.
  std::vector<fs::path> out;
  for (const auto& c : p.lexically_normal()) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

std::string default_root_of(const std::string& mount_point) {
  return store::data_root_on(platform::trim_unicode(mount_point));
}

// The size of the entry itself (a link not followed); 0 when it cannot be read.
std::uint64_t entry_size(const fs::path& p) {
  // Also gives copy_one its result, so the progress counts what arrived at the target.
  const auto s = platform::link_status(p);
  return s ? s->size : 0;
}

// Regular files below `root`, in walk order; links and unreadable entries left out.
std::vector<fs::path> regular_files_below(const fs::path& root) {
  // Walks with an explicit stack instead of recursion. A root that is a regular file gives an
  // empty list, because it cannot be opened as a directory; the move handles that case for its
  // extra entries itself.
  std::vector<fs::path> out;
  std::vector<fs::path> pending = {root};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    std::vector<fs::path> subdirs;
    // The error_code forms keep an unreadable directory from throwing: its listing ends there and
    // the walk goes on with the remaining directories.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto s = platform::link_status(it->path());
      // Links are skipped before the directory test, so a link back to a parent cannot make the
      // walk endless.
      if (!s || s->link) continue;
      if (s->dir) {
        subdirs.push_back(it->path());
      } else if (s->regular) {
        out.push_back(it->path());
      }
    }
    // Depth first in listing order.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(*it);
  }
  return out;
}

// Copies one file over `to` with the source's permission bits; the settings file, which holds
// the API keys, never comes out readable by others.
Result<std::uint64_t> copy_one(const fs::path& from, const fs::path& to) {
  // Overwriting lets a repeated or retried move replace what an earlier try left at the target.
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(Error(ec.message()));
  if (to.filename() == "zyv_config.json") {
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    ec);
  }
  return entry_size(to);
}

OJson reply(bool ok, std::string_view msg) {
  OJson r = OJson::object();
  r["ok"] = ok;
  r["msg"] = std::string(msg);
  return r;
}

// Used for the successful answers of a switch; refusals leave the need_restart key out.
OJson reply(bool ok, std::string_view msg, bool need_restart) {
  OJson r = reply(ok, msg);
  r["need_restart"] = need_restart;
  return r;
}

// A file already at the target wins, so data left there by earlier use is kept. The copy's result
// is dropped: the caller goes on without the file.
void copy_if_absent(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::exists(from, ec) || fs::exists(to, ec)) return;
  (void)copy_one(from, to);
}

}  // namespace

// --- the drive list -------------------------------------------------------------------------

namespace {

// An unset service counts as a machine without drives, which makes validate_data_root refuse every
// path and suggest_data_root answer an empty string.
std::vector<store::VolumeInfo> volumes_of(const CoreServices& services) {
  return services.list_volumes ? services.list_volumes() : std::vector<store::VolumeInfo>{};
}

}  // namespace

// An open core answers from its own copy of the services; before that, as in a first run's picker,
// the pending ones are used.
std::vector<store::VolumeInfo> current_volumes() {
  if (auto core = state::core_slot_get()) return current_volumes(*core);
  return volumes_of(core_services());
}

std::vector<store::VolumeInfo> current_volumes(const state::CoreHandle& core) {
  return volumes_of(core_services(core));
}

// The match is copied out, so the answer outlives a temporary list such as the one the move passes
// in.
std::optional<store::VolumeInfo> drive_of(const fs::path& path,
                                          const std::vector<store::VolumeInfo>& volumes) {
  if (const auto* v = store::volume_for_path(volumes, path.string())) return *v;
  return std::nullopt;
}

// Compares text only: links are not resolved and the disk is not read, so two names for one folder
// count as different.
bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// --- choice and bootstrap file --------------------------------------------------------------

std::string suggest_data_root() { return suggest_data_root(current_volumes()); }

std::string suggest_data_root(const std::vector<store::VolumeInfo>& volumes) {
  const store::VolumeInfo* pick = nullptr;
  for (const auto& v : volumes) {
    if (!v.suitable || v.recommended) continue;
    if (pick == nullptr || v.score >= pick->score) pick = &v;
  }
  // When the first pass chose nothing, the first suitable drive in list order is taken. With none
  // at all the answer is empty, which callers must expect.
  if (pick == nullptr) {
    for (const auto& v : volumes) {
      if (v.suitable) {
        pick = &v;
        break;
      }
    }
  }
  return pick == nullptr ? std::string() : default_root_of(pick->letter);
}

// Turns typed text into the root that will be used, or the reason for refusing it. Nothing is
// created or written here.
Result<std::string> validate_data_root(std::string_view typed) {
  const std::string t = platform::trim_unicode(typed);
  if (t.size() != 1) {
    if (t.empty()) return fail("路径为空");
    if (t.starts_with("//") || t.starts_with("\\\\")) return fail("网络路径不允许作为数据目录");
  }
  if (!t.starts_with("/")) return fail("必须是绝对路径，例如 D:\\ZYV\\data");
  const auto volumes = current_volumes();
  auto drive = drive_of(fs::path(t), volumes);
  if (!drive) {
    // The first component as typed: "/" and the first name after it.
    std::size_t from = t.find_first_not_of('/');
    // For "/Volumes/Disk/x", from is 1 and to is 8, so the message names "/Volumes". A lone "/"
    // has no name after it and stays "/"; a single component has no later slash, and substr then
    // takes the whole text.
    std::string first = "/";
    if (from != std::string::npos) {
      std::size_t to = t.find('/', from);
      first = t.substr(0, to);
    }
    return fail(fmt::format("{} 不存在或未就绪", first));
  }
  if (!drive->suitable) return fail(fmt::format("{} 不可用：{}", drive->letter, drive->advice));
  if (drive->kind == "remote") return fail("网络盘不允许作为数据目录");
  // Only the drive of the typed path counts: the folder typed below it is replaced by the fixed
  // data folder of that drive.
  return default_root_of(drive->letter);
}

// location.json has one writer process: the window (its first run, a change of the data root
// and the end of a move). The service reads it only.
Result<void> save_location_json(const std::string& data_root) {
  const fs::path file = store::location_json_path();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(fmt::format("创建 {} 失败", file.parent_path().string()), {ec.message()});
  OJson v = OJson::object();
  v["data_root"] = data_root;
  v["updated_at"] =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  // The text goes to a sibling, location.json.tmp, and is synced before it replaces the real file.
  // A failed or interrupted write thus leaves the previous location readable.
  fs::path tmp = file;
  tmp.replace_extension("json.tmp");
  if (auto r = platform::write_file_bytes(
          tmp, v.dump(2, ' ', false, OJson::error_handler_t::replace), 0644, /*sync=*/true);
      !r) {
    return std::unexpected(r.error());
  }
  return platform::replace_file(tmp, file);
}

// --- measuring ------------------------------------------------------------------------------

UsageEntry folder_usage(const fs::path& folder, std::string name) {
  // A folder that cannot be read keeps exists false and zero counts, so callers need no separate
  // error path.
  UsageEntry e;
  e.name = std::move(name);
  e.path = folder.string();
  const auto top = platform::file_status(folder);
  if (!top) return e;
  e.exists = true;
  // A plain file counts as one entry of its own size. move_bytes relies on this for "@" entries of
  // the group root that are files.
  if (!top->dir) {
    e.bytes = top->size;
    e.files = 1;
    return e;
  }
  std::vector<fs::path> pending = {folder};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto s = platform::link_status(it->path());
      if (!s || s->link) continue;
      if (s->dir) {
        pending.push_back(it->path());
      } else {
        // Entry sizes are added as reported by the link status, so these are file lengths, not
        // disk blocks used.
        e.bytes += s->size;
        e.files += 1;
      }
    }
  }
  return e;
}

// Tells whether the recorded root already holds downloads. One entry in any of the four folders is
// enough, even an empty subfolder; a missing folder sets ec and is passed over.
bool core_data_dirs() {
  auto root = store::read_location_data_root();
  if (!root) return false;
  for (const char* sub : {"deps", "apps", "models", "downloads"}) {
    std::error_code ec;
    fs::directory_iterator it(fs::path(*root) / sub, ec);
    if (!ec && it != fs::directory_iterator()) return true;
  }
  return false;
}

namespace {

// What a move copies: the data root, plus the versioned ("@") folders of a separate group root.
// The drive picker's offer and the move's room check count the same bytes.
std::uint64_t move_bytes(const store::Store& st, std::vector<fs::path>* extra) {
  std::uint64_t total = folder_usage(st.root, "data_root").bytes;
  // With a shared root the versioned folders were already counted by the first walk; adding them
  // again would double the total and copy them twice.
  if (same_path(st.group_root, st.root)) return total;
  std::error_code ec;
  for (fs::directory_iterator it(st.group_root, ec), end; !ec && it != end; it.increment(ec)) {
    if (util::utf8_lossy(it->path().filename().string()).find('@') == std::string::npos) continue;
    total += folder_usage(it->path(), "app").bytes;
    // Collected in the same pass that counts them, so the copy works on the folders the total was
    // made from.
    if (extra) extra->push_back(it->path());
  }
  return total;
}

}  // namespace

std::uint64_t core_data_root_bytes() {
  auto core = state::core_slot_get();
  if (!core) return 0;
  // The store is cloned inside with and the disk walked afterwards, so a long measurement does not
  // hold up other calls on the core.
  const store::Store st = core->with([](state::CoreState& s) { return s.store.clone(); });
  return move_bytes(st, nullptr);
}

// --- switch and move ------------------------------------------------------------------------

void move_takeover_check(const fs::path& new_root) {
  (void)service::service_takeover_check(service_control(), new_root);
}

std::string core_set_data_root(std::string_view path, bool move, const MoveOptions& options) {
  return dump(core_set_data_root_reply(path, move, options));
}

// Checks run from cheap to costly, and nothing is written until the path is accepted and no other
// move is active.
Json core_set_data_root_reply(std::string_view path, bool move, const MoveOptions& options) {
  if (!move && core_data_dirs()) {
    return reply(false,
                 "这个位置已经下了数据，换地方等于重下一遍；要继续用原来的，或先在设置里清空");
  }
  auto core = state::core_slot_get();
  if (!core) return reply(false, kCoreNotReady);
  auto validated = validate_data_root(path);
  if (!validated) return reply(false, validated.error().message);
  const std::string new_root = *validated;
  const fs::path current = core->with([](state::CoreState& s) { return s.store.root; });
  if (same_path(new_root, current)) return reply(true, "当前已经使用这个位置", false);
  state::DataRootMove& moves = core->data_root_move();
  // Test and reservation happen in one step, so two requests cannot both pass. The reservation
  // covers the time of measuring, before running is set; a plain switch tests the flags but
  // reserves nothing.
  const bool busy = moves.with([&](state::MoveProgress& m) {
    if (m.running || m.reserved) return true;
    if (move) m.reserved = true;
    return false;
  });
  if (busy) return reply(false, "已有迁移任务在进行");

  if (move) {
    const store::Store st = core->with([](state::CoreState& s) { return s.store.clone(); });
    std::vector<fs::path> extra;
    const std::uint64_t total = move_bytes(st, &extra);
    auto drive = drive_of(new_root, current_volumes(*core));
    // An unknown drive counts as having no free space and is refused. As an example, 20 GiB of
    // data needs at least 25 GiB free.
    const std::uint64_t free = drive ? drive->free_bytes : 0;
    // Compared without the overflow of total + 5 GiB.
    const bool room = total <= UINT64_MAX - kMoveHeadroom && free >= total + kMoveHeadroom;
    // Gives up the reservation and sets running in the same step, leaving no gap for a second
    // move. The old progress is reset only after the room check, so a refusal keeps the last
    // move's result visible.
    const bool admitted = moves.with([&](state::MoveProgress& m) {
      m.reserved = false;
      if (!room) return false;
      m = state::MoveProgress{};
      m.target = new_root;
      m.total = total;
      m.running = true;
      return true;
    });
    if (!admitted) {
      return reply(false, fmt::format("目标盘剩余 {}，迁移需要 {} + 5 GB 余量",
                                      store::human_size(free), store::human_size(total)));
    }
    MoveJob job{st.root, fs::path(new_root), std::move(extra), options};
    // Running is already set when the thread is started. If starting throws, the handler must
    // clear it, or later requests would be told that a move is under way.
    try {
      // The move owns the copy's thread; the window polls the progress and restarts after.
      moves.start([&moves, job = std::move(job)]() mutable {
        data_root_move_thread(moves, std::move(job));
      });
    } catch (const std::exception& e) {
      moves.with([&](state::MoveProgress& m) {
        m.running = false;
        m.done = true;
        m.error = e.what();
      });
      return reply(false, fmt::format("启动迁移失败: {}", e.what()));
    }
    OJson r = OJson::object();
    r["ok"] = true;
    r["msg"] = "已开始迁移，完成后重启管理器生效";
    r["need_restart"] = true;
    r["migrating"] = true;
    return r;
  }

  std::error_code ec;
  // The folder is made before its path is recorded, so location.json does not point to a place
  // that could not be created.
  fs::create_directories(new_root, ec);
  if (ec) return reply(false, fmt::format("创建 {} 失败: {}", new_root, ec.message()));
  if (auto r = save_location_json(new_root); !r) {
    return reply(false, fmt::format("写入配置失败: {}", r.error().full()));
  }
  service::write_service_json(new_root);
  // Carries device id, consent and settings over, so the next start on the new root finds them.
  // Failures here do not undo the switch, which is already recorded.
  if (auto c = state::core_slot_get()) {
    c->with([&](state::CoreState& s) {
      const fs::path state_dir = fs::path(new_root) / "state";
      const fs::path config_dir = fs::path(new_root) / "config";
      std::error_code ignored;
      fs::create_directories(state_dir, ignored);
      fs::create_directories(config_dir, ignored);
      copy_if_absent(s.store.state_dir / "device.id", state_dir / "device.id");
      copy_if_absent(s.store.state_dir / "consent.json", state_dir / "consent.json");
      copy_if_absent(s.store.config_path, config_dir / "zyv_config.json");
    });
  }
  return reply(true, fmt::format("已设为 {}", new_root), true);
}

// Copies the data root, then the extra group folders, then records the new root. A file that fails
// is counted and the rest continue.
void data_root_move_thread(state::DataRootMove& move, MoveJob job) {
  const MoveOptions& options = job.options;
  std::uint64_t copied = 0, failed = 0;
  std::string first_failure;

  for (const auto& file : regular_files_below(job.old_root)) {
    fs::path rel = file.lexically_relative(job.old_root);
    // An empty relative path or one that starts with ".." would lead to a target outside the new
    // root's tree.
    if (rel.empty() || *rel.begin() == "..") continue;
    const fs::path target = job.new_root / rel;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    move.with([&](state::MoveProgress& m) { m.current = file.string(); });
    auto first = copy_one(file, target);
    if (first) {
      copied += *first;
    } else {
      // A file in use may be free a moment later, so it gets one more try after the wait. The
      // message kept for the user is the first try's error, and just for the first file that
      // failed.
      std::this_thread::sleep_for(options.retry_wait);
      if (copy_one(file, target)) {
        copied += entry_size(file);
      } else {
        failed += 1;
        if (first_failure.empty())
          first_failure = fmt::format("{}: {}", file.string(), first.error().message);
      }
    }
    move.with([&](state::MoveProgress& m) {
      m.copied = copied;
      m.failed = failed;
    });
  }

  for (const auto& folder : job.extra) {
    // Each extra folder keeps its own name directly below the new root: "bin/x" in "tool@2"
    // arrives as "tool@2/bin/x".
    const std::string name = util::path_file_name(folder);
    const fs::path base = job.new_root / name;
    // An entry of the group root that is a file itself (its name carries the "@" too) was
    // counted in the total: it is copied as itself.
    std::vector<fs::path> files;
    // The link status decides here, since regular_files_below would return nothing for a plain
    // file and the entry would be lost.
    const auto top = platform::link_status(folder);
    if (top && top->regular) {
      files.push_back(folder);
    } else {
      files = regular_files_below(folder);
    }
    for (const auto& file : files) {
      fs::path target = base;
      std::string current = name;
      if (file != folder) {
        const fs::path rel = file.lexically_relative(folder);
        if (rel.empty() || *rel.begin() == "..") continue;
        target = base / rel;
        current = fmt::format("{}/{}", name, rel.string());
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
      }
      if (auto r = copy_one(file, target)) {
        copied += *r;
      } else {
        failed += 1;
      }
      move.with([&](state::MoveProgress& m) {
        m.copied = copied;
        m.failed = failed;
        m.current = std::move(current);
      });
    }
  }

  const std::string new_root = job.new_root.string();
  // Recorded after all copying, so a move cut short leaves the old root in force. The service file
  // and the take-over check follow only if this succeeded, since they refer to the new root.
  const bool recorded = static_cast<bool>(save_location_json(new_root));
  if (recorded) {
    service::write_service_json(new_root);
    if (options.takeover_check) options.takeover_check(job.new_root);
  }
  const std::string last = failed > 0
                               ? fmt::format("{} 个文件被占用未复制（{}）", failed, first_failure)
                               : std::string("完成");
  // Outcome and flags change in one step, so a poller does not see done without its result. Here
  // ok means that the new location was recorded; files left behind show in failed and in the
  // closing text.
  move.with([&](state::MoveProgress& m) {
    m.running = false;
    m.done = true;
    m.ok = recorded;
    m.error = recorded ? "" : "复制完成但写入引导配置失败";
    m.current = last;
    m.copied = copied;
    m.failed = failed;
  });
}

std::string core_migrate_json() { return dump(core_migrate_state()); }

Json core_migrate_state() {
  state::MoveProgress m;
  // Without a core the answer is built from a default MoveProgress, so the caller gets the same
  // keys either way.
  if (auto core = state::core_slot_get()) {
    m = core->data_root_move().with([](const state::MoveProgress& p) { return p; });
  }
  double percent = 0.0;
  // 50 copied of 200 gives 25 percent. The cap matters when files grow after they were measured,
  // and the test for zero avoids a division by it: an empty move shows 0 until done and then 100.
  // A finished move with failed files can stay below 100.
  if (m.total > 0) {
    percent = std::min(static_cast<double>(m.copied) / static_cast<double>(m.total) * 100.0, 100.0);
  } else if (m.done) {
    percent = 100.0;
  }
  OJson r = OJson::object();
  r["running"] = m.running;
  r["done"] = m.done;
  r["ok"] = m.ok;
  r["copied"] = m.copied;
  r["total"] = m.total;
  r["percent"] = percent;
  r["current"] = m.current;
  r["failed"] = m.failed;
  r["error"] = m.error;
  r["target"] = m.target;
  return r;
}

}  // namespace zyv::api
