// The eighteen diagnostic checks against a temporary data root and machine folder, the check
// line and the log tails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <regex>

#include "diag/checks.h"
#include "doubles/mirror/mirror.h"
#include "support/temp.h"
#include "util/files.h"
#include "zyv/platform/paths.h"
#include "zyv/platform/service_registry.h"
#include "zyv/platform/system.h"

namespace zyv::diag {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_text;

class ChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolate(env_, tmp_.path());
    root_ = tmp_ / "data";
    fs::create_directories(root_);
    options_.disk_free = [](const fs::path&) { return std::uint64_t{50'000'000'000}; };
    options_.system_7z = {};
  }

  fs::path machine() const { return tmp_ / "machine"; }
  fs::path crash() const { return tmp_ / "crash"; }
  fs::path service() const { return machine() / "service"; }

  std::vector<CheckItem> run() {
    return diag_checks(root_, service(), mirror_.url("/manifest.json"),
                       "http://127.0.0.1:1/zyv/log/upload", options_);
  }
  CheckItem item(const std::string& id) {
    for (auto& c : run())
      if (c.id == id) return c;
    ADD_FAILURE() << "no check " << id;
    return {};
  }

  TempDir tmp_;
  ScopedEnv env_;
  fs::path root_;
  CheckOptions options_;
  doubles::MirrorServer mirror_;
};

TEST_F(ChecksTest, EighteenChecksInTheirOrder) {
  std::vector<std::string> ids;
  for (const auto& c : run()) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "root_writable", "disk_free", "dir_models", "dir_apps", "scm_query",
                     "service_home", "service_exe_sha", "swap_receipt", "install_log", "sevenzip",
                     "net_manifest", "net_upload", "env", "panic_log", "boot_log", "service_boot",
                     "config_file", "scm_recovery"}));
}

TEST_F(ChecksTest, RootWritable) {
  EXPECT_EQ(item("root_writable"), (CheckItem{"root_writable", true, root_.string() + " 可写"}));
  EXPECT_FALSE(fs::exists(root_ / "state" / ".diag_probe"));
  fs::remove_all(root_ / "state");
  write_text(root_ / "state", "a file where the folder belongs");
  EXPECT_EQ(item("root_writable"), (CheckItem{"root_writable", false,
                                              root_.string() + " 写不进去（权限/只读/杀软拦截）"}));
}

TEST_F(ChecksTest, RootWritableNeverWritesThroughWhatLiesAtTheProbe) {
  const fs::path probe = root_ / "state" / ".diag_probe";
  const fs::path victim = tmp_ / "victim.txt";
  const fs::path absent = tmp_ / "made_by_the_probe.txt";
  struct Planted {
    std::string what;
    std::function<void()> plant;
  };
  const std::vector<Planted> cases = {
      {"link to a file", [&] { fs::create_symlink(victim, probe); }},
      {"link to nothing", [&] { fs::create_symlink(absent, probe); }},
      {"stale file", [&] { write_text(probe, "left by a killed run"); }},
  };
  for (const auto& c : cases) {
    fs::create_directories(root_ / "state");
    write_text(victim, "precious");
    c.plant();
    EXPECT_EQ(item("root_writable"), (CheckItem{"root_writable", true, root_.string() + " 可写"}))
        << c.what;
    EXPECT_EQ(testing::read_text(victim), "precious") << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(absent))) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(probe))) << c.what;
  }
}

