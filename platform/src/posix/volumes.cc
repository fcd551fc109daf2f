/*
 * Turns the kernel's mount table and sysfs into a list of drives with their kind, label and bus,
 * and measures the space on a volume. The table's text is parsed into entries, and an entry's
 * device number is looked up in sysfs to reach the disk beneath it. mounted_volumes filters and
 * merges the entries, while disk_bus_type answers for one mount point. For the live table, text
 * and lookups go through one process-wide cache under a mutex, renewed when the kernel marks a
 * change or the process has moved to another mount namespace. Other source files are read
 * directly, uncached.
 */
#include "zyv/platform/volumes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "zyv/platform/text.h"

namespace zyv::platform {
namespace fs = std::filesystem;

std::optional<VolumeSpace> volume_space(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // The block counts are in fragment units, so f_frsize is preferred and f_bsize serves when it is
  // zero. With a unit of 4096, an f_blocks of 1000 gives 4,096,000 bytes.
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  VolumeSpace s;
  s.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * unit;
  // f_bfree includes blocks reserved for privileged users and f_bavail leaves them out, so
  // avail_bytes can be the smaller of the two.
  s.free_bytes = static_cast<std::uint64_t>(st.f_bfree) * unit;
  s.avail_bytes = static_cast<std::uint64_t>(st.f_bavail) * unit;
  return s;
}

// A failed query also gives 0, which a caller cannot tell from a full disk; volume_space keeps the
// two apart.
std::uint64_t disk_free_bytes(const fs::path& path) {
  auto s = volume_space(path);
  return s ? s->avail_bytes : 0;
}

namespace {

// udev writes unsafe label bytes as \xHH.
std::string unescape_hex(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must be there and valid, otherwise the backslash is copied as it stands. In
    // "My\x20Disk" the digits give 2 * 16 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hex(s[i + 2]) >= 0 &&
        hex(s[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 2]) * 16 + hex(s[i + 3])));
      // Three characters are skipped here and the loop's own step passes the fourth.
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// The parts are views into the caller's text, which must outlive them. Runs of blanks give no
// empty parts.
std::vector<std::string_view> split_ws(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) parts.push_back(line.substr(i, j - i));
    i = j;
  }
  return parts;
}

// Accepts decimal digits alone, so an empty string or a sign is refused. out is written on success
// only and keeps its value after a refusal.
template <class T>
bool to_num(std::string_view s, T& out) {
  if (s.empty()) return false;
  T v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = static_cast<T>(v * 10 + static_cast<T>(c - '0'));
  }
  out = v;
  return true;
}

