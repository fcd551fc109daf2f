// Launching an installed application: a fake application records what it was given and
// ends with a chosen code after a delay; the exit watch's events are read back from the event
// log the launch was given.
#include "app/launch.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/app/fixture.h"
#include "store/store.h"

namespace zyv::testing {
namespace {

// Fixture with a store and an event log of its own. The exit watch writes after launch_app has
// returned, so the tests poll the log through app_events instead of reading it once.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate(env_, tmp_.path());
    auto s = store::Store::open((tmp_ / "data").string());
    ASSERT_TRUE(s) << s.error().full();
    store_ = std::move(*s);
    // Built after the store has been moved into place, because it takes its folder and device id
    // from there.
    log_ = std::make_shared<const log::EventLog>(store_.logs_dir, "manager", store_.device_id);
    id_ = unique_id("l");
  }

  // The fake application: records its environment, folder and standard input, sleeps, ends.
  fs::path fake_app(const fs::path& folder, const std::string& name, const std::string& ending) {
    fs::path p = folder / name;
    // The three links are read before the braces, since inside them standard output is the record
    // file. $$ stays the main shell's pid within $( ), so the links are the program's own and not
    // those of the substitution. The record is written under a temporary name and then renamed, so
    // a reader finds it whole or not at all. The ending runs last, when the record is in place.
    write_script(p,
                 "rec=\"$(dirname \"$0\")/record.txt\"\n"
                 "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink "
                 "/proc/$$/fd/2)\n"
                 "{ echo \"RUNTIME=$ZYV_RUNTIME_DIR\"; echo \"GROUP=$ZYV_GROUP_ROOT\";\n"
                 "  echo \"APP=$ZYV_APP_ID\"; echo \"DEVICE=$ZYV_DEVICE\"; echo \"PWD=$(pwd)\";\n"
                 "  echo \"STDIN=$in\"; echo \"OUT=$out\"; echo \"ERR=$err\";\n"
                 "} > \"$rec.tmp\" && mv \"$rec.tmp\" \"$rec\"\n" +
                     ending);
    return p;
  }

  // The events of this test's application, once `done` says the watch has written.
  std::vector<Json> app_events(const std::string& id, const char* until_ev) {
    // Up to 1000 rounds with 20 ms between them, so at least 20 seconds pass before the wait is
    // given up. Each round reads the day's log again from its start.
    for (int i = 0; i < 1000; ++i) {
      std::vector<Json> mine;
      bool done = false;
      for (auto& e : logged_events(*log_)) {
        std::string text = e.value("err", "");
        // Error records are recognised by their text: a failed start names the program's path, an
        // abnormal exit names the id between spaces. The characters around the id matter, because
        // tests append letters to id_: "l7_1" must not pick up the records of "l7_1a".
        if (e.value("app_id", "") == id || text.find("/" + id + "_app.exe") != std::string::npos ||
            text.find("应用 " + id + " ") != std::string::npos) {
          // Once set it stays set, and the rest of the log is still read, so later records of the
          // same application are returned too.
          done = done || e.value("ev", "") == until_ev;
          mine.push_back(e);
        }
      }
      if (done) return mine;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Records a failure without ending the test; the caller gets an empty list.
    ADD_FAILURE() << "no " << until_ev << " event for " << id;
    return {};
  }

  // Declared first and so destroyed last, after the store and the log that use this folder.
  TempDir tmp_;
  ScopedEnv env_;
  store::Store store_;
  log::EventLogPtr log_;
  std::string id_;
};

TEST_F(LaunchTest, EnvironmentFolderAndCleanExit) {
  const fs::path folder = store_.group_root / id_;
  fake_app(folder, id_ + "_app.exe", "sleep 1.5\nexit 0\n");
  // Without a catalogue the launch uses the defaults: the folder named by the id and the program
  // "<id>_app.exe" in it.
  auto r = app::launch_app(store_, std::nullopt, id_, log_);
  ASSERT_TRUE(r) << r.error().full();
  auto events = app_events(id_, "exit");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["cat"], "app");
  EXPECT_EQ(events[0]["ev"], "launch");
  EXPECT_EQ(events[0]["level"], "debug");
  EXPECT_EQ(events[0]["exe"], (folder / (id_ + "_app.exe")).string());
  const auto pid = events[0]["pid"];
  EXPECT_TRUE(pid.is_number());
  EXPECT_EQ(events[1]["ev"], "exit");
  EXPECT_EQ(events[1]["code"], 0);
  EXPECT_EQ(events[1]["pid"], pid);
  const auto ms = events[1]["elapsed_ms"].get<std::int64_t>();
  // The program sleeps 1500 ms. The lower bound allows 100 ms for clock differences and the upper
  // one leaves room for a slow machine.
  EXPECT_GE(ms, 1400);
  EXPECT_LT(ms, 6000);

