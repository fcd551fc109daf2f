/*
 * Checks the crash log: which folder the environment selects, how lines are stamped and appended,
 * and how an oversized file is cut back to its newest part. Tests of appending and cutting write a
 * file of a chosen size, log one line and compare what remains. Timestamps vary, so they are
 * compared through `digit_shape`, which turns digits into 9. One test runs several writers on one
 * file to check that cuts and appends do not tear lines.
 */
#include "util/crash_log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/temp.h"
#include "zyv/platform/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace zyv::util;
using zyv::testing::digit_shape;
using zyv::testing::read_text;
using zyv::testing::ScopedEnv;
using zyv::testing::TempDir;
using zyv::testing::write_text;

TEST(CrashDir, FromTheEnvironment) {
  TempDir t;
  ScopedEnv env;
  env.set("ZYV_MACHINE_DIR", (t / "machine").string());
  // A value of blanks alone counts as unset and gives the logs folder under the machine directory.
  // A value with other text in it is used as it stands, including the spaces around it, as the "
  // /x/crash " case shows.
  env.set("ZYV_CRASH_DIR", "   ");
  EXPECT_EQ(crash_dir(), t / "machine" / "logs");
  env.unset("ZYV_CRASH_DIR");
  EXPECT_EQ(crash_dir(), t / "machine" / "logs");
  env.set("ZYV_CRASH_DIR", " /x/crash ");
  EXPECT_EQ(crash_dir(), fs::path(" /x/crash "));
  env.set("ZYV_CRASH_DIR", "/x/\xff");  // not valid Unicode: unset
  EXPECT_EQ(crash_dir(), t / "machine" / "logs");
}

TEST(CrashLogLine, AppendsTimeStampedLines) {
  TempDir t;
  ScopedEnv env;
  // Neither of the two folders exists yet, so the first line also has to create them.
  env.set("ZYV_CRASH_DIR", (t / "new/crash").string());
  ASSERT_TRUE(crash_log_line("boot.log", "第一行"));
  // A line break inside the message is written through unchanged, so one call can produce several
  // lines of which only the first has a timestamp.
  ASSERT_TRUE(crash_log_line("boot.log", "two\nlines"));
  std::string text = read_text(t / "new/crash/boot.log");
  EXPECT_EQ(digit_shape(text),
            "9999-99-99 99:99:99.999 第一行\n9999-99-99 99:99:99.999 two\nlines\n");
}

TEST(CrashLogLine, CutsBackAboveTheLimit) {
  TempDir t;
  // Exactly at the limit: untouched.
  std::string at_limit(kCrashLogMax, 'a');
  write_text(t / "a.log", at_limit);
  // The size is tested before the new line is added, and only a size above the limit leads to a
  // cut. The file may therefore end up longer than `kCrashLogMax`.
  ASSERT_TRUE(crash_log_line_in(t.path(), "a.log", "x"));
  std::string a = read_text(t / "a.log");
  EXPECT_EQ(a.substr(0, kCrashLogMax), at_limit);

  // One byte over, with a three-byte character straddling the cut: the kept text starts at
  // the next character.
  std::string over(kCrashLogMax + 1 - kCrashLogKeep - 1, 'b');
  over += "中";  // starts one byte before the cut point
  over += std::string(kCrashLogKeep - 2, 'c');
  ASSERT_EQ(over.size(), kCrashLogMax + 1);
  write_text(t / "b.log", over);
  ASSERT_TRUE(crash_log_line_in(t.path(), "b.log", "new"));
  std::string b = read_text(t / "b.log");
  std::string kept = std::string(kCrashLogKeep - 2, 'c');
  ASSERT_GT(b.size(), kept.size());
  EXPECT_EQ(b.substr(0, kept.size()), kept);
  EXPECT_TRUE(b.ends_with(" new\n"));
  EXPECT_EQ(b.find('b'), std::string::npos);
}

TEST(CrashLogLine, InvalidUtf8IsNotCut) {
  TempDir t;
  std::string bad(kCrashLogMax + 10, 'a');
  // A single invalid byte near the start is enough to leave the whole file uncut, although it is
  // 10 bytes over the limit. The new line is still appended.
  bad[5] = '\xff';
  write_text(t / "c.log", bad);
  ASSERT_TRUE(crash_log_line_in(t.path(), "c.log", "still appended"));
  std::string c = read_text(t / "c.log");
  EXPECT_EQ(c.substr(0, bad.size()), bad);
  EXPECT_TRUE(c.ends_with(" still appended\n"));
}

TEST(CrashLogLine, ConcurrentWritersLoseNoLineAcrossCutBacks) {
  TempDir t;
  // 8 writers x 100 lines of ~2 KiB pass the limit several times over.
  const std::string pad(2000, 'p');
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; n < 100; ++n) {
        crash_log_line_in(t.path(), "boot.log",
                          "w" + std::to_string(w) + "-" + std::to_string(n) + pad);
      }
    });
  }
  for (auto& th : writers) th.join();
  std::string text = read_text(t / "boot.log");
  // 2100 is a rounded-up line length: timestamp, writer and number, 2000 bytes of padding and the
  // line break come to about 2030.
  EXPECT_LE(text.size(), kCrashLogKeep + 2 * 2100 * 64);
  // After a cut the file may begin inside a line; every later line is whole.
  std::size_t first = text.find('\n');
  ASSERT_NE(first, std::string::npos);
  // "<time> w<writer>-<n><pad>"
  auto whole = [&](const std::string& line) {
    // Digits become 9, so "w3-57ppp" is compared as "w9-99ppp". One or two digits must follow the
    // head, then exactly the padding; a line torn or merged with another fails one of these. If no
    // other character follows, `n` is npos and the upper bound rejects it.
    std::string s = digit_shape(line);
    const std::string head = "9999-99-99 99:99:99.999 w9-";
    if (!s.starts_with(head)) return false;
    std::size_t n = s.find_first_not_of('9', head.size());
    return n > head.size() && n <= head.size() + 2 && s.substr(n) == pad;
  };
  std::size_t lines = 0, pos = first + 1;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(whole(text.substr(pos, end - pos))) << text.substr(pos, 80);
    pos = end + 1;
    ++lines;
  }
  EXPECT_GT(lines, 60u);
}

TEST(CrashLogLine, UnwritableFolderGivesFalse) {
  TempDir t;
  // A regular file stands where a parent folder is needed, so the folder cannot be created
  // whatever the user's permissions. The failure has to come back as false.
  write_text(t / "file", "x");
  EXPECT_FALSE(crash_log_line_in(t / "file" / "sub", "boot.log", "lost"));
}

}  // namespace
