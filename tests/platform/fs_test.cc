/*
 * Checks file writing, replacing and linking on real temporary files, then the reading of mount
 * tables and the decision whether the volume behind a path is present. The volume tests pass
 * hand-written mountinfo and fstab files through MountTables, so disks can be declared or mounted
 * without touching the system. Only the last test reads the tables of the machine itself.
 */
#include "zyv/platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp.h"

namespace {

namespace fs = std::filesystem;
using namespace zyv::platform;
using zyv::testing::read_text;
using zyv::testing::TempDir;
using zyv::testing::write_text;

TEST(Fs, WriteFileBytesCapsPermissions) {
  TempDir t;
  fs::path f = t / "f";
  write_text(f, "old old old");
  ::chmod(f.c_str(), 0666);
  // The file exists with mode 0666 beforehand, so a result of 0660 shows that the mode of an
  // existing file is narrowed too, not just that of a new one.
  ASSERT_TRUE(write_file_bytes(f, "new", 0660, /*sync=*/true));
  EXPECT_EQ(read_text(f), "new");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  auto r = write_file_bytes(t / "no/such/dir/f", "x");
  ASSERT_FALSE(r);
  // The error text has to name the path that could not be written.
  EXPECT_NE(r.error().full().find("no/such/dir/f"), std::string::npos);
}

TEST(Fs, ReplaceFileAndHardLink) {
  TempDir t;
  write_text(t / "a", "A");
  write_text(t / "b", "B");
  ASSERT_TRUE(replace_file(t / "a", t / "b"));
  EXPECT_FALSE(fs::exists(t / "a"));
  EXPECT_EQ(read_text(t / "b"), "A");
  // The first call moved a onto b, so now there is no source and the call must fail.
  EXPECT_FALSE(replace_file(t / "a", t / "b"));

  ASSERT_TRUE(hard_link(t / "b", t / "c"));
  // Both names refer to one file, which therefore counts two links.
  EXPECT_EQ(fs::hard_link_count(t / "b"), 2u);
  EXPECT_EQ(read_text(t / "c"), "A");
  EXPECT_FALSE(hard_link(t / "b", t / "c"));  // the name is taken
}

TEST(Fs, MountTablesAreParsed) {
  TempDir t;
  // The fifth field of a mountinfo line is the mount point, with a space written as the octal
  // escape \040. The line with too few fields must be skipped without losing the others.
  write_text(t / "mountinfo",
             "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
             "40 22 8:17 / /media/u/My\\040Disk rw - vfat /dev/sdb1 rw\n"
             "short line\n");
  write_text(t / "fstab",
             "# comment /not/this\n"
             "UUID=1 / ext4 defaults 0 1\n"
             "/dev/sdc1 /mnt/back\\040up ext4 noauto 0 2\n"
             "/swapfile none swap sw 0 0\n"
             "/dev/sdd1 swap swap sw 0 0\n"
             "\n");
  EXPECT_EQ(mounted_points(t / "mountinfo"), (std::vector<std::string>{"/", "/media/u/My Disk"}));
  // Both swap lines are left out, since neither "none" nor "swap" is a folder. The noauto entry
  // stays: it is declared even if it is not mounted at start.
  EXPECT_EQ(fstab_points(t / "fstab"), (std::vector<std::string>{"/", "/mnt/back up"}));
  EXPECT_TRUE(mounted_points(t / "missing").empty());
}

// Sets up tables in which fstab declares disks/on and disks/off but mountinfo lists only disks/on.
class VolumePresent : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(t_ / "mountinfo",
               "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
               "30 22 8:2 / " +
                   (t_ / "disks/on").string() + " rw - ext4 /dev/sda2 rw\n");
    write_text(t_ / "fstab",
               "/dev/sda1 / ext4 defaults 0 1\n"
               "/dev/sda2 " +
                   (t_ / "disks/on").string() +
                   " ext4 defaults 0 2\n"
                   "/dev/sdb1 " +
                   (t_ / "disks/off").string() + " ext4 noauto 0 2\n");
    // The unmounted disk's folder exists while that of disks/on is never created. An answer based
    // on whether the folder exists would get both wrong.
    fs::create_directories(t_ / "disks/off");
    tables_.mountinfo = t_ / "mountinfo";
    tables_.fstab = t_ / "fstab";
  }
  TempDir t_;
  MountTables tables_;
};