// nullopt means the file did not open, while an empty file gives an empty string. Trailing blanks
// go, so that callers can compare with "0" or "1" directly.
std::optional<std::string> read_small(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::string s;
  std::getline(in, s);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool in_list(std::string_view s, std::initializer_list<std::string_view> l) {
  return std::find(l.begin(), l.end(), s) != l.end();
}

// The bus of a disk, read from where the kernel placed it in the device tree.
std::string bus_of(const fs::path& disk_dir, std::string_view name) {
  // Names are asked before the path: loop and md devices sit in the virtual tree of sysfs and
  // would otherwise come out as Virtual.
  if (starts_with(name, "loop")) return "FileBackedVirtual";
  if (starts_with(name, "zram") || starts_with(name, "ram") || starts_with(name, "nbd"))
    return "Virtual";
  if (starts_with(name, "pmem")) return "SCM";
  if (starts_with(name, "md")) return "RAID";
  std::vector<std::string> comps;
  for (const auto& c : disk_dir) comps.push_back(c.string());
  auto any = [&](auto pred) { return std::any_of(comps.begin(), comps.end(), pred); };
  // Tests the start of single path components, so "usb" matches the component "usb1" wherever it
  // stands in the path.
  auto prefixed = [&](std::string_view p) {
    return any([&](const std::string& c) { return starts_with(c, p); });
  };
  // An enclosure on USB is a USB disk whatever protocol runs inside it.
  if (prefixed("usb")) return "USB";
  if (starts_with(name, "nvme") || prefixed("nvme")) return "NVMe";
  if (starts_with(name, "mmcblk") || prefixed("mmc")) {
    // Soldered MMC storage and SD cards share the mmcblk name; the type attribute separates them.
    // Anything but "MMC", an unreadable file included, is reported as SD.
    auto type = read_small(disk_dir / "device" / "type");
    return type && *type == "MMC" ? "MMC" : "SD";
  }
  if (prefixed("ufs")) return "UFS";
  if (prefixed("fw") || prefixed("firewire")) return "1394";
  // Disks on these transports can have host and target components too, so the narrower tests must
  // come before the plain SCSI one.
  if (prefixed("rport-")) return "Fibre";
  if (prefixed("session")) return "iSCSI";
  if (prefixed("end_device-") || prefixed("expander-")) return "SAS";
  // Asks for "ata" followed by digits alone: "ata1" matches, "ata_port" and a bare "ata" do not.
  if (any([](const std::string& c) {
        return c.size() > 3 && starts_with(c, "ata") &&
               std::all_of(c.begin() + 3, c.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
      }))
    return "SATA";
  bool scsi_host = prefixed("host") && prefixed("target");
  if (scsi_host) return "SCSI";
  if (prefixed("virtio") || prefixed("vbd-") || prefixed("xen")) return "Virtual";
  if (prefixed("virtual")) return "Virtual";
  return "Unknown";
}

// Describes the disk beneath dev_dir and leaves out.name and out.found to the caller. For a mapped
// volume on sda3, name stays "dm-0" while disk becomes "sda".
void fill_from(const fs::path& dev_dir, BlockDevice& out, int depth) {
  fs::path disk_dir = dev_dir;
  std::error_code ec;
  // A partition's directory holds a "partition" file and lies inside its disk's directory, as sda1
  // does in sda. The attributes read below belong to the disk.
  if (fs::exists(dev_dir / "partition", ec)) disk_dir = dev_dir.parent_path();
  const std::string disk = disk_dir.filename().string();
  // A mapped device (LVM, encryption) takes its traits from the first disk under it.
  if (depth < 8 && starts_with(disk, "dm-")) {
    fs::directory_iterator it(disk_dir / "slaves", ec), end;
    if (!ec && it != end) {
      fs::path under = fs::canonical(it->path(), ec);
      if (!ec) {
        fill_from(under, out, depth + 1);
        return;
      }
    }
  }
  out.disk = disk;
  out.removable = read_small(disk_dir / "removable").value_or("0") == "1";
  // rotational stays unset when the attribute is missing or holds something else, which keeps
  // "unknown" apart from "solid state".
  if (auto r = read_small(disk_dir / "queue" / "rotational")) {
    if (*r == "0") out.rotational = false;
    if (*r == "1") out.rotational = true;
  }
  out.bus = bus_of(disk_dir, disk);
  // The length test lets "ram0" through but not a bare "ram".
  out.ram = starts_with(disk, "zram") || (starts_with(disk, "ram") && disk.size() > 3);
  out.optical = starts_with(disk, "sr");
}

}  // namespace

// Compares whole comma-separated items of this mount's own options: "ro,nosuid" is read-only,
// "rw,errors=remount-ro" is not.
bool MountEntry::read_only() const {
  std::string_view o = mount_options;
  while (!o.empty()) {
    auto comma = o.find(',');
    if (o.substr(0, comma) == "ro") return true;
    if (comma == std::string_view::npos) break;
    o.remove_prefix(comma + 1);
  }
  return false;
}

// A line that does not fit the format is skipped and the rest is still parsed. The last line needs
// no newline.
std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto f = split_ws(line);
    // id parent major:minor root mount-point options [optional fields...] - type source super
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    // The optional fields vary in number, so the tail is found from the dash. "29 1 8:2 / / rw
    // shared:1 - ext4 /dev/sda2 rw" has 11 fields with the dash at index 7 and four from there on.
    // Without optional fields there are 10, the dash at index 6.
    if (f.size() < 10 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 4) continue;
    MountEntry m;
    auto colon = f[2].find(':');
    if (!to_num(f[0], m.mount_id) || !to_num(f[1], m.parent_id) || colon == std::string::npos ||
        !to_num(f[2].substr(0, colon), m.major) || !to_num(f[2].substr(colon + 1), m.minor))
      continue;
    // Blanks inside these fields are written as octal escapes, so decoding must come after the
    // split on blanks.
    m.root = unescape_octal(f[3]);
    m.mount_point = unescape_octal(f[4]);
    m.mount_options = std::string(f[5]);
    m.fs_type = unescape_octal(dash[1]);
    m.source = unescape_octal(dash[2]);
    m.super_options = std::string(dash[3]);
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

constexpr const char* kLiveMountinfo = "/proc/self/mountinfo";

// The live mount table, kept open: the kernel marks the open file when the mount table of
// this process changes, and reading it again from the start takes the mark off. What sysfs
// says of a device is kept with the table it was asked for: a device number only names another
// disk after a mount went and came.
struct LiveMountTable {
  // Guards the other fields; refresh_live relies on its caller holding it.
  std::mutex mu;
  int fd = -1;
  // The mount namespace the file was opened in: the open file goes on showing that one's table,
  // so a process that moved to another (a forked child that unshared) opens it again.
  std::pair<dev_t, ino_t> space{0, 0};
  std::string text;
  // True once text holds a full reading from the present fd. While it is false, the next refresh
  // reads whatever the poll says.
  bool read = false;
  // The sysfs root is part of the key, since the same device number may be asked for under
  // different roots.
  std::map<std::tuple<unsigned, unsigned, std::string>, BlockDevice> devices;
};

LiveMountTable& live_mounts() {
  static auto* t = new LiveMountTable;  // outlives every thread that may still look
  return *t;
}

// Answers the whole content or nothing: an error midway discards what was gathered, and an
// interrupted read is repeated.
std::optional<std::string> read_from_start(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The live table's text under its lock; false when it cannot be read.
std::pair<dev_t, ino_t> mount_namespace() {
  // Device and inode number together identify the namespace. A failed stat gives {0, 0}, and two
  // failures compare equal, so the table's file then stays open.
  struct stat st {};
  if (::stat("/proc/self/ns/mnt", &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// Brings text up to date; the caller holds t.mu. It reopens the file after a namespace change,
// then polls, and reads when the text is new or marked stale.
bool refresh_live(LiveMountTable& t) {
  const auto space = mount_namespace();
  if (t.fd >= 0 && t.space != space) {
    ::close(t.fd);
    t.fd = -1;
  }
  if (t.fd < 0) {
    t.fd = ::open(kLiveMountinfo, O_RDONLY | O_CLOEXEC);
    if (t.fd < 0) return false;
    t.space = space;
    t.read = false;
  }
  pollfd p{t.fd, POLLPRI, 0};
  // The zero timeout makes this a check that does not wait. It comes before the read, so a change
  // that lands during the read is still marked for the next call.
  const bool marked = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLPRI)) != 0;
  if (t.read && !marked) return true;
  auto text = read_from_start(t.fd);
  if (!text) {
    ::close(t.fd);
    t.fd = -1;
    t.read = false;
    return false;
  }
  t.text = std::move(*text);
  t.read = true;
  // The device answers belong to the old table and must go with it, or a reused number would
  // describe the earlier disk.
  t.devices.clear();
  return true;
}

// block_device, for a device of the live mount table as it is now.
BlockDevice live_block_device(unsigned major, unsigned minor, const fs::path& sysfs) {
  LiveMountTable& t = live_mounts();
  std::lock_guard lock(t.mu);
  // With no table to tell when an answer goes stale, the device is looked up directly and not
  // kept.
  if (!refresh_live(t)) return block_device(major, minor, sysfs);
  auto key = std::make_tuple(major, minor, sysfs.string());
  if (auto it = t.devices.find(key); it != t.devices.end()) return it->second;
  BlockDevice dev = block_device(major, minor, sysfs);
  // A lookup that found nothing is kept as well, so it is not repeated until the table changes.
  t.devices.emplace(std::move(key), dev);
  return dev;
}

// What sysfs says of a device of this mountinfo file.
BlockDevice device_of(const VolumeSources& src, unsigned major, unsigned minor) {
  return src.mountinfo == kLiveMountinfo ? live_block_device(major, minor, src.sysfs)
                                         : block_device(major, minor, src.sysfs);
}

}  // namespace

std::optional<std::string> read_mountinfo(const fs::path& mountinfo) {
  if (mountinfo == kLiveMountinfo) {
    LiveMountTable& t = live_mounts();
    std::lock_guard lock(t.mu);
    // When the live table cannot be refreshed, the ordinary file read below gets a try.
    if (refresh_live(t)) return t.text;
  }
  std::ifstream in(mountinfo, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

BlockDevice block_device(unsigned major, unsigned minor, const fs::path& sysfs) {
  BlockDevice out;
  // Major 0 marks an anonymous device with no disk in sysfs; the answer keeps found at its
  // default.
  if (major == 0) return out;
  std::error_code ec;
  // The entry is a link named by number. Resolving "8:1" may lead to a directory ending in
  // sda/sda1, whose last part becomes the name and whose path shows the bus.
  fs::path dev = fs::canonical(sysfs / "dev" / "block" / fmt::format("{}:{}", major, minor), ec);
  if (ec) return out;
  out.found = true;
  out.name = dev.filename().string();
  fill_from(dev, out, 0);
  return out;
}

std::string_view drive_kind_name(DriveKind kind) {
  switch (kind) {
    case DriveKind::fixed:
      return "fixed";
    case DriveKind::removable:
      return "removable";
    case DriveKind::remote:
      return "remote";
    case DriveKind::ramdisk:
      return "ramdisk";
    case DriveKind::cdrom:
      return "cdrom";
    case DriveKind::unknown:
      return "unknown";
  }
  // Reached when kind holds a value outside the enumerators.
  return "unknown";
}

namespace {

bool is_remote_fs(std::string_view t) {
  return in_list(t, {"nfs",
                     "nfs4",
                     "cifs",
                     "smb3",
                     "smbfs",
                     "ncpfs",
                     "afs",
                     "ceph",
                     "glusterfs",
                     "9p",
                     "virtiofs",
                     "lustre",
                     "gpfs",
                     "beegfs",
                     "orangefs",
                     "davfs",
                     "fuse.sshfs",
                     "fuse.rclone",
                     "fuse.s3fs",
                     "fuse.davfs2",
                     "fuse.glusterfs",
                     "fuse.ceph-fuse",
                     "fuse.gvfsd-fuse",
                     "fuse.smbnetfs",
                     "fuse.curlftpfs"});
}

bool is_pseudo_fs(std::string_view t) {
  return in_list(
      t, {"proc",     "sysfs",   "devtmpfs",    "devpts",     "cgroup", "cgroup2",    "securityfs",
          "debugfs",  "tracefs", "pstore",      "bpf",        "autofs", "mqueue",     "hugetlbfs",
          "configfs", "fusectl", "binfmt_misc", "efivarfs",   "nsfs",   "rpc_pipefs", "selinuxfs",
          "nfsd",     "devfs",   "fuse.portal", "fuse.lxcfs", "rootfs"});
}

// Consulted when sysfs knows no device, as for zfs, whose source is a pool and not a device node.
bool is_local_fs(std::string_view t) {
  return in_list(t, {"ext2",     "ext3", "ext4",     "xfs",     "btrfs", "f2fs",    "vfat", "msdos",
                     "exfat",    "ntfs", "ntfs3",    "fuseblk", "hfs",   "hfsplus", "apfs", "zfs",
                     "bcachefs", "jfs",  "reiserfs", "nilfs2",  "ocfs2", "overlay", "aufs", "ufs"});
}

// Matches whole folder names: "/run/user" is under "/run", "/running" is not. top must not be
// empty, since its last character is read.
bool under(std::string_view path, std::string_view top) {
  return path == top || (starts_with(path, top) && path.size() > top.size() &&
                         (top.back() == '/' || path[top.size()] == '/'));
}

// Folders that hold the system's own mounts, never a place a user keeps data.
bool system_mount_point(std::string_view mp) {
  // Removable media are mounted here, so this test must precede the "/run" entry below.
  if (under(mp, "/run/media")) return false;
  for (std::string_view top : {"/proc", "/sys", "/dev", "/run", "/boot", "/snap"})
    if (under(mp, top)) return true;
  return false;
}

}  // namespace

DriveKind classify_mount(const MountEntry& m, const BlockDevice& dev) {
  const std::string& t = m.fs_type;
  // The order decides mixed cases. Remote and memory file systems are told by type before the
  // device counts, so ext4 on zram is a ramdisk, and a disc in an sr drive is a cdrom before its
  // removable flag is looked at.
  if (is_remote_fs(t)) return DriveKind::remote;
  if (t == "tmpfs" || t == "ramfs" || dev.ram) return DriveKind::ramdisk;
  if (in_list(t, {"iso9660", "udf", "squashfs", "erofs", "cramfs"}) || dev.optical)
    return DriveKind::cdrom;
  if (dev.found) return dev.removable ? DriveKind::removable : DriveKind::fixed;
  if (is_local_fs(t)) return DriveKind::fixed;
  return DriveKind::unknown;
}

std::vector<std::pair<std::string, std::string>> labels_by_device(const fs::path& by_label) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (fs::directory_iterator it(by_label, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code lets one unreadable link be skipped without ending the loop, which
    // stops on ec.
    std::error_code lec;
    fs::path target = fs::read_symlink(it->path(), lec);
    if (lec) continue;
    // A link "My\x20Disk" to "../../sda1" becomes the pair "sda1", "My Disk".
    out.emplace_back(target.filename().string(), unescape_hex(it->path().filename().string()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<MountedVolume> mounted_volumes(const VolumeSources& src) {
  const auto text = read_mountinfo(src.mountinfo);
  if (!text) return {};
  std::vector<MountEntry> mounts = parse_mountinfo(*text);
  auto labels = labels_by_device(src.by_label);

  struct Pick {
    MountEntry m;
    BlockDevice dev;
    DriveKind kind;
  };
  std::vector<Pick> picks;
  for (auto& m : mounts) {
    if (is_pseudo_fs(m.fs_type) || system_mount_point(m.mount_point)) continue;
    // An overlay elsewhere than at "/" is passed over; at "/" it is the root the process itself
    // runs on, as in a container.
    if ((m.fs_type == "overlay" || m.fs_type == "aufs") && m.mount_point != "/") continue;
    if (m.read_only()) continue;  // like an optical disc: nothing can be installed there
    // btrfs and some others report an anonymous device number; the source names the disk.
    if (m.major == 0 && starts_with(m.source, "/dev/")) {
      struct stat st {};
      // The number is replaced when the source is a block device, so btrfs on /dev/sda2 gets 8:2
      // and can be looked up and merged below.
      if (::stat(m.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        m.major = ::major(st.st_rdev);
        m.minor = ::minor(st.st_rdev);
      }
    }
    BlockDevice dev = device_of(src, m.major, m.minor);
    DriveKind kind = classify_mount(m, dev);
    if (kind == DriveKind::cdrom) continue;
    // One file system mounted twice (bind mounts) is one drive: keep its mount of the file
    // system's own root, the shortest such path.
    auto same = std::find_if(picks.begin(), picks.end(), [&](const Pick& p) {
      return p.m.major == m.major && p.m.minor == m.minor;
    });
    if (same != picks.end()) {
      // For one device, root "/" at "/home" beats root "/data" at "/srv". With equal roots the
      // shorter path wins, "/mnt" over "/mnt/a". Replacing in place keeps the drive's position in
      // the list.
      bool better = (m.root == "/" && same->m.root != "/") ||
                    (m.root == same->m.root && m.mount_point.size() < same->m.mount_point.size());
      if (better) *same = Pick{m, dev, kind};
      continue;
    }
    picks.push_back(Pick{m, dev, kind});
  }

  std::vector<MountedVolume> out;
  for (auto& p : picks) {
    MountedVolume v;
    v.mount_point = p.m.mount_point;
    v.source = p.m.source;
    v.fs_type = p.m.fs_type;
    v.kind = p.kind;
    v.read_only = p.m.read_only();
    v.device = p.dev;
    // Labels are keyed by device name, so a mapped volume is looked up as "dm-0" and not by the
    // disk under it. Without a sysfs entry the last part of the source serves.
    std::string key = p.dev.found ? p.dev.name : fs::path(p.m.source).filename().string();
    for (const auto& [name, label] : labels)
      if (!key.empty() && name == key) v.label = label;
    out.push_back(std::move(v));
  }
  return out;
}

// drive must equal a mount point exactly. An unreadable table, an unknown mount point or a device
// missing from sysfs gives the default answer.
DiskBusType disk_bus_type(std::string_view drive, const VolumeSources& src) {
  DiskBusType out;
  const auto text = read_mountinfo(src.mountinfo);
  if (!text) return out;
  const MountEntry* hit = nullptr;
  auto mounts = parse_mountinfo(*text);
  // The last mount on a folder is the one that is visible there.
  for (const auto& m : mounts)
    if (m.mount_point == drive) hit = &m;
  if (!hit) return out;
  unsigned major = hit->major, minor = hit->minor;
  if (major == 0 && starts_with(hit->source, "/dev/")) {
    struct stat st {};
    if (::stat(hit->source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      major = ::major(st.st_rdev);
      minor = ::minor(st.st_rdev);
    }
  }
  BlockDevice dev = device_of(src, major, minor);
  if (!dev.found) return out;
  out.bus = dev.bus;
  // ssd stays unset when sysfs did not say whether the disk rotates.
  if (dev.rotational) out.ssd = !*dev.rotational;
  return out;
}

}  // namespace zyv::platform
