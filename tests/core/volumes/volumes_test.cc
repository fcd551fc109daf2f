/*
 * Checks how the store judges, ranks and lists drives, measures and deletes folders, and finds
 * data roots left on other drives. Most volume records are built by hand, passed through
 * judge_volume and then through sort_volumes, in that order, since the sort works on the verdict
 * and score the first call writes. Tests that need files build a small tree in a temporary folder,
 * with a made-up sysfs and mount table where mounts are read. A few cases query the real machine
 * and assert just what should hold on any host.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "store/volumes.h"
#include "support/temp.h"

namespace {

namespace fs = std::filesystem;
using namespace zyv::store;
using zyv::testing::TempDir;
using zyv::testing::write_text;

// 64-bit on purpose: 2048 * 1024 * GiB is 2^51, far beyond 32 bits.
constexpr std::uint64_t GiB = 1ull << 30;

// Callers pass paths whose parent folders do not exist yet and rely on write_text to create them.
void put(const fs::path& p, std::size_t bytes) { write_text(p, std::string(bytes, 'x')); }

// Builds a volume as it stands before judging, with score, advice and notes at their defaults. The
// total is 100 GiB above the free space, so even drive(..., 0, ...) has a readable capacity unless
// a test clears it.
VolumeInfo drive(std::string letter, std::string kind, std::uint64_t free_bytes,
                 std::optional<bool> ssd, std::string bus = "Unknown") {
  VolumeInfo v;
  v.letter = letter;
  v.root = letter;
  v.kind = std::move(kind);
  v.fs_name = "ext4";
  v.total_bytes = free_bytes + 100 * GiB;
  v.free_bytes = free_bytes;
  v.ssd = ssd;
  v.bus = std::move(bus);
  return v;
}

// Units step by 1024 with one decimal, except plain bytes, which stay whole: 1536 / 1024 gives
// "1.5 KB". TB is the last unit, so larger sizes keep counting in it.
TEST(HumanSize, Units) {
  struct Case {
    std::uint64_t in;
    const char* out;
  } cases[] = {{0, "0 B"},
               {512, "512 B"},
               {1023, "1023 B"},
               {1024, "1.0 KB"},
               {1536, "1.5 KB"},
               {1048576, "1.0 MB"},
               {25 * GiB, "25.0 GB"},
               {1024 * GiB, "1.0 TB"},
               {2048ull * 1024 * GiB, "2048.0 TB"}};
  for (const auto& c : cases) EXPECT_EQ(human_size(c.in), c.out) << c.in;
}

// Every verdict goes back into the volume itself: suitable, advice (why it is refused), notes
// (remarks on a usable one) and score. A refused volume has score 0.
TEST(JudgeVolume, VerdictsScoresAndNotes) {
  auto v = drive("/data", "fixed", 24 * GiB, false);
  judge_volume(v, "/");
  EXPECT_FALSE(v.suitable);
  EXPECT_EQ(v.advice, "剩余 24.0 GB ，不足最低 25.0 GB");
  EXPECT_EQ(v.score, 0);
  EXPECT_EQ(v.notes, "");

  v = drive("/data", "fixed", 25 * GiB, false);
  // The minimum is inclusive: exactly 25 GiB passes where 24 GiB failed.
  judge_volume(v, "/");
  EXPECT_TRUE(v.suitable);
  EXPECT_EQ(v.notes, "机械盘，加载大模型会明显慢；剩余 25.0 GB 够用但不宽裕");
  // Compare /srv below, also a fixed spinning disk: it scores 90, so the 30 points between them
  // come from free space.
  EXPECT_EQ(v.score, 60);

  v = drive("/", "fixed", 100 * GiB, true);
  // The second argument names the system drive. Here it equals the volume's letter, which adds the
  // system drive remark.
  judge_volume(v, "/");
  EXPECT_EQ(v.score, 100);
  EXPECT_EQ(v.notes, "固态，装模型快；系统盘，占满会拖慢 Windows；剩余 100.0 GB 充裕");

  v = drive("/srv", "fixed", 500 * GiB, false);
  judge_volume(v, "/");
  EXPECT_EQ(v.score, 90);

  // No seek answer: the bus decides.
  v = drive("/nv", "fixed", 500 * GiB, std::nullopt, "NVMe");
  // With ssd unset the NVMe bus counts as solid state: 210 points against 90 for the spinning disk
  // with the same 500 GiB free.
  judge_volume(v, "/");
  EXPECT_EQ(v.score, 210);

  v = drive("/media/u/usb", "removable", 70 * GiB, true, "USB");
  judge_volume(v, "/");
  // Kept as a sum so that each adjustment stays visible; the total is 140.
  EXPECT_EQ(v.score, 120 - 40 + 50 + 40 - 30);
  EXPECT_EQ(
      v.notes,
      "固态，装模型快；USB 外置，做种时读写断续；剩余 70.0 GB 充裕；可移动盘，拔掉后应用打不开");

  // Volumes refused for a reason other than lack of space, each with its own advice text.
  struct Bad {
    VolumeInfo v;
    const char* advice;
  } bad[] = {
      {drive("/mnt/nas", "remote", 900 * GiB, std::nullopt), "网络盘不允许作为数据目录"},
      {[] {
         // Capacity and free space stay large, so the empty file system name alone must cause the
         // refusal.
         auto x = drive("/x", "fixed", 900 * GiB, true);
         x.fs_name.clear();
         return x;
       }(),
       "卷未就绪（可能没挂载或没有盘符权限）"},
      {[] {
         auto x = drive("/y", "unknown", 0, std::nullopt);
         // Free space is 0 as well, yet the advice must speak of unreadable capacity and not of
         // too little space, so the capacity has to be checked first.
         x.total_bytes = 0;
         return x;
       }(),
       "读取不到容量信息"},
  };
  for (auto& b : bad) {
    judge_volume(b.v, "/");
    EXPECT_EQ(b.v.advice, b.advice);
    EXPECT_FALSE(b.v.suitable);
    EXPECT_EQ(b.v.score, 0);
  }
}

// The input is deliberately out of order. After sorting, the first volume alone carries the
// recommendation.
TEST(SortVolumes, SuitableFirstThenScoreThenLetter) {
  std::vector<VolumeInfo> v = {
      drive("/z", "fixed", 10 * GiB, true), drive("/b", "fixed", 500 * GiB, false),
      drive("/a", "fixed", 500 * GiB, false), drive("/", "fixed", 100 * GiB, true)};
  for (auto& x : v) judge_volume(x, "/");
  sort_volumes(v);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].letter, "/");   // 100
  EXPECT_EQ(v[1].letter, "/a");  // 90, same as /b: by letter
  EXPECT_EQ(v[2].letter, "/b");
  EXPECT_EQ(v[3].letter, "/z");  // unsuitable
  EXPECT_TRUE(v[0].recommended);
  EXPECT_FALSE(v[1].recommended);
  EXPECT_FALSE(v[2].recommended);
  EXPECT_FALSE(v[3].recommended);

  // Being first is not enough: 1 GiB is under the minimum, so nothing is recommended.
  std::vector<VolumeInfo> none = {drive("/z", "fixed", GiB, true)};
  judge_volume(none[0], "/");
  sort_volumes(none);
  EXPECT_FALSE(none[0].recommended);
}

// A recorded mount table whose mount points are real folders, so their space can be read.
TEST(ListVolumes, FromRecordedTables) {
  TempDir t;
  const fs::path sys = t.path() / "sys";
  // The ata3 part of this path is what tells the bus in this tree; it is expected to come out as
  // SATA.
  const std::string disk =
      "devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sda";
  fs::create_directories(sys / disk / "sda1");
  // Marks sda1 as a partition. The removable and rotational files sit with the parent disk sda, so
  // the lookup has to climb from the partition to the disk.
  std::ofstream(sys / disk / "sda1" / "partition") << "1\n";
  std::ofstream(sys / disk / "removable") << "0\n";
  fs::create_directories(sys / disk / "queue");
  // 0 means the disk does not spin, which becomes ssd = true below.
  std::ofstream(sys / disk / "queue" / "rotational") << "0\n";
  fs::create_directories(sys / "dev/block");
  // Ties the device number 8:1 from the mount table to its sysfs folder. The relative target
  // climbs from dev/block back to the sysfs root.
  fs::create_directory_symlink("../../" + disk + "/sda1", sys / "dev/block/8:1");
  fs::create_directories(t.path() / "by-label");
  // The target does not exist in this tree, so the label must come from matching the link's target
  // name, sda1, to the mount source /dev/sda1.
  fs::create_symlink("../../sda1", t.path() / "by-label" / "DATA");
  const fs::path fixed = t.path() / "fixed", nas = t.path() / "nas", ram = t.path() / "ram";
  for (const auto& p : {fixed, nas, ram}) fs::create_directories(p);
  // Four mounts go in and three volumes come out: proc is no place for data and is dropped.
  std::ofstream(t.path() / "mountinfo")
      << "30 1 8:1 / " << fixed.string() << " rw,relatime - ext4 /dev/sda1 rw\n"
      << "31 1 0:50 / " << nas.string() << " rw - nfs4 nas:/e rw\n"
      << "32 1 0:51 / " << ram.string() << " rw - tmpfs tmpfs rw\n"
      << "33 1 0:52 / /proc rw - proc proc rw\n";
  VolumeQuery q;
  q.sources.mountinfo = t.path() / "mountinfo";
  q.sources.sysfs = sys;
  q.sources.by_label = t.path() / "by-label";
  q.system_drive = fixed.string();
  auto v = list_volumes(q);
  ASSERT_EQ(v.size(), 3u);
  const VolumeInfo* f = nullptr;
  for (const auto& x : v)
    if (x.letter == fixed.string()) f = &x;
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->root, fixed.string());
  EXPECT_EQ(f->kind, "fixed");
  EXPECT_EQ(f->label, "DATA");
  EXPECT_EQ(f->fs_name, "ext4");
  EXPECT_EQ(f->bus, "SATA");
  EXPECT_EQ(f->ssd, std::optional<bool>(true));
  // The space is that of the real disk under the temporary folder, so no exact figure can be
  // expected.
  EXPECT_GT(f->total_bytes, 0u);
  for (const auto& x : v) {
    if (x.kind == "remote") {
      EXPECT_EQ(x.advice, "网络盘不允许作为数据目录");
      EXPECT_EQ(x.bus, "Unknown");
    }
    if (x.kind == "ramdisk") {
      EXPECT_EQ(x.bus, "Unknown");
      EXPECT_FALSE(x.ssd.has_value());
    }
  }
  EXPECT_EQ(v.back().kind, "remote");  // unsuitable ones sort last
}

// Each size is a different power of ten, so the total shows which files were counted: 1 + 10 + 100
// + 1000 = 1111. The five-digit sizes of the deeper file and of the link target would stand out at
// once. A missing folder gives zeros, not an error.
TEST(DirSize, FourLevelsNoLinks) {
  TempDir t;
  const fs::path c = t.path() / "c";
  put(c / "f0", 1);
  put(c / "a" / "f1", 10);
  put(c / "a" / "b" / "f2", 100);
  put(c / "a" / "b" / "x" / "f3", 1000);
  put(c / "a" / "b" / "x" / "y" / "f4", 10000);  // five levels down: not counted
  put(t.path() / "outside" / "big", 50000);
  fs::create_directory_symlink(t.path() / "outside", c / "lnk");
  fs::create_symlink(t.path() / "outside" / "big", c / "flnk");
  auto s = dir_size(c);
  EXPECT_EQ(s.files, 4u);
  EXPECT_EQ(s.bytes, 1111u);
  EXPECT_EQ(dir_size(t.path() / "missing").files, 0u);
}

TEST(FindExistingDataRoots, OnlyFixedDrivesWithFilesLargestFirst) {
  TempDir t;
  auto d = [&](const char* n) { return (t.path() / n).string(); };
  put(t.path() / "d1" / kDataRootFolderName / "models" / "m.bin", 300);
  // Writes an empty file first so that the state folder exists; the ofstream on the next line
  // would not create it.
  put(t.path() / "d1" / kDataRootFolderName / "state" / "layout.txt", 0);
  std::ofstream(t.path() / "d1" / kDataRootFolderName / "state" / "layout.txt") << " 7\n";
  put(t.path() / "d2" / kDataRootFolderName / "apps" / "a.exe", 5000);
  // Folders without a single file do not make a data root.
  fs::create_directories(t.path() / "d3" / kDataRootFolderName / "empty" / "deeper");
  put(t.path() / "d4" / kDataRootFolderName / "x", 10);  // removable: not looked at
  put(t.path() / "real" / "y", 10);
  fs::create_directories(t.path() / "d5");
  // A data root that is itself a link is passed over, although its target holds a file.
  fs::create_directory_symlink(t.path() / "real", t.path() / "d5" / kDataRootFolderName);
  // d1 is given with a trailing slash to show that the joined path does not get a double one.
  std::vector<VolumeInfo> vols = {drive(d("d1") + "/", "fixed", 0, {}),
                                  drive(d("d2"), "fixed", 0, {}), drive(d("d3"), "fixed", 0, {}),
                                  drive(d("d4"), "removable", 0, {}),
                                  drive(d("d5"), "fixed", 0, {})};
  auto c = find_existing_data_roots(vols);
  ASSERT_EQ(c.size(), 2u);
  // d2 with 5000 bytes comes before d1 with 300 + 3, the 3 being the layout text " 7\n".
  EXPECT_EQ(c[0].path, d("d2") + "/" + kDataRootFolderName);
  EXPECT_EQ(c[0].bytes, 5000u);
  // A missing layout file leaves the text empty but does not rule the folder out. For d1 the
  // blanks around the 7 are trimmed.
  EXPECT_EQ(c[0].layout, "");
  EXPECT_EQ(c[1].path, d("d1") + "/" + kDataRootFolderName);
  EXPECT_EQ(c[1].layout, "7");
  EXPECT_EQ(c[1].files, 2u);  // the layout file counts too
}

TEST(RemoveTreeCounted, CountsFreedBytesAndReportsTheFolder) {
  TempDir t;
  const fs::path f = t.path() / "dl";
  put(f / "a.bin", 100);
  put(f / "sub" / "b.bin", 23);
  fs::create_directories(f / "sub" / "empty");
  put(t.path() / "keep" / "k", 5);
  fs::create_directory_symlink(t.path() / "keep", f / "link");
  CleanTally tally;
  remove_tree_counted(f, tally);
  EXPECT_FALSE(fs::exists(f));
  EXPECT_TRUE(fs::exists(t.path() / "keep" / "k"));  // links are removed, not followed
  // A lower bound of 100 + 23, because the removed link may add a size of its own.
  EXPECT_GE(tally.freed_bytes, 123u);
  EXPECT_EQ(tally.skipped_files, 0u);
  EXPECT_EQ(tally.removed, std::vector<std::string>{f.string()});

  // The tally adds up over calls; a missing folder leaves no entry, so the count stays at the one
  // from before.
  remove_tree_counted(t.path() / "missing", tally);
  EXPECT_EQ(tally.removed.size(), 1u);
}

TEST(RemoveTreeCounted, FileThatCannotGoIsSkippedAndNamed) {
  TempDir t;
  const fs::path f = t.path() / "dl";
  put(f / "free.bin", 40);
  put(f / "held" / "busy.bin", 7);
  // Windows keeps a file in use; here a file that may not be unlinked plays that part.
  bool pinned = false;
  // Unlinking needs write permission on the containing folder, so taking it from held pins
  // busy.bin. Root is not stopped by permission bits and needs the immutable flag instead.
  if (::geteuid() != 0) {
    fs::permissions(f / "held", fs::perms::owner_read | fs::perms::owner_exec);
    pinned = true;
  } else {
    int fd = ::open((f / "held" / "busy.bin").c_str(), O_RDONLY);
    int attr = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &attr) == 0) {
      // Added to the flags just read, so the file's other attributes are kept.
      attr |= FS_IMMUTABLE_FL;
      pinned = ::ioctl(fd, FS_IOC_SETFLAGS, &attr) == 0;
    }
    if (fd >= 0) ::close(fd);
  }
  // The file system may not support the flag, or the process may lack the right to set it; the
  // test would then prove nothing.
  if (!pinned) GTEST_SKIP() << "cannot make a file undeletable here";
  CleanTally tally;
  remove_tree_counted(f, tally);
  // Undo before asserting, so the temporary folder can always be removed.
  if (::geteuid() != 0) {
    fs::permissions(f / "held", fs::perms::owner_all);
  } else {
    int fd = ::open((f / "held" / "busy.bin").c_str(), O_RDONLY);
    int attr = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &attr) == 0) {
      attr &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &attr);
    }
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(fs::exists(f / "held" / "busy.bin"));
  EXPECT_FALSE(fs::exists(f / "free.bin"));
  // Just free.bin counts; the 7 bytes of the held file were not freed.
  EXPECT_EQ(tally.freed_bytes, 40u);
  EXPECT_EQ(tally.skipped_files, 1u);
  // The folder is listed even though part of it remains, with the number of skipped files added to
  // its name.
  EXPECT_EQ(tally.removed, std::vector<std::string>{f.string() + "（1 个文件正在使用，已跳过）"});
}

TEST(OtherDataRoots, DropsRootsInsideOrAroundTheCurrentOne) {
  std::vector<DataRootCandidate> c = {{"/a/qormel_ZYV", "", 9, 1},
                                      {"/b/qormel_ZYV", "", 8, 1},
                                      {"/c/qormel_ZYV", "", 7, 1},
                                      {"/d/qormel_ZYVX", "", 6, 1}};
  // The trailing slash must not hide the match. The remaining roots keep their input order.
  auto r = data_roots_besides(c, "/b/qormel_ZYV/");
  EXPECT_EQ(r, (std::vector<fs::path>{"/a/qormel_ZYV", "/c/qormel_ZYV", "/d/qormel_ZYVX"}));
  r = data_roots_besides(c, "/c/qormel_ZYV/sub");  // the current root inside a candidate
  EXPECT_EQ(r.size(), 3u);
  r = data_roots_besides(c, "/");  // the current root holding them all
  EXPECT_TRUE(r.empty());
  // Paths are compared by whole components, so /d/qormel_ZYVX is not inside /d/qormel_ZYV and all
  // four stay.
  r = data_roots_besides(c, "/d/qormel_ZYV");  // a name that only starts the same is unrelated
  EXPECT_EQ(r.size(), 4u);

  // This machine's roots, filtered against the root each call passes: "/" holds every one.
  EXPECT_EQ(other_data_roots("/nonexistent/current"),
            data_roots_besides(find_existing_data_roots(), "/nonexistent/current"));
  EXPECT_TRUE(other_data_roots("/").empty());
}

// The search is injected as a function so that its runs can be counted. An answer is reused while
// the same root is asked for and looked up afresh when the root changes.
TEST(OtherDataRoots, EachDataRootGetsItsOwnFilteringAndKeepsIt) {
  int looks = 0;
  OtherDataRoots held([&] {
    ++looks;
    return std::vector<DataRootCandidate>{{"/a/qormel_ZYV", "", 9, 1}, {"/b/qormel_ZYV", "", 8, 1}};
  });
  EXPECT_EQ(looks, 0) << "looked for only when first asked";
  EXPECT_EQ(held.of("/a/qormel_ZYV"), std::vector<fs::path>{"/b/qormel_ZYV"});
  EXPECT_EQ(held.of("/a/qormel_ZYV"), std::vector<fs::path>{"/b/qormel_ZYV"});
  EXPECT_EQ(looks, 1);
  // The user moved the data root: the other roots are those besides the new one.
  EXPECT_EQ(held.of("/b/qormel_ZYV"), std::vector<fs::path>{"/a/qormel_ZYV"});
  EXPECT_EQ(looks, 2);
  EXPECT_TRUE(held.of("/").empty());
  EXPECT_EQ(held.of("/a/qormel_ZYV"), std::vector<fs::path>{"/b/qormel_ZYV"});
  // "/" caused the third look and going back to /a the fourth, so the answer for just the latest
  // root is held.
  EXPECT_EQ(looks, 4);
}

// Runs against the real mounts. The printed lines help when a host behaves differently; the
// assertions are rules, not values.
TEST(ListVolumes, ThisMachine) {
  auto v = list_volumes();
  ASSERT_FALSE(v.empty());
  int recommended = 0;
  for (const auto& x : v) {
    std::cout << x.letter << " kind=" << x.kind << " fs=" << x.fs_name << " bus=" << x.bus
              << " ssd=" << (x.ssd ? (*x.ssd ? "yes" : "no") : "?")
              << " total=" << human_size(x.total_bytes) << " free=" << human_size(x.free_bytes)
              << " score=" << x.score << " suitable=" << x.suitable << " advice=" << x.advice
              << " notes=" << x.notes << "\n";
    EXPECT_FALSE(x.letter.empty());
    EXPECT_NE(x.kind, "cdrom");
    if (x.suitable) {
      EXPECT_TRUE(x.advice.empty());
    }
    if (!x.suitable) {
      EXPECT_EQ(x.score, 0);
    }
    if (x.kind != "fixed") {
      EXPECT_EQ(x.bus, "Unknown");
    }
    // Adds 0 or 1 per volume. The sum may be 0, when no drive is suitable.
    recommended += x.recommended;
  }
  EXPECT_LE(recommended, 1);
}

// The longest matching mount point wins, compared by whole components: /mnt/database falls back to
// "/" and not to /mnt/data. The slash at the end of /mnt/data/deep/ does not matter, and a
// relative path matches nothing, not even the entry named relative.
TEST(VolumeForPath, LongestWholeComponentPrefix) {
  std::vector<zyv::store::VolumeInfo> vols(4);
  vols[0].letter = "/";
  vols[1].letter = "/mnt/data";
  vols[2].letter = "/mnt/data/deep/";
  vols[3].letter = "relative";
  const std::pair<const char*, int> cases[] = {
      {"/mnt/data/x", 1},    {"/mnt/data", 1}, {"/mnt/database", 0}, {"/mnt/data/deep/a", 2},
      {"/mnt/data/deep", 2}, {"/home/u", 0},   {"relative/x", -1},   {"", -1},
  };
  for (const auto& [path, want] : cases) {
    const auto* got = zyv::store::volume_for_path(vols, path);
    // The result points into vols, so subtracting the start gives its index; null is mapped to -1.
    EXPECT_EQ(got ? static_cast<int>(got - vols.data()) : -1, want) << path;
  }
  EXPECT_EQ(zyv::store::volume_for_path({}, "/x"), nullptr);
}

}  // namespace
