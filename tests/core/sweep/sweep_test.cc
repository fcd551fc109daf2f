// The crash-point sweep: an install of an application with its model, a data-root move and an
// update cycle of the real zyvnet, each in a child process killed (SIGKILL) at moments drawn
// from a seeded random sequence over the length of one whole run. After each kill the same
// operation runs again to its end, and the result must be as good as after a run that was never
// killed: every installed file by SHA-256, the records naming exactly what is on disk, no key
// twice, no temporary file of the killed run; after a move every file of the old root in the
// new one and the old root untouched. A failure prints the seed that replays it.
//
// zyv_crash_sweep [--runs=N] [--seed=S] [gtest flags]; CI runs 20 kills a sweep,
// `make sweep N=200` the full count.
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "core/install_job/fixture.h"
#include "core/service/support.h"
#include "core/sweep/sweep.h"
#include "core/udp_share/fake_varo.h"
#include "doubles/mirror/mirror.h"
#include "util/clock.h"

namespace zyv::sweep {
namespace {

using zyv::testing::CatalogueSet;
using zyv::testing::read_text;
using zyv::testing::write_text;

// What every sweep starts from: outside locations in a fresh folder that the children's account
// owns, the demo catalogue on the mirror double, a stand-in peer program.
class CrashSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zyv::testing::seven_zip_program()) GTEST_SKIP() << "7-Zip is not installed";
    zyv::testing::isolate_job(env_, tmp_);
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    for (const char* d : {"crash", "home", "localappdata", "machine", "runs"})
      fs::create_directories(tmp_ / d);
    varo_ = std::make_unique<zyv::testing::FakeVaro>(tmp_ / "prog");
    varo_->set_nat(R"({"can_upload":false,"detail":"sweep","mapped":[],"nat":"symmetric"})");
    // An application of 8 MiB at 32 MiB/s a connection: the download, the unpack and the
    // placement each take a good part of the run.
    set_ = CatalogueSet::build(tmp_ / "work", "1.0.0", 8u << 20);
    set_.serve(mirror_);
    mirror_.set_throttle(32u << 20);
    catalogue_ = set_.catalogue(mirror_);
    write_text(catalogue_file(), catalogue_.dump());
    give_to_account(tmp_.path());
  }

  fs::path catalogue_file() const { return tmp_ / "catalogue.json"; }
  fs::path log() const { return tmp_ / "children.log"; }
  // A folder of its own for run `i`, the account's.
  fs::path run_folder(const std::string& name) {
    const fs::path f = tmp_ / "runs" / name;
    fs::remove_all(f);
    fs::create_directories(f);
    give_to_account(f);
    return f;
  }
  std::string log_tail() {
    std::string t = read_text(log());
    return t.size() > 2000 ? t.substr(t.size() - 2000) : t;
  }

  // One install job of "demo" into `root`.
  platform::Child install(const fs::path& root) {
    platform::SpawnOptions o;
    o.program = built("tests/core/install_job/zyv_install_job_child").string();
    o.args = {root.string(), catalogue_file().string(), (tmp_ / "prog").string()};
    return start_child(std::move(o), log());
  }

  // The files every installed unit of the demo catalogue must hold, as the catalogue made them.
  void expect_demo_installed(const fs::path& root) {
    EXPECT_EQ(read_text(root / "demo@1.0.0" / "demo_app.exe"), set_.app_exe_bytes);
    EXPECT_EQ(read_text(root / "models" / "m1" / "weights.bin"), set_.weights_raw);
    EXPECT_EQ(read_text(root / "models" / "m1" / "tokenizer.json"), set_.tok_raw);
    EXPECT_EQ(read_text(root / "models" / "m1" / "config.json"), set_.config_raw);
    EXPECT_EQ(read_text(root / "deps" / "ffmpeg" / "ffmpeg.exe"), "ffmpeg!");
    const Json records = install_records(root / "config" / "zyv_config.json");
    EXPECT_EQ(records["apps"]["demo"].value("dir", ""), "demo@1.0.0") << records.dump();
    EXPECT_TRUE(records["deps"].contains("model:m1")) << records.dump();
  }

  zyv::testing::TempDir tmp_;
  zyv::testing::ScopedEnv env_;
  std::unique_ptr<zyv::testing::FakeVaro> varo_;
  doubles::MirrorServer mirror_;
  CatalogueSet set_;
  Json catalogue_;
};

