// The install road end to end: a whole catalogue from the mirror double into a fresh data
// root, then the same again (nothing to do), another data root on the machine reused, the peer
// fetch adopted only when it proves right, and an install killed midway and run again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "core/install_job/fixture.h"
#include "install/install_item.h"
#include "install/install_job.h"
#include "util/program_dir.h"

namespace zyv::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

class InstallJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate_job(env_, tmp_);
    varo_ = std::make_unique<FakeVaro>(tmp_ / "prog");
    varo_->set_nat(R"({"can_upload":false,"detail":"test","mapped":[],"nat":"symmetric"})");
    util::set_program_dir(tmp_ / "prog");
    set_ = CatalogueSet::build(tmp_ / "work", "1.0.0");
    set_.serve(mirror_);
  }
  void TearDown() override { util::set_program_dir({}); }

  InstallCore core_at(const fs::path& root) { return open_core(root, set_.catalogue(mirror_)); }

  install::InstallOutcome run(const InstallCore& core, const std::string& id = "demo") {
    EXPECT_TRUE(install::try_begin_job(*core));
    install::run_install_job(*core, id);
    return core->with([](install::JobRecord& s) {
      EXPECT_FALSE(s.installing);
      return s.outcome.value_or(install::InstallOutcome{});
    });
  }

  static store::Store store_of(const InstallCore& core) {
    return core->with([](install::JobRecord& s) { return s.store.clone(); });
  }

  std::size_t requests_for(const std::string& path) { return mirror_.requests_for(path).size(); }

  TempDir tmp_;
  ScopedEnv env_;
  doubles::MirrorServer mirror_;
  std::unique_ptr<FakeVaro> varo_;
  CatalogueSet set_;
};

