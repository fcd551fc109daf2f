/*
 * Maps temporary files in four ways, has release_file_pages drop the pages of one chosen path, and
 * compares resident sizes in /proc/self/smaps with the bytes read back. Just the mapping that is
 * read-only and was never written may be released. The other file fails the path filter, and the
 * two written mappings hold data that the file does not. Pages must be touched before the release,
 * or a resident size of 0 afterwards would prove nothing.
 */
#include <sys/mman.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "support/temp.h"
#include "zyv/platform/system.h"

namespace {

using zyv::testing::TempDir;
using zyv::testing::write_text;

constexpr std::size_t kSize = 1 << 20;

// The resident size in kB of the mapping that starts at `at`, from /proc/self/smaps.
long resident_kb(const void* at) {
  char head[32];
  // An smaps entry opens with its address range in lower-case hex, so the start address plus "-"
  // identifies the header line. The first "Rss:" line after it belongs to that mapping.
  std::snprintf(head, sizeof head, "%lx-", reinterpret_cast<unsigned long>(at));
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool in_mapping = false;
  while (std::getline(in, line)) {
    if (line.rfind(head, 0) == 0)
      in_mapping = true;
    else if (in_mapping && line.rfind("Rss:", 0) == 0)
      return std::stol(line.substr(4));
  }
  return -1;
}

struct Mapping {
  char* at = nullptr;
  Mapping(const std::string& path, int prot) {
    // If open or mmap fails, at stays null and the destructor unmaps nothing. The descriptor can
    // be closed early because a mapping keeps its own reference to the file.
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    void* p = ::mmap(nullptr, kSize, prot, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p != MAP_FAILED) at = static_cast<char*>(p);
  }
  ~Mapping() {
    if (at) ::munmap(at, kSize);
  }
  long touch() const {
    long sum = 0;
    // One read per 4096 bytes gives 1048576 / 4096 = 256 reads. The volatile access keeps the
    // compiler from dropping them.
    for (std::size_t i = 0; i < kSize; i += 4096) sum += static_cast<volatile char*>(at)[i];
    return sum;
  }
};

TEST(FilePages, OnlyTheWantedReadOnlyMappingsLeaveTheResidentSetAndReadTheSameAfter) {
  TempDir t;
  const std::string wanted_path = (t / "face.ttc").string();
  const std::string other_path = (t / "other.bin").string();
  write_text(wanted_path, std::string(kSize, 'f'));
  write_text(other_path, std::string(kSize, 'o'));

  Mapping wanted(wanted_path, PROT_READ);
  Mapping other(other_path, PROT_READ);
  // A private mapping that was written holds the only copy of what was written, also once it
  // is read-only again (as a library's relocated data is).
  Mapping written(wanted_path, PROT_READ | PROT_WRITE);
  Mapping sealed(wanted_path, PROT_READ | PROT_WRITE);
  ASSERT_TRUE(wanted.at && other.at && written.at && sealed.at);
  const long sum = wanted.touch();
  other.touch();
  std::memset(written.at, 'w', kSize);
  // One written byte is enough to give this mapping a private page. After mprotect its permissions
  // equal those of wanted, so permissions alone cannot tell the two apart.
  sealed.at[0] = 's';
  ASSERT_EQ(::mprotect(sealed.at, kSize, PROT_READ), 0);
  ASSERT_GT(resident_kb(wanted.at), 0);

  const std::size_t released =
      zyv::platform::release_file_pages([&](std::string_view path) { return path == wanted_path; });

  EXPECT_EQ(released, 1u);
  EXPECT_EQ(resident_kb(wanted.at), 0);
  // All of the other file is still resident: 1048576 / 1024 = 1024 kB.
  EXPECT_EQ(resident_kb(other.at), static_cast<long>(kSize / 1024));
  EXPECT_EQ(written.at[kSize - 1], 'w');
  EXPECT_EQ(sealed.at[0], 's');
  EXPECT_EQ(wanted.touch(), sum);
  EXPECT_EQ(wanted.at[kSize / 2], 'f');
}

}  // namespace
