// Application status from the process table, the GPU query (a fake nvidia-smi first on PATH)
// and the status files, with real processes under the applications' program names.
#include "app/status.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/app/fixture.h"
#include "store/store.h"
#include "support/deep_json.h"
#include "util/clock.h"
#include "zyv/platform/text.h"

namespace zyv::testing {
namespace {

// Fixture in which the three sources of a status are under the test's control: real processes with
// unique names, a fake nvidia-smi, and status files written by hand.
class AppStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate(env_, tmp_.path());
    auto s = store::Store::open((tmp_ / "data").string());
    ASSERT_TRUE(s) << s.error().full();
    store_ = std::move(*s);
    bin_ = tmp_ / "bin";
    fs::create_directories(bin_);
    // The fake tool must come first to hide a real one. The system folders stay on the path
    // because the scripts need cat, dirname and sleep.
    env_.set("PATH", bin_.string() + ":/usr/bin:/bin");
    // No GPU unless a test says otherwise: a real nvidia-smi on the machine would answer (or
    // hang until its timeout) for processes of its own.
    fake_gpu("", 9);
    id_ = unique_id("s");
    // Each query here sees the processes started just before it.
    settings_.process_scan_reuse = std::chrono::milliseconds(0);
  }

  // nvidia-smi printing `text` and ending with `code`.
  void fake_gpu(const std::string& text, int code = 0, const std::string& extra = "") {
    // The output is kept in a file beside the script, so it needs no shell quoting. The extra
    // commands run before anything is printed, which lets a test make the tool hang.
    write_text(bin_ / "gpu.txt", text);
    write_script(bin_ / "nvidia-smi",
                 fmt::format("{}cat \"$(dirname \"$0\")/gpu.txt\"\nexit {}\n", extra, code));
  }
  fs::path program(const std::string& name) {
    fs::path p = tmp_ / "apps" / name;
    copy_sleep(p);
    return p;
  }
  void status_file(const std::string& id, const std::string& bytes) {
    write_text(store_.status_dir / (id + ".json"), bytes);
  }
  // Asks for a single id. An empty answer fails the test but gives back a default status, so
  // nothing is read past the end of the list.
  app::AppStatus one(const std::string& id, const std::optional<Json>& catalogue = std::nullopt) {
    std::optional<catalogue::Catalogue> kept;
    if (catalogue) kept = catalogue::Catalogue(*catalogue);
    auto all = app::app_statuses(store_, kept, {id}, settings_);
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? app::AppStatus{} : all[0];
  }

  TempDir tmp_;
  ScopedEnv env_;
  store::Store store_;
  fs::path bin_;
  std::string id_;
  // What the queries are asked with.
  app::Settings settings_;
};

TEST_F(AppStatusTest, FromTheProcessTableAlone) {
  store_.config["apps"][id_] = {{"version", "1.2.0"}};
  Running a(program(id_ + "_app.exe"));
  Running b(program("x/" + id_ + "_app.exe"));
  fake_gpu(fmt::format("{}, 100\n{}, [N/A]\n{}, 28\n", a.pid(), 999999, b.pid()));
  // Taken after both programs have started. With no status file the two times in the status are
  // equal and not earlier than this.
  const auto before = util::unix_now();
  app::AppStatus st = one(id_);
  EXPECT_EQ(st.app_id, id_);
  EXPECT_EQ(st.state, "running");
  EXPECT_EQ(st.version, "1.2.0");
  // With several processes of one application, the lowest pid stands for it.
  EXPECT_EQ(st.pid, std::min(a.pid(), b.pid()));
  // The memory of both processes is added, 100 + 28. The row of the foreign pid has no number and
  // adds nothing.
  EXPECT_EQ(st.gpu_mem_mb, 128);
  EXPECT_EQ(st.started_at, st.updated_at);
  EXPECT_GE(st.started_at, before);
  EXPECT_TRUE(st.running);
  EXPECT_FALSE(st.stale);
  EXPECT_FALSE(st.has_status_file);
  EXPECT_EQ(st.source, "process");
  EXPECT_FALSE(st.reserved || st.error);

  // Several ids, in order; one that does not run.
  auto all = app::app_statuses(store_, std::nullopt, {"zz_not_running", id_}, settings_);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].app_id, "zz_not_running");
  EXPECT_EQ(all[0].state, "stopped");
  // An application that does not run has no pid and no memory value at all, rather than zeros.
  EXPECT_FALSE(all[0].pid || all[0].gpu_mem_mb);
  EXPECT_EQ(all[1].app_id, id_);
}