TEST_F(InstallJobTest, InstallsAWholeCatalogueThenFindsEverythingCurrent) {
  if (!seven_zip_program()) GTEST_SKIP() << "7-Zip is not installed";
  const fs::path root = tmp_ / "data";
  auto core = core_at(root);
  auto outcome = run(core);
  ASSERT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(outcome.status, "done");
  EXPECT_EQ(outcome.manual_models, std::vector<std::string>{"manual1"});
  ASSERT_EQ(outcome.manual_model_infos.size(), 1u);
  EXPECT_EQ(outcome.manual_model_infos[0].license, "MIT");

  store::Store st = store_of(core);
  // Files in place: the application in its versioned folder, the dependency through its
  // extract rule (without the dropped folder), the model's three files.
  EXPECT_EQ(read_text(st.group_root / "demo@1.0.0" / "demo_app.exe"), set_.app_exe_bytes);
  // The archive carries no Unix modes; the program is made executable where it is readable.
  const auto modes = fs::status(st.group_root / "demo@1.0.0" / "demo_app.exe").permissions();
  EXPECT_NE(modes & fs::perms::owner_exec, fs::perms::none);
  EXPECT_NE(modes & fs::perms::others_exec, fs::perms::none);
  EXPECT_EQ(fs::status(st.group_root / "demo@1.0.0" / "data" / "blob.bin").permissions() &
                fs::perms::owner_exec,
            fs::perms::none);
  EXPECT_TRUE(fs::exists(st.group_root / "demo@1.0.0" / "data" / "blob.bin"));
  EXPECT_EQ(read_text(root / "deps" / "ffmpeg" / "ffmpeg.exe"), "ffmpeg!");
  EXPECT_FALSE(fs::exists(root / "deps" / "ffmpeg" / "doc"));
  EXPECT_EQ(read_text(root / "models" / "m1" / "weights.bin"), set_.weights_raw);
  EXPECT_EQ(read_text(root / "models" / "m1" / "tokenizer.json"), set_.tok_raw);
  EXPECT_EQ(read_text(root / "models" / "m1" / "config.json"), set_.config_raw);

  // The records in zyv_config.json.
  Json cfg = util::read_json_object(st.config_path);
  EXPECT_EQ(cfg["apps"]["demo"]["version"], "1.0.0");
  EXPECT_EQ(cfg["apps"]["demo"]["dir"], "demo@1.0.0");
  EXPECT_EQ(cfg["apps"]["demo"]["sha256"], util::sha256_hex(set_.app_zip));
  EXPECT_TRUE(cfg["deps"]["ffmpeg"].is_object());
  EXPECT_EQ(cfg["deps"]["ffmpeg"]["version"], "7.1");
  EXPECT_EQ(cfg["deps"]["model:m1"]["version"], "2.0");

  // The events of the job, in order.
  auto evs = events(st.logs_dir);
  std::vector<std::string> names;
  for (auto& e : evs) {
    if (e.value("cat", "") == "download") names.push_back(e.value("ev", ""));
  }
  ASSERT_THAT(names, Contains("install_done"));
  EXPECT_EQ(names[0], "udp_capability");
  EXPECT_EQ(names[1], "install_start");
  for (auto& e : evs) {
    if (e.value("ev", "") == "udp_capability") {
      EXPECT_EQ(e["cap"]["nat"], "symmetric");
    }
    if (e.value("ev", "") == "install_done") {
      EXPECT_EQ(e["ok"], true);
      EXPECT_EQ(e["error"], "");
      EXPECT_EQ(e["files"], 0);
      EXPECT_EQ(e["app"], "demo");
    }
  }
  auto progress = util::read_json_object(st.state_dir / "install_progress.json");
  EXPECT_EQ(progress["stage"], "done");

  // The model's file set: the config file came from the small bundle (the mirror has none),
  // the packs from the mirror; a fetch ran for the unit and a seed was offered.
  EXPECT_EQ(requests_for("/m/config.json"), 0u);
  EXPECT_EQ(requests_for("/bundle.zip"), 1u);
  auto udp = log_lines(st.logs_dir, "udp.log");
  EXPECT_THAT(udp, Contains(HasSubstr("m1/config.json 从小文件小包里取出（sha256 一致）")));
  EXPECT_THAT(udp, Contains(HasSubstr("UDP 通道收尾 id=m1")));
  EXPECT_THAT(udp, Contains(HasSubstr("已开始供源 unit=m1 id=m1")));
  ASSERT_FALSE(varo_->calls_of("fetch").empty());
  EXPECT_EQ(varo_->calls_of("fetch")[0][3], "m1");
  EXPECT_TRUE(fs::exists(st.group_root / ".share" / "m1" / "m1" / "weights.bin"));

  // Again: everything is current, nothing is requested.
  mirror_.clear_log();
  auto again = run(core);
  EXPECT_TRUE(again.ok) << again.message;
  EXPECT_TRUE(mirror_.requests().empty());
  EXPECT_EQ(util::read_json_object(st.state_dir / "install_progress.json")["stage"], "done");

  // The summary agrees.
  auto summary = install::pending_download_summary_for(
      store_of(core), catalogue::Catalogue(set_.catalogue(mirror_)), "libtorch_cu126");
  EXPECT_TRUE(summary.nothing_pending);
  EXPECT_GT(summary.total, 0u);
  EXPECT_EQ(summary.models_total,
            set_.weights_zip.size() + set_.tok_7z.size() + set_.config_raw.size());
}

TEST_F(InstallJobTest, ReusesTheDownloadsOfAnotherDataRoot) {
  if (!seven_zip_program()) GTEST_SKIP() << "7-Zip is not installed";
  const fs::path first = tmp_ / "first";
  ASSERT_TRUE(run(core_at(first)).ok);
  mirror_.clear_log();
  const fs::path second = tmp_ / "second";
  auto core = core_at(second);
  core->config().file_set.other_roots = std::vector<fs::path>{first};
  auto outcome = run(core);
  ASSERT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(requests_for("/m/weights.zip"), 0u);
  EXPECT_EQ(requests_for("/m/tok.7z"), 0u);
  EXPECT_EQ(read_text(second / "models" / "m1" / "weights.bin"), set_.weights_raw);
  auto udp = log_lines(second / "logs", "udp.log");
  EXPECT_THAT(udp, Contains(HasSubstr("m1/weights.bin 从本地 " + first.string() +
                                      " 复用（没有重新下载）")));
  EXPECT_THAT(udp, Contains(HasSubstr("m1/tokenizer.json 从本地 " + first.string())));
}