std::optional<platform::ExitStatus> finish(platform::Child& child) { return child.wait(180s); }

bool succeeded(const std::optional<platform::ExitStatus>& s) { return s && s->success(); }

TEST_F(CrashSweep, Install) {
  // One whole install: how long it takes, and what it leaves.
  const fs::path reference_root = run_folder("reference") / "data";
  const auto begun = std::chrono::steady_clock::now();
  auto whole = install(reference_root);
  ASSERT_TRUE(succeeded(finish(whole))) << log_tail();
  const auto length = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - begun);
  expect_demo_installed(reference_root);
  const InstallReference reference = reference_of(reference_root);
  ASSERT_TRUE(check_install(reference_root, reference, whole.pid()).empty());

  Sweep sweep("install", length);
  for (int i = 0; i < sweep.runs(); ++i) {
    const fs::path root = run_folder(std::to_string(i)) / "data";
    const Ms at = sweep.moment();
    auto killed = install(root);
    const pid_t pid = killed.pid();
    const bool mid_run = kill_after(killed, at);
    auto again = install(root);
    std::vector<std::string> problems;
    if (!succeeded(finish(again))) {
      problems.push_back("the install after the kill failed: " + log_tail());
    } else {
      problems = check_install(root, reference, pid);
    }
    sweep.record(i, at, mid_run, problems);
    if (problems.empty()) fs::remove_all(root.parent_path());
  }
}

TEST_F(CrashSweep, Move) {
  // The old root: an install, and 32 MiB more so that the copy takes a while.
  const fs::path work = tmp_ / "runs" / "move";
  const fs::path a = work / "drive_a" / "qormel_ZYV", b = work / "drive_b" / "qormel_ZYV";
  run_folder("move");
  fs::create_directories(work / "drive_a");
  fs::create_directories(work / "drive_b");
  for (int i = 0; i < 32; ++i)
    write_text(a / "downloads" / "extra" / fmt::format("f{}.bin", i),
               zyv::testing::pattern_bytes(1 << 20, 100 + i));
  give_to_account(work);
  auto prepared = install(a);
  ASSERT_TRUE(succeeded(finish(prepared))) << log_tail();
  const Tree before = tree_of(a);
  const fs::path location = tmp_ / "localappdata" / "ZYV" / "location.json";
  const fs::path service_json = tmp_ / "machine" / "service.json";
  auto reset = [&] {
    fs::remove_all(b);
    fs::remove(location);
    write_text(service_json, Json{{"runtime_dir", a.string()}, {"version", "1.0.37"}}.dump(2));
    give_to_account(tmp_ / "machine");
  };
  auto move = [&] {
    platform::SpawnOptions o;
    o.program = built("tests/core/sweep/zyv_sweep_move_child").string();
    o.args = {work.string()};
    return start_child(std::move(o), log());
  };
  auto check = [&](pid_t killed) {
    std::vector<std::string> problems;
    compare_trees(before, tree_of(b), "the new root", problems);
    compare_trees(before, tree_of(a), "the old root", problems);
    auto named = [](const fs::path& f, const char* key) {
      auto v = util::parse_json_strict(read_text(f));
      return v && v->is_object() ? v->value(key, "") : std::string();
    };
    if (named(location, "data_root") != b.string())
      problems.push_back("location.json: " + read_text(location));
    if (named(service_json, "runtime_dir") != b.string())
      problems.push_back("service.json: " + read_text(service_json));
    for (const auto& l : leftovers(b, killed)) problems.push_back("left over: " + l);
    return problems;
  };

  reset();
  const auto begun = std::chrono::steady_clock::now();
  auto whole = move();
  ASSERT_TRUE(succeeded(finish(whole))) << log_tail();
  const auto length = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - begun);
  const auto whole_problems = check(whole.pid());
  ASSERT_TRUE(whole_problems.empty()) << whole_problems.front();

  Sweep sweep("move", length);
  for (int i = 0; i < sweep.runs(); ++i) {
    reset();
    const Ms at = sweep.moment();
    auto killed = move();
    const pid_t pid = killed.pid();
    const bool mid_run = kill_after(killed, at);
    auto again = move();
    std::vector<std::string> problems;
    if (!succeeded(finish(again))) {
      problems.push_back("the move after the kill failed: " + log_tail());
    } else {
      problems = check(pid);
    }
    sweep.record(i, at, mid_run, problems);
  }
}