TEST_F(VolumePresent, DeclaredMountPointsMustBeMounted) {
  struct Case {
    fs::path path;
    bool present;
  } cases[] = {
      {t_ / "disks/on/zyv", true},
      {t_ / "disks/on", true},
      {t_ / "disks/off/zyv", false},  // fstab names it, nothing is mounted there
      {t_ / "disks/off", false},
      {t_ / "disks/off/../on/x", true},
      {t_ / "disks/offline/zyv", true},  // a sibling with a longer name is not under it
      {t_ / "not/yet/created", true},    // a missing folder on a present volume
      {"/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(volume_present(c.path, tables_), c.present) << c.path;
}

TEST_F(VolumePresent, RemovableMediaFoldersThatAreGone) {
  // No test can mount anything; these places are not mounted in any test machine.
  std::string name = "zyv-absent-" + t_.path().filename().string();
  EXPECT_FALSE(volume_present("/media/" + name + "/zyv", tables_));
  EXPECT_FALSE(volume_present("/media/someone/" + name + "/zyv", tables_));
  EXPECT_FALSE(volume_present("/run/media/someone/" + name + "/zyv", tables_));
  EXPECT_FALSE(volume_present("/mnt/" + name, tables_));
  // The parent folder itself names no medium, so it does not count as a missing one.
  EXPECT_TRUE(volume_present("/media", tables_));

  // A disk mounted straight on /media/<name> or /mnt/<name>: a data root below it that does
  // not exist yet is on a present volume.
  std::string on = "zyv-mounted-" + t_.path().filename().string();
  write_text(t_ / "mountinfo2",
             "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
             "31 22 8:3 / /media/" +
                 on +
                 " rw - vfat /dev/sdc1 rw\n"
                 "32 22 8:4 / /mnt/" +
                 on +
                 " rw - vfat /dev/sdd1 rw\n"
                 "33 22 8:5 / /run/media/u/" +
                 on + " rw - vfat /dev/sde1 rw\n");
  // The same fstab goes with a mountinfo that lists the three media, so the mount entries alone
  // make the paths below them present.
  MountTables mounted{t_ / "mountinfo2", t_ / "fstab"};
  EXPECT_TRUE(volume_present("/media/" + on + "/zyv/new", mounted));
  EXPECT_TRUE(volume_present("/media/" + on, mounted));
  EXPECT_TRUE(volume_present("/mnt/" + on + "/zyv", mounted));
  EXPECT_TRUE(volume_present("/run/media/u/" + on + "/zyv", mounted));
  // Another medium being mounted under /media does not make this absent one present.
  EXPECT_FALSE(volume_present("/media/" + name + "/zyv", mounted));
}

TEST_F(VolumePresent, RelativePathsNeedTheirFirstComponent) {
  fs::path old = fs::current_path();
  // The working folder belongs to the whole process, so it is put back at the end. The checks in
  // between are EXPECTs, which do not leave the test early and skip that step.
  fs::current_path(t_.path());
  // disks exists in the working folder, so what follows it may be missing. nothing-here does not
  // exist, and an empty path has no first component.
  EXPECT_TRUE(volume_present("disks/anything", tables_));
  EXPECT_TRUE(volume_present("./x", tables_));
  EXPECT_FALSE(volume_present("nothing-here/x", tables_));
  EXPECT_FALSE(volume_present("", tables_));
  fs::current_path(old);
}

TEST(VolumePresentDefaults, ReadsThisMachinesTables) {
  EXPECT_TRUE(volume_present("/"));
  // A folder that is yet to be created counts as present if the volume it would be on is there.
  EXPECT_TRUE(volume_present(fs::temp_directory_path() / "zyv-not-created-yet"));
}

}  // namespace