TEST_F(InstallJobTest, AdoptsWhatThePeerFetchProvesAndDownloadsTheRest) {
  if (!seven_zip_program()) GTEST_SKIP() << "7-Zip is not installed";
  const fs::path root = tmp_ / "data";
  auto core = core_at(root);
  store::Store st = store_of(core);
  // What an earlier fetch of the unit left in its folder: the right weights pack, and a
  // tokenizer pack with the right size but wrong bytes.
  fs::path fetched = st.downloads_dir / ".udp" / "m1" / "m1";
  write_text(fetched / "weights.bin", set_.weights_zip);
  std::string wrong = set_.tok_7z;
  wrong[wrong.size() / 2] ^= 0x5a;
  write_text(fetched / "tokenizer.json", wrong);
  varo_->add_peer_file(util::sha256_hex(set_.weights_zip), set_.weights_zip);
  varo_->add_peer_file(util::sha256_hex(set_.tok_7z), wrong);

  auto outcome = run(core);
  ASSERT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(requests_for("/m/weights.zip"), 0u);
  EXPECT_GE(requests_for("/m/tok.7z"), 1u);
  EXPECT_EQ(read_text(root / "models" / "m1" / "tokenizer.json"), set_.tok_raw);
  auto udp = log_lines(st.logs_dir, "udp.log");
  EXPECT_THAT(udp, Contains(HasSubstr("m1/weights.bin 由在线用户 UDP 直传（已校验 sha256）")));
  for (auto& l : udp) EXPECT_THAT(l, ::testing::Not(HasSubstr("m1/tokenizer.json 由在线用户")));
}

TEST_F(InstallJobTest, AFileThePeersDeliverDuringTheHttpDownloadsIsTakenFromThem) {
  if (!seven_zip_program()) GTEST_SKIP() << "7-Zip is not installed";
  auto core = core_at(tmp_ / "data");
  store::Store st = store_of(core);
  // Nothing was fetched before: the peers deliver the tokenizer pack while the mirror is still
  // busy with the weights (one HTTP download at a time, the weights held back for 1.5 s).
  varo_->add_peer_file(util::sha256_hex(set_.tok_7z), set_.tok_7z);
  varo_->set_fetch_sleep(1);
  mirror_.set_fault("/m/weights.zip", {.stall_after = 0, .stall_ms = 1500});
  core->config().file_set.max_workers = 1;
  auto outcome = run(core);
  ASSERT_TRUE(outcome.ok) << outcome.message;
  EXPECT_GE(requests_for("/m/weights.zip"), 1u);
  EXPECT_EQ(requests_for("/m/tok.7z"), 0u);
  EXPECT_EQ(read_text(tmp_ / "data" / "models" / "m1" / "tokenizer.json"), set_.tok_raw);
  EXPECT_THAT(log_lines(st.logs_dir, "udp.log"),
              Contains(HasSubstr("m1/tokenizer.json 由在线用户 UDP 直传（已校验 sha256）")));
}

TEST_F(InstallJobTest, FailedJobsAreStoredAndLoggedAndTheFlagIsCleared) {
  if (!seven_zip_program()) GTEST_SKIP() << "7-Zip is not installed";
  auto core = core_at(tmp_ / "data");
  // Only one job at a time.
  ASSERT_TRUE(install::start_install_job(*core, "nope"));
  EXPECT_FALSE(install::start_install_job(*core, "demo"));
  for (int i = 0; i < 400 && core->with([](install::JobRecord& s) { return s.installing; }); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto first = core->with([](install::JobRecord& s) { return s.outcome; });
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->ok);
  EXPECT_EQ(first->message, "清单中暂无该应用");

  // A unit that fails midway: "files" counts the planned units.
  mirror_.remove_file("/m/tok.7z");
  auto outcome = run(core);
  EXPECT_FALSE(outcome.ok);
  EXPECT_THAT(outcome.message, ::testing::StartsWith("下载/解包失败: "));
  store::Store st = store_of(core);
  // The progress file ends in "failed", not in the stage the install was in.
  EXPECT_EQ(util::read_json_object(st.state_dir / "install_progress.json")["stage"], "failed");
  std::vector<Json> done;
  for (auto& e : events(st.logs_dir)) {
    if (e.value("ev", "") == "install_done") done.push_back(e);
  }
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["ok"], false);
  EXPECT_EQ(done[0]["error"], "清单中暂无该应用");
  EXPECT_EQ(done[0]["files"], 0);
  EXPECT_EQ(done[1]["files"], 3);
  EXPECT_EQ(done[1]["app"], "demo");
  // The application and the dependency placed before the failure stay in place and recorded.
  EXPECT_TRUE(fs::exists(st.group_root / "demo@1.0.0" / "demo_app.exe"));
  EXPECT_TRUE(util::read_json_object(st.config_path)["deps"]["ffmpeg"].is_object());
  EXPECT_FALSE(util::read_json_object(st.config_path)["apps"].contains("demo"));
}