// zyvnet on a machine folder of its own: started, its cycle begun with a tick, and the
// activity record watched.
class Service {
 public:
  explicit Service(fs::path machine) : machine_(std::move(machine)) {}

  platform::Child start(const fs::path& log) {
    platform::SpawnOptions o;
    o.program = built("manager/service/zyvnet").string();
    o.env_set = {{"ZYV_MACHINE_DIR", machine_.string()}};
    o.env_unset = {"NOTIFY_SOCKET", "INVOCATION_ID", "ZYV_RUNTIME", "ZYV_UI_SLEEP_DAYS"};
    return start_child(std::move(o), log);
  }
  // The cycle starts now (the first answered tick: a killed service leaves its socket file).
  bool tick() {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      service::testing::Client c(machine_ / "run" / "zyvnet.sock");
      if (c.connected() && c.send("{\"cmd\":\"tick\"}\n") && !c.read_line().empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  Json activity() const {
    auto v = util::parse_json_strict(read_text(machine_ / "state" / "service_activity.json"));
    return v && v->is_object() ? *v : Json::object();
  }
  // Until the cycle ends as a finished cycle does.
  bool wait_idle() const {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
      if (activity().value("phase", "") == "idle") return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  fs::path machine_;
};

TEST_F(CrashSweep, Service) {
  // The machine folder of a run: the settings name the catalogue file, every outside address
  // a closed port; the window was seen just now.
  auto machine_of = [&](const std::string& name) {
    const fs::path m = run_folder(name) / "m";
    write_text(m / "config" / "zyv_config.json", Json{{"website", catalogue_file().string()},
                                                      {"log_endpoint", "127.0.0.1:9"},
                                                      {"udp.tracker", "http://127.0.0.1:9/p2p"}}
                                                     .dump());
    write_text(m / "state" / "ui_last_seen", std::to_string(util::unix_now()));
    give_to_account(m.parent_path());
    return m;
  };
  auto stop = [](platform::Child& c) {
    c.terminate();
    if (!c.wait(15s)) kill_after(c, 0ms);
  };

  const fs::path reference_root = machine_of("reference");
  Service reference_service(reference_root);
  auto whole = reference_service.start(log());
  ASSERT_TRUE(reference_service.tick()) << log_tail();
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(reference_service.wait_idle()) << reference_service.activity().dump();
  const auto length = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - begun);
  stop(whole);
  expect_demo_installed(reference_root);
  const InstallReference reference = reference_of(reference_root);
  ASSERT_TRUE(check_install(reference_root, reference, whole.pid()).empty());

  Sweep sweep("service", length);
  for (int i = 0; i < sweep.runs(); ++i) {
    const fs::path m = machine_of(std::to_string(i));
    Service service(m);
    const Ms at = sweep.moment();
    auto killed = service.start(log());
    std::vector<std::string> problems;
    if (!service.tick()) problems.push_back("no answer on the socket");
    const pid_t pid = killed.pid();
    killed.wait(at);
    const bool mid_run = service.activity().value("phase", "") != "idle";
    kill_after(killed, 0ms);
    // What the next cycle ends with is all that counts.
    fs::remove(m / "state" / "service_activity.json");
    auto again = service.start(log());
    if (problems.empty() && !service.tick()) problems.push_back("no answer after the restart");
    if (problems.empty() && !service.wait_idle())
      problems.push_back("the cycle after the restart did not end: " + service.activity().dump());
    const std::string detail = service.activity().value("detail", "");
    stop(again);
    if (problems.empty() && detail.find("准备好") == std::string::npos)
      problems.push_back("the cycle after the restart ended with " + detail);
    if (problems.empty()) problems = check_install(m, reference, pid);
    sweep.record(i, at, mid_run, problems);
    if (problems.empty()) fs::remove_all(m.parent_path());
  }
}

}  // namespace
}  // namespace zyv::sweep

int main(int argc, char** argv) {
  // The sweep's own flags go; the rest is gtest's.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--runs=")) {
      zyv::sweep::options().runs = std::atoi(argv[i] + 7);
    } else if (a.starts_with("--seed=")) {
      zyv::sweep::options().seed = std::strtoull(argv[i] + 7, nullptr, 10);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
