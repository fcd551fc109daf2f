/*
 * Rates the machine's mounted drives as homes for the data root, finds data roots already on them,
 * and measures or deletes folder trees. list_volumes fills one VolumeInfo per mount, has
 * judge_volume score it, then lets sort_volumes order the list and mark the recommendation. That
 * list feeds find_existing_data_roots, whose candidates data_roots_besides filters against the
 * root in use. Deletion goes through remove_tree_counted, which adds its result to the caller's
 * tally. The one state kept between calls is the answer cached in OtherDataRoots, under its mutex.
 */
#include "store/volumes.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "zyv/platform/fs.h"
#include "zyv/platform/text.h"

namespace zyv::store {
namespace fs = std::filesystem;

namespace {

bool eq_ascii_nocase(std::string_view a, std::string_view b) {
  return platform::ascii_lower(a) == platform::ascii_lower(b);
}

std::string join_notes(const std::vector<std::string>& notes) {
  std::string out;
  for (const auto& n : notes) {
    if (!out.empty()) out += "；";
    out += n;
  }
  return out;
}

// Component-wise: "/a/b" lies in "/a", "/ab" does not.
bool path_within(const fs::path& inner, const fs::path& outer) {
  // The comparison is on the text alone: "." and ".." are folded without reading the disk, and
  // symbolic links are not resolved. An empty path lies within nothing and holds nothing.
  fs::path a = inner.lexically_normal();
  fs::path b = outer.lexically_normal();
  if (a.empty() || b.empty()) return false;
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi) {
    if (bi->empty()) continue;  // the empty piece a trailing separator leaves
    if (ai == a.end() || *ai != *bi) return false;
    ++ai;
  }
  return true;
}

void remove_contents_first(const fs::path& p, std::uint64_t& freed, std::uint64_t& skipped) {
  const auto s = platform::link_status(p);
  if (!s) return;
  std::error_code ec;
  if (s->dir) {
    // The listing is finished before the first deletion, because a directory iterator gives no
    // promise about entries that change while it runs.
    std::vector<fs::path> children;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
      children.push_back(it->path());
    for (const auto& c : children) remove_contents_first(c, freed, skipped);
    fs::remove(p, ec);  // only succeeds once empty; failure is fine
    return;
  }
  if (fs::remove(p, ec) && !ec) {
    // A file with other hard links (a pack-cache file shared into a share folder) keeps its
    // blocks after this name goes.
    if (s->nlink <= 1) freed += s->size;
  } else {
    ++skipped;
  }
}

}  // namespace