// An install killed midway (SIGKILL in a child process) and run again finishes with what was
// already downloaded, and the previous version stays usable until the new one is in place.
TEST_F(InstallJobTest, KilledInstallResumesAndKeepsTheOldVersionUsable) {
  if (!seven_zip_program()) GTEST_SKIP() << "7-Zip is not installed";
  const char* bin = std::getenv("ZYV_TEST_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  fs::path child_exe = fs::path(bin) / "tests" / "core" / "install_job" / "zyv_install_job_child";
  ASSERT_TRUE(fs::exists(child_exe));

  const fs::path root = tmp_ / "data";
  ASSERT_TRUE(run(core_at(root)).ok);

  // Version 2 with a large payload, served slowly at first.
  CatalogueSet v2 = set_.with_app(tmp_ / "work2", "2.0.0", 6 * 1024 * 1024);
  v2.serve(mirror_);
  const std::string app_path = "/apps/demo-2.0.0.zip";
  mirror_.set_fault(app_path, {.throttle_bps = 1024 * 1024});
  Json cat = v2.catalogue(mirror_);
  write_text(tmp_ / "catalogue.json", cat.dump());

  platform::SpawnOptions o;
  o.program = child_exe.string();
  o.args = {root.string(), (tmp_ / "catalogue.json").string(), (tmp_ / "prog").string()};
  o.stdout_spec = platform::OutputSpec::to_file(tmp_ / "child.log");
  o.stderr_spec = platform::OutputSpec::to_stdout();
  auto child = platform::spawn(o);
  ASSERT_TRUE(child) << child.error().full();
  // Kill it once a good part of the new package is on disk.
  store::Store st = *store::Store::open(root.string());
  fs::path pack = st.downloads_dir / ".cache" / "pack" / (util::sha256_hex(v2.app_zip) + ".zip");
  fs::path part = download::part_path_for(pack);
  bool midway = false;
  for (int i = 0; i < 400 && !midway; ++i) {
    std::error_code ec;
    midway = fs::file_size(part, ec) > 1024 * 1024 && !ec;
    if (!midway) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(midway) << read_text(tmp_ / "child.log");
  child->kill();
  auto ended = child->wait(std::chrono::seconds(10));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->term_signal, SIGKILL);

  // The old version is untouched and still the recorded one.
  EXPECT_EQ(read_text(st.group_root / "demo@1.0.0" / "demo_app.exe"), set_.app_exe_bytes);
  EXPECT_EQ(util::read_json_object(st.config_path)["apps"]["demo"]["version"], "1.0.0");
  // The killed run's staging folder, named with its process id.
  const std::string killed = fmt::format("_p{}", child->pid());
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const fs::path& dir : {st.downloads_dir, st.group_root / ".zyvtmp"})
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().ends_with(killed)) out.push_back(e.path().string());
    return out;
  };
  EXPECT_FALSE(leftovers().empty());

  // Run again, at full speed: it resumes the part file instead of starting over.
  mirror_.clear_faults();
  mirror_.clear_log();
  auto core = open_core(root, cat);
  auto outcome = run(core);
  ASSERT_TRUE(outcome.ok) << outcome.message;
  auto reqs = mirror_.requests_for(app_path);
  ASSERT_FALSE(reqs.empty());
  EXPECT_THAT(reqs.front().range, HasSubstr("bytes="));
  EXPECT_FALSE(reqs.front().range.starts_with("bytes=0-"));
  EXPECT_LT(mirror_.bytes_served(), v2.app_zip.size());
  EXPECT_EQ(mirror_.requests().size(), reqs.size());
  EXPECT_EQ(read_text(st.group_root / "demo@2.0.0" / "demo_app.exe"), v2.app_exe_bytes);
  EXPECT_EQ(util::read_json_object(st.config_path)["apps"]["demo"]["version"], "2.0.0");
  // The previous version is kept as the one to fall back to.
  EXPECT_TRUE(fs::exists(st.group_root / "demo@1.0.0"));
  // The rerun took away what the killed run left.
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zyv::testing