TEST_F(ChecksTest, DiskFreeNeedsMoreThanOneGigabyte) {
  const std::pair<std::uint64_t, CheckItem> cases[] = {
      {1'000'000'000, {"disk_free", false, "1.0 GB 可用"}},
      {1'000'000'001, {"disk_free", true, "1.0 GB 可用"}},
      {123'456'789'012, {"disk_free", true, "123.5 GB 可用"}},
      {0, {"disk_free", false, "0.0 GB 可用"}},
  };
  for (const auto& [bytes, want] : cases) {
    options_.disk_free = [b = bytes](const fs::path&) { return b; };
    EXPECT_EQ(item("disk_free"), want) << bytes;
  }
}

TEST_F(ChecksTest, FolderChecksCountOnlyFilesDirectlyInside) {
  write_text(root_ / "models" / "m1" / "weights.bin", std::string(4096, 'w'));
  EXPECT_EQ(item("dir_models"), (CheckItem{"dir_models", false, "0 个文件 / 0.0 MB"}));
  write_text(root_ / "apps" / "readme.txt", std::string(1'500'000, 'x'));
  EXPECT_EQ(item("dir_apps"), (CheckItem{"dir_apps", true, "1 个文件 / 1.5 MB"}));
}

TEST_F(ChecksTest, ServiceFiles) {
  EXPECT_FALSE(item("service_home").ok);
  fs::create_directories(service());
  EXPECT_EQ(item("service_home"),
            (CheckItem{"service_home", true,
                       service().string() + " · zyvnet.exe 缺失 B · version.txt 缺失"}));
  EXPECT_EQ(
      item("service_exe_sha"),
      (CheckItem{"service_exe_sha", false, (service() / "zyvnet").string() + " 不存在或读不了"}));
  write_text(service() / "zyvnet", "12345");
  write_text(service() / "version.txt", " 2.1.0\r\n");
  EXPECT_EQ(item("service_home").detail,
            service().string() + " · zyvnet.exe 5 B · version.txt 2.1.0");
  EXPECT_EQ(item("service_exe_sha"),
            (CheckItem{"service_exe_sha", true, "sha256=" + util::sha256_hex("12345")}));
}

// The service manager's query and configuration come from the machine's service registry.
TEST_F(ChecksTest, ServiceStateAndRecoveryFromTheRegistry) {
  EXPECT_FALSE(item("scm_query").ok);
  EXPECT_THAT(item("scm_query").detail, HasSubstr("1060"));
  EXPECT_EQ(item("scm_recovery").ok, false);

  const std::string self = platform::current_exe_path().value();
  ASSERT_TRUE(platform::scm::create_service({"zyvnet", self, {"service"}, "", "no"}));
  auto query = item("scm_query");
  EXPECT_FALSE(query.ok);
  EXPECT_THAT(query.detail, HasSubstr("STATE : 1 STOPPED"));
  const std::string config = platform::scm::config_text(*platform::scm::read_service("zyvnet"));
  EXPECT_EQ(item("scm_recovery"),
            (CheckItem{"scm_recovery", false,
                       "没读到恢复策略（sc qc 输出 " + std::to_string(config.size()) + " 字节）"}));

  write_text(platform::scm::registry_dir() / "zyvnet.pid", std::to_string(::getpid()) + "\n");
  query = item("scm_query");
  EXPECT_TRUE(query.ok) << query.detail;
  EXPECT_THAT(query.detail, HasSubstr("STATE : 4 RUNNING"));
  ASSERT_TRUE(platform::scm::set_restart_policy("zyvnet", "on-failure"));
  EXPECT_EQ(item("scm_recovery"), (CheckItem{"scm_recovery", true, "已配置失败自动重启"}));

  // A service user that cannot make the socket's folder: the item says why.
  if (::geteuid() != 0) return;
  fs::remove(platform::scm::registry_dir() / "zyvnet.pid");
  ASSERT_TRUE(platform::scm::delete_service("zyvnet"));
  ASSERT_TRUE(platform::scm::create_service({"zyvnet", self, {"service"}, "nobody", "no"}));
  query = item("scm_query");
  EXPECT_FALSE(query.ok);
  EXPECT_THAT(query.detail, HasSubstr("管道 " + (machine() / "run" / "zyvnet.sock").string() +
                                      " 不在：服务用户 nobody 不能在 " + machine().string() +
                                      "（属于 root）里建管道目录 run"));
}

TEST_F(ChecksTest, SwapReceiptAndInstallLog) {
  EXPECT_EQ(item("swap_receipt"),
            (CheckItem{"swap_receipt", false, "swap_result=无 · service_swap.log 尾部=无"}));
  EXPECT_EQ(item("install_log"), (CheckItem{"install_log", false, "无"}));

  write_text(machine() / "logs" / "swap_result.txt", "FAIL: x\r\n");
  std::string log, want;
  for (int i = 1; i <= 35; ++i) log += "line " + std::to_string(i) + "\r\n";
  for (int i = 6; i <= 35; ++i) want += (i > 6 ? "\n" : "") + ("line " + std::to_string(i));
  write_text(machine() / "logs" / "service_swap.log", log);
  EXPECT_EQ(
      item("swap_receipt"),
      (CheckItem{"swap_receipt", true, "swap_result=FAIL: x · service_swap.log 尾部=" + want}));

  std::string install;
  for (int i = 0; i < 100; ++i) install += "[t] " + std::string(100, 'a') + "\n";
  write_text(machine() / "install.log", install);
  const auto got = item("install_log");
  EXPECT_TRUE(got.ok);
  EXPECT_THAT(got.detail, ::testing::EndsWith("…[truncated]"));
  EXPECT_EQ(got.detail.size(), 3000 + std::string("…[truncated]").size());
}

TEST_F(ChecksTest, SevenZipFromTheSystemThenTheDataRoot) {
  EXPECT_EQ(item("sevenzip"), (CheckItem{"sevenzip", false, "没找到 7z.exe"}));
  write_text(root_ / "7z", "");
  EXPECT_EQ(item("sevenzip").detail, (root_ / "7z").string());
  write_text(root_ / "tools" / "7zz", "");
  EXPECT_EQ(item("sevenzip").detail, (root_ / "tools" / "7zz").string());
  write_text(tmp_ / "a" / "7zz", "");
  write_text(tmp_ / "b" / "7z", "");
  options_.system_7z = {tmp_ / "a" / "7zz", tmp_ / "missing" / "7z", tmp_ / "b" / "7z"};
  EXPECT_EQ(item("sevenzip"),
            (CheckItem{"sevenzip", true,
                       (tmp_ / "a" / "7zz").string() + ";" + (tmp_ / "b" / "7z").string()}));
}

TEST_F(ChecksTest, HttpProbesSendHeadAndPassBelow500) {
  const auto manifest = item("net_manifest");
  EXPECT_TRUE(manifest.ok);
  EXPECT_THAT(manifest.detail,
              MatchesRegex("HTTP 404 · [0-9]+ ms · " + mirror_.url("/manifest.json")));
  ASSERT_FALSE(mirror_.requests_for("/manifest.json").empty());
  EXPECT_EQ(mirror_.requests_for("/manifest.json").back().method, "HEAD");
  EXPECT_EQ(mirror_.requests_for("/manifest.json").back().headers["user-agent"],
            "zyv-manager/1.0.0");

  doubles::MirrorFault fault;
  fault.status = 500;
  mirror_.set_fault("/manifest.json", fault);
  const auto broken = item("net_manifest");
  EXPECT_FALSE(broken.ok);
  EXPECT_THAT(broken.detail, StartsWith("HTTP 500 · "));

  const auto upload = item("net_upload");
  EXPECT_FALSE(upload.ok);
  EXPECT_THAT(upload.detail, MatchesRegex(".+ · [0-9]+ ms · http://127.0.0.1:1/zyv/log/upload"));
  EXPECT_THAT(upload.detail, ::testing::Not(StartsWith("HTTP ")));
}

TEST_F(ChecksTest, EnvironmentWithProxiesMasked) {
  for (const char* v :
       {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    env_.unset(v);
  env_.set("TMPDIR", "/tmp/t");
  env_.set("PATH", "/usr/bin:/bin");
  EXPECT_THAT(item("env").detail,
              MatchesRegex("elevated=(true|false) · proxy=无 · temp=/tmp/t · path_len=13"));
  // The probes of the same run go to the loopback doubles directly, not through these proxies.
  env_.set("no_proxy", "127.0.0.1");
  env_.set("HTTP_PROXY", "http://user:secret@proxy.example:8080");
  env_.set("ALL_PROXY", "");
  env_.set("https_proxy", "http://plain.example:3128/");
  const auto env = item("env");
  EXPECT_TRUE(env.ok);
  EXPECT_THAT(env.detail, HasSubstr(" · proxy=HTTP_PROXY=http://***@proxy.example:8080;ALL_PROXY=;"
                                    "https_proxy=http://plain.example:3128/ · "));
  EXPECT_THAT(env.detail, ::testing::Not(HasSubstr("secret")));
}

TEST(MaskProxyUser, UserInformationOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://u:p@h:1", "http://***@h:1"},
      {"socks5h://u@h", "socks5h://***@h"},
      {"u:p@h:8080", "***@h:8080"},
      {"http://h:1/path@x", "http://h:1/path@x"},
      {"http://a@b@h", "http://***@h"},
      {"http://h", "http://h"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mask_proxy_user(in), want) << in;
}

TEST_F(ChecksTest, CrashLogs) {
  const fs::path panic = crash() / "panic.log";
  EXPECT_EQ(item("panic_log"), (CheckItem{"panic_log", true, "（不存在 " + panic.string() + "）"}));
  EXPECT_FALSE(item("boot_log").ok);
  const auto service_boot = item("service_boot");
  EXPECT_TRUE(service_boot.ok);
  EXPECT_THAT(service_boot.detail, StartsWith("（不存在 "));

  write_text(panic, "p1\r\np2\r\np3\r\np4\r\n");
  write_text(crash() / "boot.log", "");
  EXPECT_EQ(item("panic_log"), (CheckItem{"panic_log", false, "p2 ⏎ p3 ⏎ p4"}));
  EXPECT_EQ(item("boot_log"), (CheckItem{"boot_log", true, ""}));
}

TEST_F(ChecksTest, ConfigFile) {
  const fs::path file = root_ / "config" / "zyv_config.json";
  EXPECT_EQ(item("config_file"),
            (CheckItem{"config_file", false,
                       file.string() + " 读不到：No such file or directory (os error 2)"}));
  write_text(file, "{\"schema\":1}");
  const auto got = item("config_file");
  EXPECT_TRUE(got.ok);
  EXPECT_THAT(got.detail,
              MatchesRegex("12 B · 修改于 [0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
}

TEST(MakeChecksLine, IdsAndVerdicts) {
  const Json items = Json::parse(
      R"([{"id":"a","ok":true,"detail":""},{"ok":true},{"id":"b","ok":"yes"},{"id":3,"ok":false},{"id":"c"}])");
  EXPECT_EQ(make_checks_line(items), "a=ok ?=ok b=FAIL ?=FAIL c=FAIL");
  EXPECT_EQ(make_checks_line(Json::array()), "");
  EXPECT_EQ(make_checks_line(std::vector<CheckItem>{{"x", true, ""}, {"y", false, ""}}),
            "x=ok y=FAIL");
}

TEST(LogTail, LastLinesJoined) {
  TempDir tmp;
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb\r\nc", "b ⏎ c"}, {"a\nb\n", "a ⏎ b"},      {"", ""},
      {"only\n", "only"},       {"x\n\ny\n", "x ⏎  ⏎ y"},
  };
  for (const auto& [text, want] : cases) {
    write_text(tmp / "f.log", text);
    EXPECT_EQ(log_tail(tmp / "f.log", text.starts_with("x") ? 3 : 2), want) << text;
  }
  write_text(tmp / "bad.log", "\xff\xfe");
  EXPECT_EQ(log_tail(tmp / "bad.log", 3), "（不存在 " + (tmp / "bad.log").string() + "）");
}

}  // namespace
}  // namespace zyv::diag
