// The move of a data root with a file the user cannot read, run as an unprivileged user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/temp.h"
#include "util/json.h"
#include "zyv/platform/process.h"

namespace {

namespace fs = std::filesystem;
using zyv::Json;

// The move runs in a child process because the test itself may be root, and root could read the
// locked file despite its mode. The child's first two lines of standard output and the files it
// leaves under work carry all the results checked here.
TEST(MoveUnreadable, CountsTheFileAsFailedAndStillRecordsTheNewRoot) {
  zyv::testing::TempDir tmp;
  const fs::path work = tmp.path() / "work";
  fs::create_directories(work);
  const char* bin = std::getenv("ZYV_TEST_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  const fs::path child =
      fs::path(bin) / "tests" / "core" / "api" / "api_desktop_move_child";
  zyv::platform::SpawnOptions o;
  // Root bypasses file permission checks, so a root run drops to id 65534 through setpriv. Both
  // directories change owner first; without that the child could not create its drives and records
  // in them.
  if (::geteuid() == 0) {
    auto setpriv = zyv::platform::find_program("setpriv");
    if (!setpriv) GTEST_SKIP() << "setpriv is needed to drop root";
    ASSERT_EQ(::chown(tmp.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(work.c_str(), 65534, 65534), 0);
    o.program = setpriv->string();
    o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", child.string(), work.string()};
  } else {
    o.program = child.string();
    o.args = {work.string()};
  }
  o.stdout_spec = zyv::platform::OutputSpec::capture();
  o.stderr_spec = zyv::platform::OutputSpec::capture();
  auto r = zyv::platform::run(o, std::chrono::seconds(120));
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(r->status.code(), 0) << r->out << r->err;
  std::istringstream lines(r->out);
  std::string started, ended;
  // The first line is the answer to starting the move, the second the status once it has ended, so
  // the two reads must stay in this order.
  std::getline(lines, started);
  std::getline(lines, ended);
  EXPECT_EQ(
      started,
      R"({"ok":true,"msg":"已开始迁移，完成后重启管理器生效","need_restart":true,"migrating":true})");
  const Json m = Json::parse(ended);
  const fs::path root_a = work / "drive_a" / "qormel_ZYV", root_b = work / "drive_b" / "qormel_ZYV";
  EXPECT_EQ(m["done"], true);
  EXPECT_EQ(m["running"], false);
  // One failed file does not fail the move: ok stays true and error stays empty, while failed and
  // current carry the news.
  EXPECT_EQ(m["ok"], true);
  EXPECT_EQ(m["failed"], 1);
  EXPECT_EQ(m["error"], "");
  const auto copied = m["copied"].get<std::uint64_t>(), total = m["total"].get<std::uint64_t>();
  // The unreadable file counts in the total only.
  EXPECT_EQ(total - copied, 4096u);
  // The percentage comes from the copied bytes, so it ends below 100 here although done is true.
  EXPECT_DOUBLE_EQ(m["percent"].get<double>(), static_cast<double>(copied) / total * 100.0);
  EXPECT_EQ(m["current"], "1 个文件被占用未复制（" + (root_a / "deps" / "locked.bin").string() +
                              ": Permission denied）");
  EXPECT_EQ(m["target"], root_b.string());
  // The new root is recorded, the old one stays.
  const Json loc =
      Json::parse(zyv::testing::read_text(work / "localappdata" / "ZYV" / "location.json"));
  // The same new root has to appear in location.json, in service.json and in takeover_check; a
  // move that updated one alone would leave them disagreeing.
  EXPECT_EQ(loc["data_root"], root_b.string());
  EXPECT_EQ(Json::parse(zyv::testing::read_text(work / "machine" / "service.json"))["runtime_dir"],
            root_b.string());
  EXPECT_EQ(zyv::testing::read_text(work / "takeover_check"), root_b.string());
  EXPECT_TRUE(fs::exists(root_a / "deps" / "f0.bin"));
  EXPECT_EQ(fs::file_size(root_b / "deps" / "f29.bin"), 1u << 20);
}

}  // namespace
