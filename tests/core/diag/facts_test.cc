// The machine probes: folder statistics, the operating system from os-release, rounding of
// free space, and the facts object as a whole.
#include "diag/facts.h"

#include <gtest/gtest.h>

#include "support/temp.h"
#include "util/files.h"
#include "zyv/platform/system.h"

namespace zyv::diag {
namespace {

namespace fs = std::filesystem;
using zyv::testing::TempDir;
using zyv::testing::write_text;

// Checks each probe apart before the object that joins them. Folder statistics run on a small tree
// made on the spot, the line reader on single lines, and the version object on a written
// os-release file. The last test calls the combined probe, and since its values differ by machine,
// it compares several of them with what the platform and hash helpers report for this same
// process.
TEST(DirStats, CountsFilesDirectlyInTheFolder) {
  TempDir tmp;
  write_text(tmp / "d/a.bin", std::string(100, 'a'));
  write_text(tmp / "d/b.bin", std::string(23, 'b'));
  write_text(tmp / "d/sub/deep.bin", std::string(1000, 'c'));  // below: not counted
  fs::create_symlink(tmp / "d/a.bin", tmp / "d/link.bin");     // a link: not counted
  fs::create_directories(tmp / "only/x");
  fs::create_directories(tmp / "only/y");

  // 123 is 100 + 23: neither the 1000 bytes in sub nor the link's target add to it.
  EXPECT_EQ(dir_stats(tmp / "d"), (Json{{"bytes", 123}, {"exists", true}, {"files", 2}}));
  EXPECT_EQ(dir_stats(tmp / "only"), (Json{{"bytes", 0}, {"exists", true}, {"files", 0}}));
  // Bytes and files are zero here as for the folder above, so only exists tells a missing folder
  // from one without files.
  EXPECT_EQ(dir_stats(tmp / "missing"), (Json{{"bytes", 0}, {"exists", false}, {"files", 0}}));
}

TEST(OsRelease, LineReader) {
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  } cases[] = {
      {R"x(PRETTY_NAME="Debian GNU/Linux 12 (bookworm)")x", "PRETTY_NAME",
       "Debian GNU/Linux 12 (bookworm)"},
      {"ID=debian", "ID", "debian"},
      {"ID_LIKE=debian", "ID", ""},  // another name that merely starts the same
      {"VERSION_ID='12'", "VERSION_ID", "12"},
      {R"(PRETTY_NAME="say \"hi\"")", "PRETTY_NAME", R"(say "hi")"},
      {"PRETTY_NAME=", "PRETTY_NAME", ""},
      {"NAME=Debian", "PRETTY_NAME", ""},
      {"# ID=comment", "ID", ""},
  };
  // An empty result stands both for a name with no value and for a line about another name; the
  // reader does not tell them apart.
  for (const auto& c : cases) EXPECT_EQ(reg_value(c.line, c.name), c.value) << c.line;
}

TEST(OsRelease, VersionObject) {
  TempDir tmp;
  // The order matters: the empty first line must be passed over, the indented one must win with
  // its outer spaces dropped, and ID_LIKE stands before ID so that a match on the start of the
  // name would give "other".
  write_text(tmp / "os-release",
             "PRETTY_NAME=\n"
             "NAME=\"Debian GNU/Linux\"\n"
             "  PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"  \n"
             "PRETTY_NAME=\"later line\"\n"
             "VERSION_ID=\"12\"\n"
             "ID_LIKE=other\n"
             "ID=debian\n");
  Json v = windows_version_from(tmp / "os-release");
  EXPECT_EQ(v["os"], "linux");
  EXPECT_EQ(v["product"], "Debian GNU/Linux 12 (bookworm)");  // first non-empty value
  EXPECT_EQ(v["display_version"], "12");
  EXPECT_EQ(v["edition"], "debian");
  EXPECT_EQ(v["reg_ok"], true);
  EXPECT_FALSE(v["build"].get<std::string>().empty());
  EXPECT_FALSE(v["ubr"].get<std::string>().empty());
  EXPECT_FALSE(v["arch"].get<std::string>().empty());

  // Without the file only the fields read from it turn empty; no key disappears.
  Json none = windows_version_from(tmp / "missing");
  EXPECT_EQ(none["reg_ok"], false);
  for (const char* k : {"product", "display_version", "edition"}) EXPECT_EQ(none[k], "") << k;
  EXPECT_EQ(none["os"], "linux");
  EXPECT_EQ(none["arch"], v["arch"]);
  EXPECT_EQ(none.size(), 8u);
}

TEST(FreeGb, OneDecimalHalvesAway) {
  // A GB is 10^9 bytes here: 123.456... rounds to 123.5, while dividing by 2^30 would give about
  // 115.
  EXPECT_DOUBLE_EQ(free_gb(123'456'789'012), 123.5);
  EXPECT_DOUBLE_EQ(free_gb(0), 0.0);
  EXPECT_DOUBLE_EQ(free_gb(49'000'000), 0.0);
  EXPECT_DOUBLE_EQ(free_gb(50'000'000), 0.1);
  // 1.949999999 must be rounded once: going through 1.95 first would give 2.0.
  EXPECT_DOUBLE_EQ(free_gb(1'949'999'999), 1.9);
}

TEST(SystemFacts, TheWholeObject) {
  TempDir tmp;
  write_text(tmp / "logs/a.log", "12345");
  Json f = system_facts(tmp.path(), Json{{"why", "test"}});
  for (const char* k : {"argv", "cwd", "dirs", "elevated", "exe", "exe_sha256", "extra", "free_gb",
                        "os", "pid", "root"}) {
    EXPECT_TRUE(f.contains(k)) << k;
  }
  // With the eleven names found above, this size rules out any further key.
  EXPECT_EQ(f.size(), 11u);
  EXPECT_EQ(f["extra"], (Json{{"why", "test"}}));
  EXPECT_EQ(f["root"], tmp.path().string());
  EXPECT_EQ(f["pid"], platform::process_id());
  EXPECT_EQ(f["elevated"], platform::is_elevated());
  ASSERT_EQ(f["dirs"].size(), 7u);
  EXPECT_EQ(f["dirs"]["logs"], (Json{{"bytes", 5}, {"exists", true}, {"files", 1}}));
  // A folder that was never created still has its entry.
  EXPECT_EQ(f["dirs"]["download"]["exists"], false);
  EXPECT_EQ(f["exe_sha256"], util::file_sha256_hex(f["exe"].get<std::string>()).value_or("?"));
  EXPECT_FALSE(f["argv"].empty());
  EXPECT_TRUE(f["free_gb"].is_number());
  EXPECT_EQ(f["os"]["os"], "linux");
}

}  // namespace
}  // namespace zyv::diag