// No program runs under these ids, so states that imply one, such as "running", "busy" and "idle",
// become "stopped", while "error" and "starting" stay. A file that cannot be parsed counts as no
// file. One whose state is not a text still counts but gives an empty state. The object adds a
// level to the arrays inside it: 1 + 64 is refused, 1 + 63 is accepted.
TEST_F(AppStatusTest, StatusFileCases) {
  // "{now}" becomes the time the case's file is written, so that a slow machine cannot age the
  // later cases past the stale limit.
  struct Case {
    const char* what;
    std::string file;
    std::string state;
    bool has_file;
    bool stale;
  } cases[] = {
      {"running, pid dead", R"({"state":"running","pid":999999999,"updated_at":{now}})", "stopped",
       true, false},
      {"error stays", R"({"state":"error","updated_at":{now}})", "error", true, false},
      {"starting stays", R"({"state":"starting","updated_at":{now}})", "starting", true, false},
      {"idle stops", R"({"state":"idle","updated_at":{now}})", "stopped", true, false},
      {"no updated_at", R"({"state":"busy"})", "stopped", true, true},
      {"string integers", R"({"state":"error","updated_at":"1700000000","started_at":"+5"})",
       "error", true, true},
      {"invalid JSON", R"({"state":"running",)", "stopped", false, false},
      {"byte-order mark", "\xEF\xBB\xBF{\"state\":\"error\"}", "stopped", false, false},
      {"not an object", "[1,2]", "stopped", false, false},
      {"nested 65 levels", R"({"state":"error","x":)" + nested_arrays(64) + "}", "stopped", false,
       false},
      {"nested 64 levels", R"({"state":"error","updated_at":{now},"x":)" + nested_arrays(63) + "}",
       "error", true, false},
      {"state not a text", R"({"state":5,"updated_at":{now}})", "", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id for each case, so no case can read the file of another.
    const std::string id = fmt::format("{}c{}", id_, n++);
    std::string file = c.file;
    if (auto at = file.find("{now}"); at != std::string::npos) {
      // 5 is the length of "{now}". Only the first one in a file is replaced, and each case has at
      // most one.
      file.replace(at, 5, std::to_string(util::unix_now()));
    }
    status_file(id, file);
    app::AppStatus st = one(id);
    EXPECT_EQ(st.state, c.state) << c.what;
    EXPECT_EQ(st.has_status_file, c.has_file) << c.what;
    EXPECT_EQ(st.source, c.has_file ? "status" : "process") << c.what;
    EXPECT_EQ(st.stale, c.stale) << c.what;
    EXPECT_FALSE(st.running) << c.what;
  }
  status_file(id_, R"({"state":"error","updated_at":"1700000000","started_at":"+5"})");
  app::AppStatus st = one(id_);
  // Whole numbers written as text are accepted, also with a plus sign: "+5" gives 5.
  EXPECT_EQ(st.updated_at, 1700000000);
  EXPECT_EQ(st.started_at, 5);
}

// Checks both sides of the limit in one query: an age of 20 seconds is still fresh and 21 is
// stale.
TEST_F(AppStatusTest, StaleAfterTwentyOneSeconds) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto now = util::unix_now();
    status_file(id_ + "f", fmt::format(R"({{"state":"idle","updated_at":{}}})", now - 20));
    status_file(id_ + "s", fmt::format(R"({{"state":"idle","updated_at":{}}})", now - 21));
    auto all = app::app_statuses(store_, std::nullopt, {id_ + "f", id_ + "s"}, settings_);
    // If the second changed during the query, the file meant to be 20 seconds old may have been
    // judged at 21. Such a round proves nothing and is repeated, up to five times in all.
    if (util::unix_now() != now) continue;  // the second changed under the call: again
    EXPECT_FALSE(all[0].stale);
    EXPECT_TRUE(all[1].stale);
    return;
  }
  FAIL() << "the clock kept changing";
}