std::string human_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t u = 0;
  // The unit is chosen before rounding: 1536 bytes give "1.5 KB", while 1048575 bytes are 1023.999
  // KB, stay in that unit and print as "1024.0 KB".
  while (v >= 1024.0 && u + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

void judge_volume(VolumeInfo& v, const std::string& system_drive) {
  // Everything this function decides is reset first, so a drive can be judged again after its
  // sizes change. Each early return below then leaves score 0, suitable false and only the advice
  // filled; the first check that matches gives the advice.
  v.notes.clear();
  v.advice.clear();
  v.score = 0;
  v.suitable = false;
  if (v.kind == "remote") {
    v.advice = "网络盘不允许作为数据目录";
    return;
  }
  if (v.kind == "fixed" && v.fs_name.empty()) {
    v.advice = "卷未就绪（可能没挂载或没有盘符权限）";
    return;
  }
  // Tested before the free space, so that a drive whose sizes could not be read is reported as
  // unreadable and not as having 0 B left.
  if (v.total_bytes == 0) {
    v.advice = "读取不到容量信息";
    return;
  }
  if (v.free_bytes < kMinDataRootFree) {
    v.advice = fmt::format("剩余 {} ，不足最低 {}", human_size(v.free_bytes),
                           human_size(kMinDataRootFree));
    return;
  }
  std::vector<std::string> notes;
  std::int64_t score = 0;
  // A known ssd value decides; the bus is only the fallback. A SATA disk of unknown type therefore
  // counts as solid, and one known to be rotating does not.
  const bool solid =
      v.ssd ? *v.ssd : (v.bus == "NVMe" || v.bus == "SATA" || v.bus == "SCSI" || v.bus == "SAS");
  if (solid) {
    notes.emplace_back("固态，装模型快");
    score += 120;
  } else {
    notes.emplace_back("机械盘，加载大模型会明显慢");
  }
  if (v.bus == "USB") {
    notes.emplace_back("USB 外置，做种时读写断续");
    score -= 40;
  }
  // From here the score only ranks usable drives; even a negative one stays suitable. A roomy
  // fixed NVMe drive gets 120 + 50 + 40 = 210, the same drive as system drive 120 - 60 + 40 = 100,
  // and a rotating USB disk with 30 GiB free -40 + 50 + 10 = 20.
  if (eq_ascii_nocase(v.letter, system_drive)) {
    notes.emplace_back("系统盘，占满会拖慢 Windows");
    score -= 60;
  } else {
    score += 50;
  }
  if (v.free_bytes < kRoomyDataRootFree) {
    notes.push_back(fmt::format("剩余 {} 够用但不宽裕", human_size(v.free_bytes)));
    score += 10;
  } else {
    notes.push_back(fmt::format("剩余 {} 充裕", human_size(v.free_bytes)));
    score += 40;
  }
  if (v.kind == "removable") {
    notes.emplace_back("可移动盘，拔掉后应用打不开");
    score -= 30;
  }
  v.suitable = true;
  v.score = score;
  v.notes = join_notes(notes);
}

void sort_volumes(std::vector<VolumeInfo>& volumes) {
  std::stable_sort(volumes.begin(), volumes.end(), [](const VolumeInfo& a, const VolumeInfo& b) {
    if (a.suitable != b.suitable) return a.suitable;
    if (a.score != b.score) return a.score > b.score;
    return a.letter < b.letter;
  });
  // Old marks are cleared first, so sorting a list again never leaves two recommended drives. When
  // none is suitable, none is marked.
  for (auto& v : volumes) v.recommended = false;
  for (auto& v : volumes) {
    if (v.suitable) {
      v.recommended = true;
      break;
    }
  }
}

std::vector<VolumeInfo> list_volumes() { return list_volumes(VolumeQuery{}); }

std::vector<VolumeInfo> list_volumes(const VolumeQuery& q) {
  std::vector<VolumeInfo> out;
  for (const auto& m : platform::mounted_volumes(q.sources)) {
    if (m.kind == platform::DriveKind::cdrom) continue;
    VolumeInfo v;
    v.letter = m.mount_point;
    v.root = m.mount_point;
    v.label = m.label;
    v.kind = std::string(platform::drive_kind_name(m.kind));
    v.fs_name = m.fs_type;
    // Without an answer both sizes stay 0, which judge_volume turns into its advice about
    // unreadable capacity.
    if (auto space = platform::volume_space(m.mount_point)) {
      v.total_bytes = space->total_bytes;
      v.free_bytes = space->free_bytes;
    }
    if (m.kind == platform::DriveKind::fixed) {
      auto bus = platform::disk_bus_type(m.mount_point, q.sources);
      v.bus = bus.bus;
      v.ssd = bus.ssd;
    } else {
      v.bus = "Unknown";
    }
    // Needs the kind, sizes, bus and ssd filled in above, and must come before the sort, which
    // reads the verdict.
    judge_volume(v, q.system_drive);
    out.push_back(std::move(v));
  }
  sort_volumes(out);
  return out;
}

TreeSize dir_size(const fs::path& folder, int depth) {
  TreeSize total;
  // The starting folder is depth 0, so a file in folder/a/b/c is counted and one in folder/a/b/c/d
  // is not. For deeper trees the totals are a lower bound.
  if (depth > 3) return total;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto s = platform::link_status(it->path());
    // Links are dropped before the folder test, so a link to a folder can neither add outside
    // files nor lead into a loop.
    if (!s || s->link) continue;
    if (s->dir) {
      TreeSize sub = dir_size(it->path(), depth + 1);
      total.bytes += sub.bytes;
      total.files += sub.files;
    } else if (s->regular) {
      total.bytes += s->size;
      total.files += 1;
    }
  }
  return total;
}

const VolumeInfo* volume_for_path(const std::vector<VolumeInfo>& volumes, std::string_view folder) {
  const fs::path target = fs::path(folder).lexically_normal();
  if (!target.is_absolute()) return nullptr;
  const VolumeInfo* best = nullptr;
  std::size_t best_depth = 0;
  for (const auto& v : volumes) {
    const fs::path mount = fs::path(platform::trim_unicode(v.letter)).lexically_normal();
    if (!mount.is_absolute()) continue;
    // Whole components only; a trailing separator leaves an empty last component.
    std::size_t depth = 0;
    bool prefix = true;
    auto t = target.begin();
    for (auto m = mount.begin(); m != mount.end(); ++m) {
      if (m->empty()) continue;
      if (t == target.end() || *t != *m) {
        prefix = false;
        break;
      }
      ++t;
      ++depth;
    }
    // The deepest mount wins: for "/mnt/data/x", "/" matches with depth 1 and "/mnt/data" with
    // depth 3, the root counting as a component. On a tie the earlier drive stays. The result
    // points into `volumes` and is valid only as long as that vector is unchanged.
    if (prefix && (!best || depth > best_depth)) {
      best = &v;
      best_depth = depth;
    }
  }
  return best;
}

