/*
 * Builds a small fake sysfs tree, label folder and mount table in a temporary folder and checks
 * the volume functions against them. The three parts are tied together by device numbers: a mount
 * line names one, a link under dev/block leads from it to a device folder, and the folders above
 * or the slaves link lead to the disk. Two further tests look at the running machine, one of them
 * from a child process that may mount and unmount without touching the rest of the system.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp.h"
#include "zyv/platform/volumes.h"

namespace {

namespace fs = std::filesystem;
using namespace zyv::platform;
using zyv::testing::TempDir;
using zyv::testing::write_text;

// Adds the newline that sysfs attributes end with, so the readers are tested on text they have to
// trim.
void put(const fs::path& p, const std::string& text) { write_text(p, text + "\n"); }

// The target is stored as given and need not exist. A relative one is resolved from the folder
// that holds the link, not from the working directory.
void link(const fs::path& at, const fs::path& target) {
  fs::create_directories(at.parent_path());
  fs::create_directory_symlink(target, at);
}

// A desktop's device tree as the kernel lays it out: an NVMe disk under LVM for the root, a
// SATA hard disk, a USB stick, a loop device, an optical drive and zram.
struct FakeMachine {
  // Everything in src points into this folder, so a FakeMachine has to live as long as its sources
  // are used.
  TempDir dir;
  VolumeSources src;

  FakeMachine() {
    const fs::path sys = dir.path() / "sys";
    // No attribute file names the bus. It shows only in these paths, through parts such as nvme,
    // ata3 or usb2, so they have to keep the kernel's shape.
    const std::string nvme = "devices/pci0000:00/0000:00:1c.0/0000:02:00.0/nvme/nvme0/nvme0n1";
    const std::string sata =
        "devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sda";
    const std::string usb =
        "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
    const std::string sr =
        "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sr0";
    // Writes the traits of a whole disk. Partitions get only a partition number, so their traits
    // have to be found on the disk above them.
    auto disk = [&](const std::string& d, const char* removable, const char* rotational) {
      put(sys / d / "removable", removable);
      if (rotational) put(sys / d / "queue" / "rotational", rotational);
    };
    disk(nvme, "0", "0");
    put(sys / nvme / "nvme0n1p1" / "partition", "1");
    put(sys / nvme / "nvme0n1p2" / "partition", "2");
    disk(sata, "0", "1");
    put(sys / sata / "sda1" / "partition", "1");
    put(sys / sata / "sda2" / "partition", "2");
    disk(usb, "1", "0");
    put(sys / usb / "sdb1" / "partition", "1");
    disk(sr, "1", "1");
    disk("devices/virtual/block/dm-0", "0", "0");
    // Five steps up from the slaves folder pass dm-0, block, virtual and devices and end at the
    // sysfs root, from where the path goes down to the partition. This link is the only tie
    // between dm-0 and the NVMe disk.
    link(sys / "devices/virtual/block/dm-0/slaves/nvme0n1p2",
         "../../../../../" + nvme + "/nvme0n1p2");
    disk("devices/virtual/block/loop3", "0", "1");
    disk("devices/virtual/block/zram0", "0", "0");
    auto dev = [&](const char* num, const std::string& target) {
      link(sys / "dev/block" / num, "../../" + target);
    };
    dev("259:1", nvme + "/nvme0n1p1");
    dev("259:2", nvme + "/nvme0n1p2");
    dev("253:0", "devices/virtual/block/dm-0");
    dev("8:1", sata + "/sda1");
    dev("8:2", sata + "/sda2");
    dev("8:17", usb + "/sdb1");
    dev("11:0", sr);
    dev("7:3", "devices/virtual/block/loop3");
    dev("252:0", "devices/virtual/block/zram0");
    src.sysfs = sys;

    const fs::path by_label = dir.path() / "by-label";
    fs::create_directories(by_label);
    // These links dangle here, so a label can be matched only by the last part of its target. The
    // next one holds a space written as \x20, which has to be decoded for the label.
    fs::create_symlink("../../sdb1", by_label / "STICK");
    fs::create_symlink("../../sda2", by_label / "My\\x20Disk");
    fs::create_symlink("../../dm-0", by_label / "root");
    src.by_label = by_label;

    src.mountinfo = dir.path() / "mountinfo";
    // The raw string keeps \040 as four characters, as the kernel writes it. Of the 19 mounts
    // eight are expected as drives. Left out are system file systems, the EFI partition, the snap
    // image, the optical drive, the container overlay, the second mount of sda1 and the read-only
    // backup.
    std::ofstream(src.mountinfo) <<
        R"(22 1 253:0 / / rw,relatime shared:1 - ext4 /dev/mapper/vg-root rw,errors=remount-ro
23 22 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw
24 22 0:22 / /sys rw,nosuid,nodev,noexec,relatime shared:2 - sysfs sysfs rw
25 22 0:5 / /dev rw,nosuid,relatime shared:8 - devtmpfs udev rw,size=8000000k
26 22 0:25 / /run rw,nosuid,nodev,noexec,relatime shared:5 - tmpfs tmpfs rw,size=1600000k
27 22 259:1 / /boot/efi rw,relatime shared:30 - vfat /dev/nvme0n1p1 rw,fmask=0077
28 22 8:1 / /data rw,relatime shared:31 - ext4 /dev/sda1 rw
29 22 0:40 / /tmp rw,nosuid,nodev shared:32 - tmpfs tmpfs rw,size=8000000k
30 26 8:17 / /media/u/STICK rw,nosuid,nodev,relatime shared:40 - vfat /dev/sdb1 rw,uid=1000
31 22 0:50 / /mnt/nas rw,relatime shared:41 - nfs4 nas.lan:/export rw,vers=4.2
32 22 7:3 / /snap/core22/1380 ro,nodev,relatime shared:42 - squashfs /dev/loop3 ro
33 22 8:1 /srv /srv/www rw,relatime shared:31 - ext4 /dev/sda1 rw
34 22 8:2 / /mnt/my\040disk rw,relatime shared:43 - ntfs3 /dev/sda2 rw
35 22 11:0 / /mnt/cdrom ro,relatime shared:44 - udf /dev/sr0 ro
36 22 0:60 / /var/lib/docker/overlay2/abc/merged rw,relatime - overlay overlay rw,lowerdir=x
37 26 0:61 / /run/user/1000 rw,nosuid,nodev,relatime shared:45 - tmpfs tmpfs rw,mode=700
38 22 7:3 / /mnt/img rw,relatime shared:46 - ext4 /dev/loop3 rw
39 22 252:0 / /mnt/zram rw,relatime shared:47 - ext4 /dev/zram0 rw
40 22 0:70 / /mnt/ro-backup ro,relatime shared:48 - ext4 /dev/sdc1 rw
this line is not a mount
)";
  }
};

TEST(Mountinfo, ParsesFieldsEscapesAndOptionalFields) {
  // The first line has two optional fields before the lone dash and the second has none, so the
  // fields after the dash have to be found from it and not by a fixed position.
  auto m = parse_mountinfo(
      "36 35 98:0 /mnt1 /mnt/a\\040b rw,noatime master:1 shared:2 - ext3 /dev/root "
      "rw,errors=continue\n"
      "37 35 0:33 / /x ro - tmpfs tmp\\134fs rw\n"
      "garbage\n"
      "38 35 1:2 / /y rw - short\n"
      "39 35 1:2 / /z rw - ext4 /dev/z rw");
  // Two of the five lines are dropped: the one without any structure and the one that ends after
  // the file system type.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].mount_id, 36);
  EXPECT_EQ(m[0].parent_id, 35);
  EXPECT_EQ(m[0].major, 98u);
  EXPECT_EQ(m[0].minor, 0u);
  EXPECT_EQ(m[0].root, "/mnt1");
  EXPECT_EQ(m[0].mount_point, "/mnt/a b");
  EXPECT_EQ(m[0].fs_type, "ext3");
  EXPECT_EQ(m[0].source, "/dev/root");
  EXPECT_EQ(m[0].super_options, "rw,errors=continue");
  EXPECT_FALSE(m[0].read_only());
  EXPECT_EQ(m[1].source, "tmp\\fs");
  // The mount's own options say ro while those of the file system say rw; the mount's own decide.
  EXPECT_TRUE(m[1].read_only());
  EXPECT_EQ(m[2].mount_point, "/z");  // no trailing newline on the last line
}

TEST(BlockDevice, ReadsTraitsOfTheDiskUnderAPartition) {
  FakeMachine fm;
  struct Case {
    unsigned major, minor;
    const char* name;
    const char* disk;
    const char* bus;
    bool removable;
    std::optional<bool> rotational;
  } cases[] = {
      {259, 2, "nvme0n1p2", "nvme0n1", "NVMe", false, false},
      {253, 0, "dm-0", "nvme0n1", "NVMe", false, false},  // LVM on the NVMe disk
      {8, 1, "sda1", "sda", "SATA", false, true},
      {8, 17, "sdb1", "sdb", "USB", true, false},
      {7, 3, "loop3", "loop3", "FileBackedVirtual", false, true},
      {11, 0, "sr0", "sr0", "SATA", true, true},
  };
  for (const auto& c : cases) {
    auto d = block_device(c.major, c.minor, fm.src.sysfs);
    ASSERT_TRUE(d.found) << c.name;
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.disk, c.disk) << c.name;
    EXPECT_EQ(d.bus, c.bus) << c.name;
    EXPECT_EQ(d.removable, c.removable) << c.name;
    EXPECT_EQ(d.rotational, c.rotational) << c.name;
  }
  EXPECT_TRUE(block_device(11, 0, fm.src.sysfs).optical);
  EXPECT_TRUE(block_device(252, 0, fm.src.sysfs).ram);
  // 8:99 has no link in the tree. Major 0 is what the kernel gives to file systems without a block
  // device, such as tmpfs and NFS.
  EXPECT_FALSE(block_device(8, 99, fm.src.sysfs).found);
  EXPECT_FALSE(block_device(0, 50, fm.src.sysfs).found);
}

TEST(MountedVolumes, ListsDrivesWithKindsAndLabels) {
  FakeMachine fm;
  auto v = mounted_volumes(fm.src);
  // The rows stand in the order of the mount table. Loop device 7:3 is mounted twice there: the
  // squashfs snap is left out and the ext4 image is kept, so being a loop device does not exclude
  // a mount.
  struct Want {
    const char* mp;
    DriveKind kind;
    const char* label;
    const char* bus;
  } want[] = {
      {"/", DriveKind::fixed, "root", "NVMe"},
      {"/data", DriveKind::fixed, "", "SATA"},  // the bind mount /srv/www is the same drive
      {"/tmp", DriveKind::ramdisk, "", "Unknown"},
      {"/media/u/STICK", DriveKind::removable, "STICK", "USB"},
      {"/mnt/nas", DriveKind::remote, "", "Unknown"},
      {"/mnt/my disk", DriveKind::fixed, "My Disk", "SATA"},
      {"/mnt/img", DriveKind::fixed, "", "FileBackedVirtual"},
      {"/mnt/zram", DriveKind::ramdisk, "", "Virtual"},
  };
  // Has to stop the test on a mismatch, because the loop below indexes want by the position in v.
  ASSERT_EQ(v.size(), std::size(want));
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i].mount_point, want[i].mp);
    EXPECT_EQ(v[i].kind, want[i].kind) << want[i].mp;
    EXPECT_EQ(v[i].label, want[i].label) << want[i].mp;
    EXPECT_EQ(v[i].device.bus, want[i].bus) << want[i].mp;
  }
  EXPECT_EQ(v[4].source, "nas.lan:/export");
  EXPECT_EQ(v[4].fs_type, "nfs4");
  EXPECT_EQ(drive_kind_name(v[3].kind), "removable");

  // Only the mount table is missing in this copy of the sources; the result is an empty list, not
  // an error.
  VolumeSources missing = fm.src;
  missing.mountinfo = fm.dir.path() / "nope";
  EXPECT_TRUE(mounted_volumes(missing).empty());
}

TEST(DiskBusType, NamesTheBusAndSeekBehaviour) {
  FakeMachine fm;
  struct Case {
    const char* drive;
    const char* bus;
    // The opposite of the rotational flag: 0 on the NVMe disk gives true and 1 on the SATA disk
    // gives false. It stays empty where no disk is known, as for a network share or a path that is
    // no mount.
    std::optional<bool> ssd;
  } cases[] = {
      {"/", "NVMe", true},
      {"/data", "SATA", false},
      {"/media/u/STICK", "USB", true},
      {"/mnt/nas", "Unknown", std::nullopt},
      {"/nowhere", "Unknown", std::nullopt},
      {"", "Unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = disk_bus_type(c.drive, fm.src);
    EXPECT_EQ(b.bus, c.bus) << c.drive;
    EXPECT_EQ(b.ssd, c.ssd) << c.drive;
  }
}

TEST(RealMachine, SpaceAndVolumes) {
  EXPECT_GT(disk_free_bytes("/"), 0u);
  // A path that does not exist gives 0, the same answer as a full disk.
  EXPECT_EQ(disk_free_bytes("/nonexistent/zyv/path"), 0u);
  auto s = volume_space(fs::temp_directory_path());
  ASSERT_TRUE(s);
  EXPECT_GE(s->total_bytes, s->free_bytes);
  // Free space can include blocks reserved for root, which the available figure leaves out.
  EXPECT_GE(s->free_bytes, s->avail_bytes);
  auto v = mounted_volumes();
  ASSERT_FALSE(v.empty());
  for (const auto& m : v) {
    EXPECT_EQ(m.mount_point.front(), '/');
    EXPECT_NE(m.kind, DriveKind::cdrom);
  }
  auto b = disk_bus_type("/");
  // Asks only for some text, because "Unknown" is a valid answer when the root has no disk to be
  // found, as in many containers.
  EXPECT_FALSE(b.bus.empty());
}

// The live table is kept from one look to the next; a mount that comes or goes shows at the
// next look. Run in a child with a mount namespace of its own, where it may mount a tmpfs.
TEST(LiveMountTable, AMountThatComesOrGoesShowsAtTheNextLook) {
  TempDir dir;
  const fs::path point = dir.path() / "mnt";
  fs::create_directories(point);
  // The spaces make the search match a whole field, so a mount at a longer path that merely starts
  // the same does not count.
  const std::string listed = " " + point.string() + " ";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code: 77 when the system does not allow the setup,
  // otherwise the number of the failed step. It leaves with _exit so that it does not run the
  // parent's cleanup, which would remove the folder the parent still needs.
  if (child == 0) {
    // As root a mount namespace alone; as an ordinary account inside a user namespace.
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(77);
    // A new mount namespace can still pass mounts on to the one it was copied from. Making the
    // whole tree private keeps the tmpfs below inside the child.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    // Reads the table directly, as the yardstick for what read_mountinfo returns.
    const auto whole = [] {
      std::ifstream in("/proc/self/mountinfo");
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    };
    // This first look comes before the mount, so that a copy kept from it would show up as stale
    // in step 3.
    auto before = read_mountinfo("/proc/self/mountinfo");
    if (!before || *before != whole() || before->find(listed) != std::string::npos) _exit(1);
    if (read_mountinfo("/proc/self/mountinfo") != before) _exit(2);
    if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=64k") != 0) _exit(77);
    auto mounted = read_mountinfo("/proc/self/mountinfo");
    if (!mounted || mounted->find(listed) == std::string::npos || *mounted != whole()) _exit(3);
    // With nothing mounted in between, a second look must give the same text.
    if (read_mountinfo("/proc/self/mountinfo") != mounted) _exit(4);
    if (::umount(point.c_str()) != 0) _exit(5);
    auto gone = read_mountinfo("/proc/self/mountinfo");
    if (!gone || gone->find(listed) != std::string::npos) _exit(6);
    _exit(0);
  }
  int status = 0;
  // Waits for the child before anything is judged, so that it is not left behind as a zombie.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for this account";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed";
  // Any other file is read as it is now.
  write_text(dir.path() / "mountinfo", "one");
  EXPECT_EQ(read_mountinfo(dir.path() / "mountinfo"), "one");
  // Has the same length as the text before, so a change of size could not give the new content
  // away.
  write_text(dir.path() / "mountinfo", "two");
  EXPECT_EQ(read_mountinfo(dir.path() / "mountinfo"), "two");
  // A file that cannot be read gives no value, which differs from an empty table.
  EXPECT_FALSE(read_mountinfo(dir.path() / "missing"));
}

}  // namespace
