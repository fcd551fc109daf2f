/*
 * Checks how the program's folders and the machine's names are derived from environment variables,
 * small files and the system. Most of the cases are about order and blanks: which variable wins,
 * and whether a blank or malformed value counts as set. Each step in a test builds on the
 * variables left by the step before it.
 */
#include "zyv/platform/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp.h"

namespace {

namespace fs = std::filesystem;
using namespace zyv::platform;
using zyv::testing::ScopedEnv;
using zyv::testing::TempDir;
using zyv::testing::write_text;

TEST(Paths, ExeDirHoldsThisProgram) {
  auto dir = exe_dir();
  ASSERT_TRUE(dir);
  // The folder is recognised by the test binary in it, so this name must match the name the binary
  // is built under.
  EXPECT_TRUE(fs::exists(*dir / "platform_fs_tests"));
}

TEST(Paths, MachineDir) {
  ScopedEnv env;
  env.set("ZYV_MACHINE_DIR", "/srv/m");
  EXPECT_EQ(machine_dir(), fs::path("/srv/m"));
  // A value of blanks counts as unset and gives the default folder.
  env.set("ZYV_MACHINE_DIR", "  ");
  EXPECT_EQ(machine_dir(), fs::path("/var/lib/zyv"));
  env.unset("ZYV_MACHINE_DIR");
  EXPECT_EQ(machine_dir(), fs::path("/var/lib/zyv"));
}

TEST(Paths, LocalAppDataFallsBackInOrder) {
  ScopedEnv env;
  // All four are cleared first, because one inherited from the environment could win over the
  // value under test.
  for (const char* v : {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME", "HOME"}) env.unset(v);
  EXPECT_EQ(local_app_data_dir(), fs::path("."));
  env.set("HOME", "/home/u");
  EXPECT_EQ(local_app_data_dir(), fs::path("/home/u/.local/share"));
  env.set("XDG_DATA_HOME", "relative/data");  // ignored: not absolute
  EXPECT_EQ(local_app_data_dir(), fs::path("/home/u/.local/share"));
  env.set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(local_app_data_dir(), fs::path("/xdg"));
  env.set("APPDATA", " ");  // set, even blank: used as it is
  EXPECT_EQ(local_app_data_dir(), fs::path(" "));
  env.set("LOCALAPPDATA", "  ");  // blank: skipped
  EXPECT_EQ(local_app_data_dir(), fs::path(" "));
  env.set("LOCALAPPDATA", " /lad ");  // not blank: untrimmed
  EXPECT_EQ(local_app_data_dir(), fs::path(" /lad "));
  env.set("LOCALAPPDATA", "/l\xff");  // not valid Unicode: unset
  // APPDATA still holds the single blank set above, so that is what the lookup falls back to.
  EXPECT_EQ(local_app_data_dir(), fs::path(" "));
}

TEST(Paths, TempDirFollowsTmpdir) {
  TempDir t;
  ScopedEnv env;
  env.set("TMPDIR", t.path().string());
  EXPECT_EQ(temp_dir(), t.path());
}

TEST(Paths, MachineGuidIsTheTrimmedFirstLine) {
  TempDir t;
  // The blanks around the id go, and the second line is ignored.
  write_text(t / "id", "  0123456789abcdef0123456789abcdef \nsecond\n");
  EXPECT_EQ(machine_guid_from(t / "id"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(machine_guid_from(t / "missing"), "");
  write_text(t / "empty", "");
  EXPECT_EQ(machine_guid_from(t / "empty"), "");
}

TEST(Paths, ComputerName) {
  ScopedEnv env;
  env.set("COMPUTERNAME", " DESK-01 ");
  EXPECT_EQ(computer_name(), "DESK-01");
  env.unset("COMPUTERNAME");
  // The zeroed array and the size less one keep the name terminated even if gethostname cuts it
  // short.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(computer_name(), std::string(host));
}

}  // namespace