  // The record is complete by now: the script renames it into place before its sleep, and the exit
  // event has already been seen.
  std::string rec = read_text(folder / "record.txt");
  EXPECT_NE(rec.find("RUNTIME=" + store_.root.string() + "\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("GROUP=" + store_.group_root.string() + "\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("APP=" + id_ + "\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("DEVICE=" + store_.device_id + "\n"), std::string::npos) << rec;
  // Guards the check above it: with an empty device id, "DEVICE=" and a line end would match
  // without proving anything.
  EXPECT_FALSE(store_.device_id.empty());
  EXPECT_NE(rec.find("PWD=" + folder.string() + "\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("STDIN=/dev/null\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("OUT=/dev/null\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("ERR=/dev/null\n"), std::string::npos) << rec;
}

TEST_F(LaunchTest, AbnormalExitsAreErrorRecords) {
  struct Case {
    const char* suffix;
    const char* ending;
    // The code expected in the text. A program ended by a signal is reported as 128 plus the
    // signal number, so kill -9 gives 137.
    int code;
  } cases[] = {{"a", "sleep 0.2\nexit 1\n", 1}, {"b", "kill -9 $$\n", 137}};
  for (const auto& c : cases) {
    // An id and folder for each case, so the records of the first cannot be counted for the
    // second.
    const std::string id = id_ + c.suffix;
    fake_app(store_.group_root / id, id + "_app.exe", c.ending);
    ASSERT_TRUE(app::launch_app(store_, std::nullopt, id, log_));
    auto events = app_events(id, "app_exit_nonzero");
    // The launch and the error record. The abnormal end is written as an error in place of the
    // plain "exit" event.
    ASSERT_EQ(events.size(), 2u) << id;
    EXPECT_EQ(events[1]["cat"], "error");
    const std::string text = events[1]["err"];
    // The lifetime in milliseconds varies between runs, so the text is checked up to it and then
    // for its "ms" ending.
    const std::string head = fmt::format("应用 {} 异常退出：code={} 存活 ", id, c.code);
    EXPECT_TRUE(text.starts_with(head)) << text;
    EXPECT_TRUE(text.ends_with("ms")) << text;
  }
}

TEST_F(LaunchTest, MissingProgramAndStartFailure) {
  auto r = app::launch_app(store_, std::nullopt, id_, log_);
  ASSERT_FALSE(r);
  const fs::path path = store_.group_root / id_ / (id_ + "_app.exe");
  EXPECT_EQ(r.error().message, fmt::format("未找到 {}（先安装）", path.string()));

  fs::create_directories(path);  // a folder where the program should be
  r = app::launch_app(store_, std::nullopt, id_, log_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "启动失败：Permission denied (os error 13)");
  auto events = app_events(id_, "app_launch_fail");
  // Both attempts used the same id and path, so a single record also shows that the missing
  // program logged no failed start; only the second attempt did.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["err"],
            fmt::format("启动 {} 失败：Permission denied (os error 13)", path.string()));
}

TEST_F(LaunchTest, CatalogueFieldsOnlyWhenTheInstallWouldTakeThem) {
  // A catalogue that names another folder and program: both are used.
  fake_app(store_.group_root / "custom", "Custom_Tool.exe", "exit 0\n");
  Json cat = {
      {"apps",
       Json::array({{{"id", id_}, {"install_dir", "custom"}, {"exe", "Custom_Tool.exe"}}})}};
  ASSERT_TRUE(app::launch_app(store_, catalogue::Catalogue(cat), id_, log_));
  // Only the wait matters: it fails the test if the program from the "custom" folder never reports
  // its exit. These records are matched by app_id, since the program's name does not contain the
  // id.
  app_events(id_, "exit");

  // Names the install refuses fall back to the id's defaults.
  const std::string id2 = id_ + "x";
  write_script(tmp_ / "evil.exe", "exit 0\n");
  fake_app(store_.group_root / id2, id2 + "_app.exe", "exit 0\n");
  Json bad = {
      {"apps", Json::array({{{"id", id2}, {"install_dir", "../.."}, {"exe", "../evil.exe"}}})}};
  auto r = app::launch_app(store_, catalogue::Catalogue(bad), id2, log_);
  ASSERT_TRUE(r) << r.error().full();
  auto events = app_events(id2, "exit");
  // The first record is the launch, and its path shows that both the folder and the program name
  // fell back.
  EXPECT_EQ(events[0]["exe"], (store_.group_root / id2 / (id2 + "_app.exe")).string());

  // A recorded install folder that was deleted: the default folder is used.
  const std::string id3 = id_ + "y";
  // The recorded folder "<id>@1" is never created here; the program is placed only in the plain id
  // folder.
  store_.config["apps"][id3] = {{"version", "1"}, {"dir", id3 + "@1"}};
  fake_app(store_.group_root / id3, id3 + "_app.exe", "exit 0\n");
  ASSERT_TRUE(app::launch_app(store_, std::nullopt, id3, log_));
  events = app_events(id3, "exit");
  EXPECT_EQ(events[0]["exe"], (store_.group_root / id3 / (id3 + "_app.exe")).string());
}

}  // namespace
}  // namespace zyv::testing
