// Every writer of a file that the window and the service both write waits for the file's lock
// and changes the file as it is once it has the lock: while the test holds the lock, the other
// process's write lands, and the writer must keep it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "core/service/cycle_fixture.h"
#include "download/context.h"
#include "download/progress.h"
#include "service_host/activity.h"
#include "service_host/cycle.h"
#include "service_host/updater.h"
#include "service_protocol/activity_record.h"
#include "service_protocol/service_json.h"
#include "util/json_io.h"
#include "zyv/platform/file_lock.h"

namespace zyv::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zyv::testing::read_text;
using zyv::testing::write_text;

// Text that does not parse gives a default Json, so the check that reads it compares against
// missing values and fails there.
Json json_of(const fs::path& f) {
  auto v = util::parse_json_strict(read_text(f));
  return v ? *v : Json();
}

// The test thread plays the other process. For each row it prepares the file, takes the lock,
// starts the writer on a second thread, lands its own write, lets go of the lock, and only then
// looks for both changes.
TEST_F(Cycle, EveryWriterOfASharedFileWaitsForTheLockAndKeepsWhatLandedMeanwhile) {
  const fs::path state = store_.state_dir;
  const fs::path service_json = tmp_ / "machine" / "service.json";
  const fs::path stage = tmp_ / "stage";
  write_text(stage / "zyvdesk", "#!");
  // Accepts only a folder that holds the program, which is why the stage folder gets a small one
  // above: the marker that lands later names that folder.
  auto find_exe = [](const fs::path& d) -> std::optional<std::string> {
    std::error_code ec;
    if (fs::is_regular_file(d / "zyvdesk", ec)) return std::string("zyvdesk");
    return std::nullopt;
  };
  download::DownloadContext downloads;

  struct Case {
    const char* what;
    fs::path file;
    std::function<void()> before;  // the file as the writer first finds it
    std::function<void()> writer;  // the writer under test, on a thread of its own
    std::function<void()> landed;  // the other process's write while the lock is held
    std::function<void()> check;   // both writes are in the file
  } cases[] = {
      {"the settings", store_.config_path, [] {},
       [&] {
         // The draft folder is set on a clone made before the other process adds its entry under
         // deps, so saving must not drop an entry this store never set.
         store::Store mine = store_.clone();
         mine.set_jianying_draft_dir("/drafts");
         EXPECT_TRUE(mine.save_config());
       },
       [&] {
         Json other = json_of(store_.config_path);
         other["deps"]["model:m"] = {{"installed", true}, {"version", "1"}};
         write_text(store_.config_path, other.dump());
       },
       [&] {
         Json f = json_of(store_.config_path);
         EXPECT_EQ(f["jianying"]["draft_dir"], "/drafts");
         EXPECT_TRUE(f["deps"].contains("model:m"));
       }},
      {"the install progress", state / "install_progress.json", [] {},
       [&] {
         install::InstallProgress p;
         p.stage = "done";
         p.label = "模型 · 安装完成";
         // The landed step of this row and the next is empty: they prove the wait and that the
         // writer's own record arrives, not a merge.
         download::write_install_progress(downloads, store_, p);
       },
       [] {},
       [&] { EXPECT_EQ(json_of(state / "install_progress.json")["label"], "模型 · 安装完成"); }},
      {"the activity", state / "service_activity.json", [] {},
       [&] { write_service_activity(store_, "idle", "已经准备好了，可以点开应用"); }, [] {},
       [&] { EXPECT_EQ(json_of(state / "service_activity.json")["phase"], "idle"); }},
      {"the activity's back-off after a failed cycle", state / "service_activity.json",
       [&] { write_text(state / "ui_last_seen", "1800000000"); },
       [&] {
         auto stop = std::make_shared<std::atomic<bool>>(false);
         UpdaterSeams seams;
         seams.sleep_1s = [] {};
         seams.now_unix = [] { return std::int64_t{1800000000}; };
         seams.sleep_days_text = [] { return std::optional<std::string>("1"); };
         seams.cycle = [&, stop](const store::Store&) {
           // The cycle leaves its own failed record and sets stop, so the updater's loop ends
           // after this one cycle. The landed step then replaces the record with at "y", and the
           // back-off has to add its attempt to that one.
           write_text(state / "service_activity.json",
                      R"({"at":"x","detail":"网络断了","phase":"failed"})");
           stop->store(true);
         };
         update_thread_with(store_.clone(), stop, seams);
       },
       [&] {
         write_text(state / "service_activity.json",
                    R"({"at":"y","detail":"没能接管后台服务","phase":"failed"})");
       },
       [&] {
         Json a = json_of(state / "service_activity.json");
         EXPECT_EQ(a["detail"], "没能接管后台服务");
         // One failed cycle gives attempt 1, next to the detail of the record that landed rather
         // than the cycle's own.
         EXPECT_EQ(a["attempt"], 1);
       }},
      {"a bad staged-update marker", store_.root / "updates" / "pending.json",
       [&] { write_text(store_.root / "updates" / "pending.json", R"({"version":""})"); },
       [&] { (void)read_pending_update(store_, find_exe); },
       [&] {
         write_text(store_.root / "updates" / "pending.json",
                    Json{{"version", "9.0.0"}, {"stage_dir", stage.string()}}.dump());
       },
       [&] { EXPECT_EQ(json_of(store_.root / "updates" / "pending.json")["version"], "9.0.0"); }},
      {"service.json", service_json,
       [&] { write_text(service_json, R"({"exe":"/s/zyvnet","runtime_dir":"/a","version":"1"})"); },
       [&] { service::write_service_json_at(service_json, "/b"); },
       [&] { write_text(service_json, R"({"exe":"/s/zyvnet","runtime_dir":"/a","version":"2"})"); },
       [&] {
         Json v = json_of(service_json);
         EXPECT_EQ(v["runtime_dir"], "/b");
         EXPECT_EQ(v["version"], "2");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    // Taken before the thread starts, so the writer cannot get in first.
    auto taken = platform::FileLock::take(c.file);
    ASSERT_TRUE(taken) << taken.error().full();
    // Held in an optional so that reset() can let go of the lock in the middle of the loop body.
    std::optional<platform::FileLock> lock(std::move(*taken));
    std::atomic<bool> done{false};
    std::thread writer([&] {
      c.writer();
      done = true;
    });
    std::this_thread::sleep_for(300ms);
    // A writer that ignores the lock has 300 ms to finish and be caught here. This is an EXPECT
    // because an ASSERT would return with the thread still joinable, and that ends the whole
    // process.
    EXPECT_FALSE(done.load()) << "the writer did not wait for the lock";
    c.landed();
    // Let go only after the other write is in the file, so the writer's turn comes second.
    lock.reset();
    writer.join();
    c.check();
  }
}

}  // namespace
}  // namespace zyv::service