std::vector<DataRootCandidate> find_existing_data_roots() {
  return find_existing_data_roots(list_volumes());
}

std::string data_root_on(std::string_view mount) {
  return fmt::format("{}/{}", platform::trim_trailing_slashes(mount), kDataRootFolderName);
}

std::vector<DataRootCandidate> find_existing_data_roots(const std::vector<VolumeInfo>& volumes) {
  std::vector<DataRootCandidate> out;
  for (const auto& v : volumes) {
    if (v.kind != "fixed") continue;
    const std::string cand = data_root_on(platform::trim_unicode(v.letter));
    const auto top = platform::link_status(cand);
    if (!top || !top->dir) continue;
    TreeSize size = dir_size(cand, 0);
    if (size.files == 0) continue;
    // Stays empty when the root has no readable layout file; the root is listed all the same.
    std::string layout;
    {
      std::ifstream in(fs::path(cand) / "state" / "layout.txt", std::ios::binary);
      if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        layout = platform::trim_unicode(ss.str());
      }
    }
    out.push_back({cand, layout, size.bytes, size.files});
  }
  std::stable_sort(
      out.begin(), out.end(),
      [](const DataRootCandidate& a, const DataRootCandidate& b) { return a.bytes > b.bytes; });
  return out;
}

void remove_tree_counted(const fs::path& folder, CleanTally& tally) {
  if (!platform::link_status(folder)) return;
  // Counted apart from the tally, so that the note below gives the files skipped in this tree and
  // not the sum over all trees.
  std::uint64_t freed = 0, skipped = 0;
  remove_contents_first(folder, freed, skipped);
  tally.freed_bytes += freed;
  tally.skipped_files += skipped;
  // Looking again decides what is recorded: the bare path if the tree is gone, a note if files
  // were skipped. A folder that stays without a skipped file adds no entry.
  if (!platform::link_status(folder)) {
    tally.removed.push_back(folder.string());
  } else if (skipped > 0) {
    tally.removed.push_back(
        fmt::format("{}（{} 个文件正在使用，已跳过）", folder.string(), skipped));
  }
}

StagingCleanReport remove_remote_staging(const fs::path& data_root) {
  StagingCleanReport report;
  // Only reported: nothing below consults this list. These folders stay because their names match
  // none of the removal rules.
  report.kept = {"config", "state", "logs", "apps", "deps", "models"};
  std::vector<fs::path> doomed = {data_root / "downloads", data_root / ".zyvtmp"};
  std::error_code ec;
  // Matches are only collected here and removed after the loop, so the folder does not change
  // while it is being listed.
  for (fs::directory_iterator it(data_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".install_") || name.ends_with(".zyvpart")) doomed.push_back(it->path());
  }
  CleanTally tally;
  for (const auto& p : doomed) remove_tree_counted(p, tally);
  report.removed = std::move(tally.removed);
  report.freed = tally.freed_bytes;
  report.blocked = tally.skipped_files;
  return report;
}

std::vector<fs::path> data_roots_besides(const std::vector<DataRootCandidate>& candidates,
                                         const fs::path& current) {
  std::vector<fs::path> out;
  for (const auto& c : candidates) {
    fs::path p(c.path);
    // Both directions are needed: a candidate inside the current root, or one that contains it,
    // shares files with it. Equal paths match as well.
    if (path_within(p, current) || path_within(current, p)) continue;
    out.push_back(p);
  }
  return out;
}

std::vector<fs::path> other_data_roots(const fs::path& current) {
  return data_roots_besides(find_existing_data_roots(), current);
}

std::vector<fs::path> OtherDataRoots::of(const fs::path& current) {
  std::lock_guard lock(mu_);
  // An unset current_ differs from every path, so the first call always looks. current_ is set
  // only after the search, so if that throws, the next call searches again.
  if (current_ != current) {
    roots_ = find_ ? data_roots_besides(find_(), current) : other_data_roots(current);
    current_ = current;
  }
  return roots_;
}

}  // namespace zyv::store
