// Volumes: mounted file systems, their space, kind, label and the disk under them.
//
// The system thinks in drives; on Linux a drive is a mounted file system. The mount table
// comes from /proc/self/mountinfo, space from statvfs, the disk's traits (removable,
// rotational, bus) from sysfs and labels from /dev/disk/by-label. Every source is a path in
// VolumeSources so that recorded copies can stand in for the real ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyv::platform {

// Bytes free to the calling user on the volume that holds `path` (statvfs f_bavail); 0 when
// the query fails, for example for a path that does not exist.
std::uint64_t disk_free_bytes(const std::filesystem::path& path);

struct VolumeSpace {
  std::uint64_t total_bytes = 0;  // size of the file system
  std::uint64_t free_bytes = 0;   // all free space, including what only root may use
  std::uint64_t avail_bytes = 0;  // free space the calling user may use
};
// Absent when statvfs fails.
std::optional<VolumeSpace> volume_space(const std::filesystem::path& path);

// One line of /proc/self/mountinfo, octal escapes (\040 and friends) decoded.
struct MountEntry {
  int mount_id = 0;
  int parent_id = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;         // the folder of the file system that is mounted here
  std::string mount_point;  // where it is mounted
  std::string mount_options;
  std::string fs_type;  // "ext4", "nfs4", "fuse.sshfs", ...
  std::string source;   // "/dev/sda1", "server:/export", "tmpfs", ...
  std::string super_options;

  bool read_only() const;
};

// Lines that do not have the mountinfo shape are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The text of a mountinfo file; absent when it cannot be read. The live table
// (/proc/self/mountinfo) stays open and is read again only once the kernel marked it changed
// (a mount came or went), so that those who look at it every poll read it once per change;
// any other path is read anew each time.
std::optional<std::string> read_mountinfo(const std::filesystem::path& mountinfo);

// Where volume facts are read from; the defaults are the live system.
struct VolumeSources {
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::filesystem::path sysfs = "/sys";
  std::filesystem::path by_label = "/dev/disk/by-label";
};

// What sysfs says about the disk under a block device (a partition's disk, a mapped
// device's first underlying disk).
struct BlockDevice {
  bool found = false;
  std::string name;  // kernel name of the device itself: "sda1", "nvme0n1p2", "dm-0"
  std::string disk;  // kernel name of the disk the traits come from: "sda", "nvme0n1"
  bool removable = false;
  std::optional<bool> rotational;  // absent when sysfs does not say
  // One of the bus names the system uses: "SCSI", "ATA", "1394", "Fibre", "USB", "RAID",
  // "iSCSI", "SAS", "SATA", "SD", "MMC", "Virtual", "FileBackedVirtual", "NVMe", "SCM",
  // "UFS" or "Unknown".
  std::string bus = "Unknown";
  bool ram = false;      // zram, brd: memory posing as a disk
  bool optical = false;  // sr*: an optical drive
};
BlockDevice block_device(unsigned major, unsigned minor,
                         const std::filesystem::path& sysfs = "/sys");

// Kinds of drive, as the system names them.
enum class DriveKind { fixed, removable, remote, ramdisk, cdrom, unknown };
// "fixed", "removable", "remote", "ramdisk", "cdrom", "unknown".
std::string_view drive_kind_name(DriveKind kind);

// One mounted file system that could be a drive.
struct MountedVolume {
  std::string mount_point;
  std::string source;
  std::string fs_type;
  std::string label;  // from /dev/disk/by-label, empty when there is none
  DriveKind kind = DriveKind::unknown;
  bool read_only = false;
  BlockDevice device;
};

// The drives of this machine, in mount-table order: every mount that stands for storage a
// user could pick. Left out: kernel and pseudo file systems, anything under /proc, /sys, /dev
// and /run (except /run/media), /boot, container layers other than the root, and the second
// and later mounts of one file system (bind mounts). Empty when the mount table cannot be
// read.
std::vector<MountedVolume> mounted_volumes(const VolumeSources& sources = {});

// The kind of a mount: remote for network file systems, ramdisk for memory-backed ones,
// cdrom for optical media and read-only images, removable or fixed from the disk under it,
// unknown for file systems that are none of these.
DriveKind classify_mount(const MountEntry& m, const BlockDevice& dev);

// Labels by kernel device name ("sda1" -> "DATA"), \xHH escapes decoded. Empty when the
// folder does not exist.
std::vector<std::pair<std::string, std::string>> labels_by_device(
    const std::filesystem::path& by_label = "/dev/disk/by-label");

struct DiskBusType {
  std::string bus = "Unknown";
  std::optional<bool> ssd;  // true: no seek penalty (solid state); false: rotating
};
// The bus and the solid-state flag of the disk under the drive `drive` (on Linux the mount
// point the volume list names). ("Unknown", absent) when the drive is not mounted or sysfs
// does not know the device. Never fails.
DiskBusType disk_bus_type(std::string_view drive, const VolumeSources& sources = {});

}  // namespace zyv::platform