TEST_F(AppStatusTest, StatusFileFieldsAndItsPid) {
  store_.config["apps"][id_] = {{"version", "0.9"}};
  // Its name is not the application's program name, so the application can be found running only
  // through the pid in the status file.
  Running helper(program("python3_like"));  // another image, named by the status file
  fake_gpu(fmt::format("{}, 64\n", helper.pid()));
  // The pid is given as text and the models include a number. The pid is still understood, and the
  // 3 is left out of the list.
  status_file(id_, fmt::format(R"({{"state":"busy","pid":"{}","updated_at":{},"started_at":10,
      "app_version":"2.0","models":["m1",3,"m2"],"error":"oops"}})",
                               helper.pid(), util::unix_now()));
  app::AppStatus st = one(id_);
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.state, "busy");
  EXPECT_EQ(st.pid, helper.pid());
  EXPECT_EQ(st.gpu_mem_mb, 64);
  // The status file's version goes before the "0.9" in the settings.
  EXPECT_EQ(st.version, "2.0");
  EXPECT_EQ(st.started_at, 10);
  EXPECT_EQ(st.models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(st.error, "oops");
  EXPECT_EQ(st.source, "status");
  EXPECT_FALSE(st.stale);
}

TEST_F(AppStatusTest, CatalogueProgramNameAndItsRules) {
  const std::string exe = "Catalogue_" + id_ + ".EXE";
  Running r(program(platform::ascii_lower(exe)));  // the image differs in letter case only
  Json good = {{"apps", Json::array({{{"id", id_}, {"exe", exe}}})}};
  EXPECT_TRUE(one(id_, good).running);
  // Names the install would refuse fall back to "<id>_app.exe".
  for (const char* bad : {"../x/catalogue.exe", "tool.sh", ""}) {
    Json cat = {{"apps", Json::array({{{"id", id_}, {"exe", bad}}})}};
    EXPECT_EQ(app::app_program_name(catalogue::Catalogue(cat), id_), id_ + "_app.exe") << bad;
  }
  // Letter case is ignored only when processes are compared; the name itself comes back as the
  // catalogue spells it.
  EXPECT_EQ(app::app_program_name(catalogue::Catalogue(good), id_), exe);
  EXPECT_EQ(app::app_program_name(std::nullopt, "x"), "x_app.exe");
}

TEST_F(AppStatusTest, GpuToolMissingFailingOrHanging) {
  Running r(program(id_ + "_app.exe"));
  EXPECT_FALSE(one(id_).gpu_mem_mb);  // no nvidia-smi on PATH
  // The row is valid and names the running program, so only the exit code can be the reason for
  // dropping it.
  fake_gpu(fmt::format("{}, 500\n", r.pid()), 1);
  EXPECT_FALSE(one(id_).gpu_mem_mb);  // exit 1
  fake_gpu(fmt::format("{}, 500\n", r.pid()), 0, "sleep 30\n");
  // The tool sleeps 30 seconds before it prints. Returning within 10 shows that the query gave up
  // at its limit, and the wide margin above 300 ms allows for a slow machine.
  settings_.gpu_query_timeout = std::chrono::milliseconds(300);
  const auto t0 = std::chrono::steady_clock::now();
  app::AppStatus st = one(id_);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_FALSE(st.gpu_mem_mb);
  // Losing the GPU answer costs the memory value only; the rest of the status is still filled in.
  EXPECT_TRUE(st.running);
}

TEST(GpuTable, Lines) {
  // A later row replaces an earlier one for the same pid, so 12 ends with 300. Spaces, signs and
  // carriage returns are accepted and a third column is ignored, so "15,1,9" gives 1. Rows whose
  // memory is not a number, like those of 13 and 14, are skipped, as are lines without a comma.
  auto t = app::parse_gpu_table("12, 100\r\n 13 ,x\n14,[N/A]\nbad\n-5, +7\n12, 300\n\n15,1,9\n");
  EXPECT_EQ(t, (std::map<std::int64_t, std::int64_t>{{12, 300}, {-5, 7}, {15, 1}}));
}

}  // namespace
}  // namespace zyv::testing
