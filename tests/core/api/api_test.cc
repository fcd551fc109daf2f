// The core API over a temporary data root: the desktop program's whole road, the lifecycle
// after a killed run, settings and consent, logs and notices, the catalogue and the install
// starts, the manager update calls.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <regex>

#include "api/core/install_context.h"
#include "core/api/api_fixture.h"
#include "core/app/fixture.h"
#include "selfupdate/manager_update.h"
#include "support/deep_json.h"
#include "util/files.h"
#include "util/program_dir.h"

namespace zyv::testing {
namespace {

using ::testing::HasSubstr;
using namespace zyv::api;

// Seconds since the epoch, the unit of the "at" field in the progress files written below.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Brings the text of run.flag into the form in which the crash_prev message quotes it, without its
// line end.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// A catalogue with one application packed as one ZIP whose program is a shell script that
// sleeps, served by the mirror double; the catalogue itself is a local file.
struct SleeperCatalogue {
  // The archive's bytes as served. The catalogue's hash and size are computed from them, so the
  // three agree.
  std::string zip;
  Json catalogue;
  fs::path file;

  // mirror has to stay up while an install runs, because the catalogue holds its URL. Both the
  // packed program and the catalogue's exe field use the name demo_app.exe.
  SleeperCatalogue(const fs::path& work, doubles::MirrorServer& mirror) {
    zip = make_zip(work / "zip", {{"demo/", ""}, {"demo/demo_app.exe", "#!/bin/sh\nsleep 60\n"}});
    mirror.add_file("/apps/demo.zip", zip);
    Json app = {{"id", "demo"},
                {"title", "演示"},
                {"install_dir", "demo"},
                {"exe", "demo_app.exe"},
                {"version", "1.0.0"},
                {"url", mirror.url("/apps/demo.zip")},
                {"sha256", util::sha256_hex(zip)},
                {"size", static_cast<std::int64_t>(zip.size())}};
    catalogue = {{"version", "c-1"},
                 {"apps", Json::array({app})},
                 {"models", Json::array()},
                 {"deps", Json::array()}};
    file = work / "manifest.json";
    write_text(file, catalogue.dump());
  }
};

// Walks one core through init, catalogue refresh, install, launch, upload and shutdown. The steps
// depend on each other: the install needs the refreshed catalogue, and the launch needs the
// installed program.
TEST_F(ApiTest, DesktopRoadFromInitToShutdown) {
  doubles::MirrorServer mirror;
  SleeperCatalogue cat(tmp_ / "work", mirror);
  FakeVaro varo(tmp_ / "prog");
  varo.set_nat(R"({"can_upload":false,"detail":"test","mapped":[],"nat":"symmetric"})");
  // Nothing in the fixture undoes this setting, so the last line of the test clears it for the
  // tests that follow.
  util::set_program_dir(tmp_ / "prog");
  // Replaces the fixture's empty report with a fixed line that also tells whether a catalogue was
  // loaded. The upload answer further down repeats that line word for word.
  services_.selfcheck_snapshot =
      [](const store::Store&, const std::optional<catalogue::Catalogue>& c, std::string_view tag) {
        return Json{{"checks_line", "store=ok catalogue=" + std::string(c ? "ok" : "FAIL")},
                    {"tag", tag}};
      };
  prepare_root();

  CoreInit in = init();
  EXPECT_EQ(in.version, "1.0.37");
  EXPECT_EQ(in.paths.root, root().string());
  EXPECT_EQ(in.paths.logs, logs().string());
  EXPECT_TRUE(in.consent_accepted);
  EXPECT_FALSE(in.device_id.empty());
  EXPECT_EQ(core_paths(), in.paths);
  EXPECT_TRUE(fs::exists(logs() / "run.flag"));
  ASSERT_EQ(named("store_open").size(), 1u);
  // prepare_root has already created the store, so the core finds an existing one and does not
  // report it as fresh.
  EXPECT_EQ(named("store_open")[0]["fresh"], false);
  EXPECT_EQ(named("store_open")[0]["level"], "debug");
  ASSERT_EQ(named("core_init_done").size(), 1u);
  EXPECT_EQ(named("core_init_done")[0]["version"], "1.0.37");
  // The boot self-check runs on a thread of its own, so its tag may arrive after init() has
  // returned.
  EXPECT_TRUE(eventually([&] { return !selfcheck_tags().empty(); }));
  EXPECT_EQ(selfcheck_tags(), std::vector<std::string>{"boot"});
  EXPECT_EQ(named("crash_prev").size(), 0u);

  // Asked before the refresh on purpose: the same call succeeds a few lines later, and the
  // catalogue is what changed in between.
  EXPECT_FALSE(core_install_start("demo")) << "no catalogue yet";
  auto refreshed = core_refresh_manifest(cat.file.string());
  ASSERT_TRUE(refreshed.ok) << refreshed.error;
  ASSERT_EQ(refreshed.apps.size(), 1u);
  EXPECT_EQ(refreshed.version, "c-1");
  EXPECT_EQ(core_apps().size(), 1u);

  ASSERT_TRUE(core_install_start("demo"));
  // The first job is still under way here, and the runtime install is held back by the same rule
  // as a second application.
  EXPECT_FALSE(core_install_start("demo")) << "one job at a time";
  EXPECT_FALSE(core_deps_install_start());
  // Progress is polled until the job has ended (the item stores its outcome a moment before
  // the job clears its flag).
  ASSERT_TRUE(eventually(
      [] {
        (void)core_install_progress();
        return !core_installing();
      },
      std::chrono::seconds(60)));
  auto outcome = core_install_outcome();
  ASSERT_TRUE(outcome->ok) << outcome->message;
  auto progress = core_install_progress();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->stage, "done");

  EXPECT_TRUE(core_app_statuses({}).empty());
  EXPECT_FALSE(core_app_statuses({"demo"})[0].running);
  EXPECT_EQ(core_launch_app("demo"), std::nullopt);
  std::vector<app::AppStatus> st;
  // The launch answers before the program is sure to be seen running, so the status is polled. The
  // unknown id still gets an entry, in the order asked, and is reported as not running.
  ASSERT_TRUE(eventually([&] {
    st = core_app_statuses({"demo", "nothing"});
    return st.size() == 2 && st[0].running;
  }));
  EXPECT_EQ(st[0].app_id, "demo");
  ASSERT_TRUE(st[0].pid);
  EXPECT_TRUE(platform::process_alive(static_cast<pid_t>(*st[0].pid)));
  EXPECT_FALSE(st[1].running);
  // Ends the sleeping program when the test's scope is left, also when a later assertion returns
  // early.
  struct KillApp {
    pid_t pid;
    ~KillApp() { ::kill(pid, SIGKILL); }
  } kill_app{static_cast<pid_t>(*st[0].pid)};

  const std::string answer = core_upload_now();
  // The pattern asks for a byte count that does not start with 0, so an upload of nothing fails
  // the match.
  EXPECT_TRUE(std::regex_match(
      answer, std::regex("已上传 [1-9][0-9]* 字节（含自检：store=ok catalogue=ok）")))
      << answer;
  EXPECT_THAT(intake_.accepted_plain(), HasSubstr(R"("ev":"selfcheck")"));
  EXPECT_THAT(intake_.accepted_plain(), HasSubstr(R"("line":"store=ok catalogue=ok")"));

  // Shutdown logs its event with the consent state and removes run.flag; a flag left behind is
  // what makes the next start report a crash.
  core_shutdown();
  EXPECT_EQ(named("shutdown").size(), 1u);
  EXPECT_EQ(named("shutdown")[0]["consent"], true);
  EXPECT_FALSE(fs::exists(logs() / "run.flag"));
  util::set_program_dir({});
}

// The earlier run has to be a separate process: it must die without a shutdown while this one
// lives on to open the same root.
TEST_F(ApiTest, StartAfterAKilledRunReportsItBeforeOpening) {
  prepare_root();
  // The test runner has to set this variable to the build's output folder, from which the child
  // program's path is put together.
  const char* bin = std::getenv("ZYV_TEST_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  platform::SpawnOptions o;
  o.program = (fs::path(bin) / "tests" / "core" / "api" / "zyv_api_child").string();
  o.args = {root().string(), (tmp_ / "up").string()};
  auto child = platform::spawn(o);
  ASSERT_TRUE(child) << child.error().full();
  // The child writes this file after its core_init has succeeded, so from here on run.flag exists
  // and can be read.
  ASSERT_TRUE(eventually([&] { return fs::exists(tmp_ / "up"); }));
  const std::string flag = read_text(logs() / "run.flag");
  child->kill();
  // Waiting for the child's end makes the event count below final: nothing it logs can slip in
  // among the new run's events.
  child->wait();
  // Marks where the killed run's events stop. The order is checked from this index on, so that
  // run's own store_open does not count.
  const std::size_t before = core_events().size();

  init();
  auto evs = core_events();
  std::vector<std::string> order;
  for (std::size_t i = before; i < evs.size(); ++i) order.push_back(evs[i].value("ev", ""));
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "crash_prev");
  EXPECT_EQ(order[1], "store_open");
  EXPECT_EQ(order[2], "core_init_done");
  // The crash message quotes the flag of the killed run, which is why the flag was read before
  // this process took the root over.
  EXPECT_EQ(evs[before]["err"], "上次未正常退出（" + trimmed(flag) + "），本次启动已接管");
  EXPECT_TRUE(fs::exists(logs() / "run.flag"));
  // The new run has written a flag of its own in place of the old one.
  EXPECT_NE(read_text(logs() / "run.flag"), flag);
}

TEST_F(ApiTest, LaterInitAnswersTheFirstHandleAndWritesABootRecord) {
  prepare_root();
  CoreInit first = init();
  // Asks for a different root while a core is already open. The answer is the first core's, and
  // the other root must not even be created.
  CoreInit second = core_init((tmp_ / "other").string());
  EXPECT_EQ(second, first);
  EXPECT_FALSE(fs::exists(tmp_ / "other"));
  // The record lies beside the data root, not in it, and names the root that was asked for in
  // vain.
  const std::string boot = read_text(tmp_ / "crash" / "boot.log");
  EXPECT_THAT(boot, HasSubstr((tmp_ / "other").string()));
  EXPECT_EQ(named("store_open").size(), 1u);
}

// Four threads race to open the same root. One of them opens it and the others get the same
// answer, so the opening events appear once.
TEST_F(ApiTest, SimultaneousFirstInitsOpenOnce) {
  prepare_root();
  // Set once before the threads start: init() would set the services again and is made for a
  // single caller.
  api::set_core_services(services_);
  std::vector<CoreInit> answers(4);
  std::vector<std::thread> threads;
  for (auto& a : answers) threads.emplace_back([&a, this] { a = core_init(root().string()); });
  for (auto& t : threads) t.join();
  for (auto& a : answers) EXPECT_EQ(a, answers[0]);
  EXPECT_EQ(answers[0].error, "");
  EXPECT_EQ(named("store_open").size(), 1u);
  EXPECT_EQ(named("core_init_done").size(), 1u);
  // The post-update jobs tell this fixture of their end: it must still be there to hear it.
  EXPECT_TRUE(eventually([this] { return post_update_ended_.load(); }));
}

TEST_F(ApiTest, ShutdownForARestartSkipsTheUploadAndASlowIntakeIsWaitedForBoundedly) {
  prepare_root();
  init();
  // Leaves out the final upload but still logs the event and removes the flag, so the next start
  // sees a proper end.
  core_shutdown_with({.last_upload = false});
  EXPECT_EQ(intake_.upload_count(), 0u);
  EXPECT_FALSE(fs::exists(logs() / "run.flag"));
  EXPECT_EQ(named("shutdown").size(), 1u);

  // The intake answers after 3000 ms and the shutdown may wait 300 ms. The bound of 2500 ms lies
  // between the two, with room for a slow machine, and shows that the shutdown did not wait for
  // the answer.
  intake_.set_delay(std::chrono::milliseconds(3'000));
  const auto begun = std::chrono::steady_clock::now();
  core_shutdown_with({.last_upload = true, .upload_limit = std::chrono::milliseconds(300)});
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(2'500));
  EXPECT_FALSE(fs::exists(logs() / "run.flag"));
  // The pass goes on unwatched and still arrives.
  EXPECT_TRUE(intake_.wait_for_uploads(1, std::chrono::milliseconds(10'000)));
}

TEST_F(ApiTest, ShutdownWithoutConsentSendsNothingAndCanRunTwice) {
  prepare_root();
  init();
  // Withdraws consent in memory, under the state lock; the file that records it is left alone.
  state::core_slot_get()->with([](state::CoreState& s) { s.store.consent = false; });
  core_shutdown();
  // The second call logs a second event and finds the flag already gone, which must not be an
  // error.
  core_shutdown();
  EXPECT_EQ(intake_.upload_count(), 0u);
  EXPECT_EQ(named("shutdown").size(), 2u);
  EXPECT_EQ(named("shutdown")[0]["consent"], false);
  EXPECT_FALSE(fs::exists(logs() / "run.flag"));
}

// --- settings and consent ------------------------------------------------------------------

Json config_file(const fs::path& root) {
  // Parsed afresh from disk at each call, so it shows what was saved and not what the core holds
  // in memory.
  return Json::parse(read_text(root / "config" / "zyv_config.json"));
}

// A port is accepted up to 65535 and may be 0. It is stored for the manager itself or for an
// application already listed in the settings, here "demo"; other ids are refused.
TEST_F(ApiTest, McpPortTable) {
  prepare_root({{"apps", {{"demo", {{"version", "1.0.0"}}}}}});
  init();
  struct Case {
    std::string app;
    std::uint32_t port;
    bool ok;
    // Where the saved file must show the port. Rows that are refused do not use it.
    Json::json_pointer where;
  };
  const std::vector<Case> cases = {
      {"manager", 65536, false, Json::json_pointer("/mcp/port")},
      {"manager", 65535, true, Json::json_pointer("/mcp/port")},
      {"manager", 0, true, Json::json_pointer("/mcp/port")},
      {"demo", 7001, true, Json::json_pointer("/apps/demo/mcp/port")},
      {"unknown", 7002, false, Json::json_pointer("/apps/unknown")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app + ":" + std::to_string(c.port));
    const std::string before = read_text(root() / "config" / "zyv_config.json");
    EXPECT_EQ(core_app_mcp_port_set(c.app, c.port), c.ok);
    Json file = config_file(root());
    if (c.ok) {
      EXPECT_EQ(file.at(c.where), c.port);
    } else {
      // The comparison covers the whole text, so a refused call may not even rewrite the file in
      // another layout.
      EXPECT_EQ(read_text(root() / "config" / "zyv_config.json"), before);
    }
  }
  // Three rows of the table are accepted, and refusals log nothing under this name. Index 2 is
  // therefore the row for "demo".
  auto ports = named("app_mcp_port");
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[2]["app"], "demo");
  EXPECT_EQ(ports[2]["port"], 7001);
}

TEST_F(ApiTest, SettersStayInMemoryUntilSaved) {
  prepare_root();
  init();
  core_config_set_fp16(true);
  EXPECT_TRUE(core_config_get().fp16);
  EXPECT_TRUE(core_app_mcp_port_set("manager", 5000));
  // fp16 was set in memory alone, so reading the file again brings back its default.
  EXPECT_FALSE(core_config_get().fp16) << "the port setter reloads the file";

  // Set again because the reload dropped it. The save that follows must carry this value and the
  // port stored earlier.
  core_config_set_fp16(true);
  core_config_set_deepseek(std::nullopt, "https://api.example");
  ASSERT_TRUE(core_config_save());
  EXPECT_TRUE(core_config_get().fp16);
  Json file = config_file(root());
  EXPECT_EQ(file["deepseek"]["base_url"], "https://api.example");
  // The missing first argument leaves the key out of the file instead of writing an empty one.
  EXPECT_FALSE(file["deepseek"].contains("api_key"));
  EXPECT_EQ(file["mcp"]["port"], 5000);
  // One event for the one core_config_save; the port setter wrote the file without logging under
  // this name.
  EXPECT_EQ(named("save").size(), 1u);
}

TEST_F(ApiTest, ApplyConfigJsonTable) {
  prepare_root({{"keep", 1}});
  init();
  // Valid JSON that is not an object is refused just like broken text. Neither the file nor the
  // settings in memory may change, which the "keep" member shows.
  for (const char* text : {"[]", "null", "5", "garbage", "\"text\"", "{"}) {
    SCOPED_TRACE(text);
    const std::string before = read_text(root() / "config" / "zyv_config.json");
    EXPECT_FALSE(core_apply_config_json(text));
    EXPECT_EQ(read_text(root() / "config" / "zyv_config.json"), before);
    EXPECT_EQ(
        state::core_slot_get()->with([](state::CoreState& s) { return s.store.config; })["keep"],
        1);
  }
  // Refused by the reader, with why in the log: a byte-order mark (the library alone skips
  // it), and nesting past the limit (a 40 KB text of 20,000 levels was saved as 800 MB).
  const struct {
    const char* name;
    std::string text;
    std::string err;
  } refused[] = {
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}",
       "配置 JSON 解析失败: unexpected byte-order mark at the start"},
      {"65 levels", deep_member("a", 65), "配置 JSON 解析失败: 嵌套超过 64 层"},
      {"20000 levels", deep_member("a", 20000), "配置 JSON 解析失败: 嵌套超过 64 层"},
      {"100000 levels", deep_member("a", 100000), "配置 JSON 解析失败: 嵌套超过 64 层"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string before = read_text(root() / "config" / "zyv_config.json");
    // Counted anew for each row, so the check below proves that one call logs exactly one error.
    const std::size_t errors = named("config_apply").size();
    EXPECT_FALSE(core_apply_config_json(c.text));
    EXPECT_EQ(read_text(root() / "config" / "zyv_config.json"), before);
    auto logged = named("config_apply");
    ASSERT_EQ(logged.size(), errors + 1);
    EXPECT_EQ(logged.back().value("err", ""), c.err);
  }
  // 64 levels pass and 65 are refused above, which pins the limit from both sides.
  EXPECT_TRUE(core_apply_config_json(deep_member("a", 64)));
  EXPECT_TRUE(core_apply_config_json("{}"));
  // Applying replaces the settings as a whole and does not merge: after "{}" both "keep" and the
  // nested member are gone, from the file and from memory.
  EXPECT_EQ(config_file(root()), Json::object());
  EXPECT_EQ(state::core_slot_get()->with([](state::CoreState& s) { return s.store.config; }),
            Json::object());
}

// With a file of a newer schema the calls still answer true, yet the file must stay the same byte
// for byte, so that what this version does not understand is not lost.
TEST_F(ApiTest, NewerSchemaFileIsNeverWritten) {
  prepare_root();
  const std::string bytes = R"({"schema": 2, "future": {"x": 1}, "apps": {"demo": {}}})";
  // Written after prepare_root and before init(), so this is the file the core opens with. It
  // lists "demo" so that the port setter has an application to accept.
  write_text(root() / "config" / "zyv_config.json", bytes);
  init();
  core_config_set_fp16(true);
  EXPECT_TRUE(core_config_save());
  EXPECT_TRUE(core_apply_config_json(R"({"a": 1})"));
  EXPECT_TRUE(core_app_mcp_port_set("demo", 7000));
  EXPECT_EQ(read_text(root() / "config" / "zyv_config.json"), bytes);
}

TEST_F(ApiTest, ConsentAcceptStartsOneShipperPerProcess) {
  prepare_root();
  // One pass, then the loop sleeps past the test's end: the doubles' HTTP library sets up
  // OpenSSL with its exit clean-up before the core can ask it not to, so a pass still running
  // when this process exits would meet freed tables (the programs keep them).
  services_.ship_timings.first_delay = std::chrono::milliseconds(20);
  services_.ship_timings.period = std::chrono::hours(1);
  init();
  // Five times the shipper's first delay of 20 ms: a loop started by core_init would have logged a
  // round by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(named("ship_round").size(), 0u) << "core_init starts no shipper";
  ASSERT_TRUE(core_consent_accept());
  const std::string first = read_text(root() / "state" / "consent.json");
  ASSERT_TRUE(eventually([&] { return !named("ship_round").empty(); }));
  // Lets more than one second pass between the two accepts, so that a time recorded in whole
  // seconds differs as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(core_consent_accept());
  EXPECT_NE(read_text(root() / "state" / "consent.json"), first) << "consent recorded again";
  EXPECT_TRUE(core_consent_accepted());
  // Starting the loop by hand is refused because one is already running in this process.
  EXPECT_FALSE(state::start_log_ship_loop(state::core_slot_get()))
      << "the first accept started this process's shipper";
}

TEST_F(ApiTest, ConsentWriteFailureAnswersFalse) {
  prepare_root();
  init();
  // Consent is switched off in memory first, so the last check can tell that the failed accept did
  // not switch it on.
  state::core_slot_get()->with([](state::CoreState& s) { s.store.consent = false; });
  fs::remove_all(root() / "state");
  // A plain file in place of the state folder makes it impossible to create consent.json there.
  write_text(root() / "state", "not a folder");
  EXPECT_FALSE(core_consent_accept());
  EXPECT_FALSE(core_consent_accepted());
}

// --- logs and notices ----------------------------------------------------------------------

TEST_F(ApiTest, LogErrorUploadsOnlyWithConsentUploadNowAlways) {
  prepare_root();
  init();
  state::core_slot_get()->with([](state::CoreState& s) { s.store.consent = false; });
  // Without consent the error is written to the log and stays there; the upload the user asks for
  // below does not need consent.
  core_log_error("ui_fault", "first");
  EXPECT_EQ(intake_.upload_count(), 0u);
  ASSERT_EQ(named("ui_fault").size(), 1u);
  EXPECT_EQ(named("ui_fault")[0]["err"], "first");

  EXPECT_THAT(core_upload_now(), HasSubstr("含自检："));
  EXPECT_EQ(intake_.upload_count(), 1u);
  EXPECT_EQ(core_pending_logs(), 0u);
  // Position 0 from rfind means the answer starts with this text. The first upload left nothing
  // pending, so these bytes were logged by this call.
  EXPECT_EQ(core_upload_now().rfind("已上传 ", 0), 0u) << "the self-check event itself";

  state::core_slot_get()->with([](state::CoreState& s) { s.store.consent = true; });
  // With consent the count is right as soon as core_log_error returns, so its upload is not left
  // to a later pass.
  const auto n = intake_.upload_count();
  core_log_error("ui_fault", "second");
  EXPECT_EQ(intake_.upload_count(), n + 1);
  EXPECT_THAT(intake_.accepted_plain(), HasSubstr(R"("err":"second")"));

  // A refusal is a failure for the user who asked, not "nothing to upload"; the bytes wait.
  intake_.set_status(500);
  core_log_error("ui_fault", "refused");
  EXPECT_EQ(core_upload_now(), "上传失败: 日志服务没有接收（HTTP 500）");
  EXPECT_GT(core_pending_logs(), 0u);
  // Right after a failed pass, an error is recorded but not sent on its own.
  const auto refused = intake_.upload_count();
  core_log_error("ui_fault", "while refused");
  EXPECT_EQ(intake_.upload_count(), refused);
  // The two errors logged while the intake refused are recorded as well: "first", "second",
  // "refused" and "while refused".
  ASSERT_EQ(named("ui_fault").size(), 4u);
  intake_.set_status(200);

  // With the intake gone there is no HTTP status to report, so only the start of the failure text
  // is fixed.
  intake_.stop();
  core_log_error("ui_fault", "third");
  EXPECT_THAT(core_upload_now(), HasSubstr("上传失败: "));
  EXPECT_GT(core_pending_logs(), 0u);
}

TEST_F(ApiTest, DebugStateAndMcpNotices) {
  prepare_root();
  init();
  const std::string dbg = core_debug_state_json();
  Json j = Json::parse(dbg);
  EXPECT_EQ(j["apps"], 0);
  EXPECT_EQ(j["installing"], false);
  EXPECT_EQ(j["runtime"], root().string());
  EXPECT_TRUE(j["pending"].is_number_unsigned());
  // Checks the raw text and not the parsed value, because the order of the members is part of the
  // answer.
  EXPECT_EQ(dbg.rfind(R"({"apps":0,"installing":false,"pending":)", 0), 0u) << dbg;

  // The argument makes no difference: empty text, broken JSON and a proper object get the same
  // refusal.
  for (const char* arg : {"", "x", "{\"a\":1}"}) {
    EXPECT_EQ(
        core_mcp_session(arg),
        R"({"error":"管理器已不再提供 MCP（v6 应用标准）；工具面与票据都归应用自己","ok":false})");
  }
  // The notice is skipped while the state lock is busy: init() has waited for the post-update
  // jobs, the one start-up work that takes it here.
  core_run_mcp();
  core_run_mcp();
  auto off = named("mcp_off");
  // Two calls leave one event, so the notice is given once per core and not per call.
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0]["reason"], "管理器 v6 起不再提供 MCP；应用工具面由应用自管");
}

TEST_F(ApiTest, RunMcpWhileTheLockIsHeldNeverLogs) {
  prepare_root();
  init();
  // The first call runs while this very thread holds the state lock, so it would hang if it waited
  // for the lock. It gives up instead and uses up the one notice: the call after it, with the lock
  // free, logs nothing either.
  state::core_slot_get()->with([](state::CoreState&) { core_run_mcp(); });
  core_run_mcp();
  EXPECT_EQ(named("mcp_off").size(), 0u);
}

// --- catalogue and installs ----------------------------------------------------------------

TEST_F(ApiTest, LaunchRefusesAnIdThatIsNotOneFolderName) {
  prepare_root();
  init();
  // The folder that holds the installed applications, from which the ids below would be resolved
  // as paths.
  const fs::path group =
      state::core_slot_get()->with([](state::CoreState& s) { return s.store.group_root; });
  const fs::path marker = tmp_ / "started.txt";
  // Each id's folder and program, where the id taken as a path would find them: each program
  // would leave the marker.
  struct Case {
    std::string id;
    fs::path program;  // empty: nothing planted
    std::string answer;
  };
  // Joining an absolute path to a folder gives the absolute path alone. For this id both the
  // folder and the program name plus "_app.exe" would therefore resolve outside the group folder.
  const std::string absolute = (tmp_ / "outside" / "evil").string();
  const std::vector<Case> cases = {
      {absolute, tmp_ / "outside" / "evil_app.exe", "未找到 " + absolute + "（先安装）"},
      {"../outside/x", group / "../outside/x" / "../outside/x_app.exe",
       "未找到 ../outside/x（先安装）"},
      {"a\nb", {}, "未找到 a\\x0ab（先安装）"},
  };
  for (const auto& c : cases) {
    if (!c.program.empty()) {
      fs::create_directories(group / c.id);
      fs::create_directories(c.program.parent_path());
      write_script(c.program, "echo started > '" + marker.string() + "'\n");
    }
    // The answer is the one for an application that is not installed, though a startable program
    // was planted. A line break in the id is shown as \x0a, which keeps the message on one line.
    EXPECT_EQ(core_launch_app(c.id), c.answer);
  }
  // A program started by mistake would write its marker a little later, so it gets time to do so
  // before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ApiTest, RefreshSourcesAndFailedRefreshKeepsTheCatalogue) {
  const fs::path site = tmp_ / "site.json";
  write_text(site,
             R"({"version":"s-1","b":{"z":1,"a":2},"apps":[{"id":"x","version":"1"}],"a":[]})");
  prepare_root({{"website", site.string()}});
  init();
  EXPECT_EQ(core_manifest_raw(), "");
  // No source, an empty one and a blank one are treated alike: the catalogue comes from the
  // website setting, here a local file.
  for (std::optional<std::string> source :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("  \t ")}) {
    auto r = core_refresh_manifest(source);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.version, "s-1");
  }
  // The raw text is written out again with sorted member names: "b" held z before a and now has a
  // first. The order inside arrays is kept.
  EXPECT_EQ(core_manifest_raw(),
            R"({"a":[],"apps":[{"id":"x","version":"1"}],"b":{"a":2,"z":1},"version":"s-1"})");
  Json dbg = Json::parse(core_debug_state_json());
  EXPECT_EQ(dbg["apps"], 1);
  EXPECT_EQ(named("manifest_refresh").back()["apps"], 1);
  EXPECT_EQ(named("manifest_refresh").back()["version"], "s-1");

  // A failed refresh answers with an error and no applications, while the catalogue loaded before
  // stays in use.
  auto failed = core_refresh_manifest((tmp_ / "missing.json").string());
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(failed.error.empty());
  EXPECT_TRUE(failed.apps.empty());
  EXPECT_EQ(named("manifest_refresh").back()["cat"], "error");
  EXPECT_EQ(named("manifest_refresh").back()["err"], failed.error);
  ASSERT_EQ(core_apps().size(), 1u);
  EXPECT_EQ(core_apps()[0].id, "x");
  EXPECT_THAT(core_manifest_raw(), HasSubstr(R"("version":"s-1")"));
}

TEST_F(ApiTest, VersionGateRefusesInstallsButNotTheRuntimeJob) {
  const fs::path site = tmp_ / "site.json";
  write_text(site, R"({"version":"s-1","min_manager_version":"1.0.38","apps":[],"deps":[]})");
  prepare_root({{"website", site.string()}});
  // Collects the second argument of the gate at each call, to show later that it follows the state
  // of the manager update.
  std::vector<bool> gate_failed_flags;
  services_.manager_version_gate = [&](const std::optional<catalogue::Catalogue>& c, bool failed) {
    gate_failed_flags.push_back(failed);
    return c && c->str("min_manager_version") == "1.0.38"
               ? std::optional<std::string>("管理器版本过低")
               : std::nullopt;
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  services_.run_deps_job = [released](const state::CoreHandlePtr& core,
                                      const CoreServices::JobEndHook& on_end) {
    released.wait();
    // The job is finished under the state lock, and the end hook is called after the lock has been
    // released.
    core->with(
        [](state::CoreState& s) { state::finish_job(s, install::InstallOutcome::success()); });
    on_end(core, "deps_end");
  };
  init();
  // The boot self-check runs on a thread of its own: only once it has been seen does the
  // order of the tags say that the job's end started a second one.
  ASSERT_TRUE(eventually([&] { return selfcheck_tags().size() == 1; }));
  ASSERT_TRUE(core_refresh_manifest(std::nullopt).ok);
  // The gate turns the application install down before a job exists; the runtime install below
  // starts under the same catalogue.
  EXPECT_FALSE(core_install_start("anything"));
  EXPECT_FALSE(core_installing());
  EXPECT_EQ(gate_failed_flags, std::vector<bool>{false});
  ASSERT_TRUE(core_deps_install_start());
  EXPECT_TRUE(core_installing());
  EXPECT_FALSE(core_deps_install_start());
  // Refused now because a job is running.
  EXPECT_FALSE(core_install_start("anything"));
  release.set_value();
  ASSERT_TRUE(eventually([] { return !core_installing(); }));
  EXPECT_TRUE(core_install_outcome()->ok);
  EXPECT_TRUE(eventually([&] { return selfcheck_tags().size() == 2; }));
  EXPECT_EQ(selfcheck_tags(), (std::vector<std::string>{"boot", "deps_end"}));

  // From here the gate must be told that the manager's own update has failed. The application
  // install stays refused.
  state::core_slot_get()->with([](state::CoreState& s) { s.manager_update.state = "failed"; });
  EXPECT_FALSE(core_install_start("anything"));
  EXPECT_EQ(gate_failed_flags.back(), true);
}

TEST_F(ApiTest, InstallStartsWaitForThePostUpdateCleanUp) {
  prepare_root();
  // Ends at once with success, so a start that was let through by mistake would not leave the test
  // hanging.
  services_.run_deps_job = [](const state::CoreHandlePtr& c, const CoreServices::JobEndHook&) {
    c->with([](state::CoreState& s) { state::finish_job(s, install::InstallOutcome::success()); });
  };
  init();
  auto core = state::core_slot_get();
  // init() has already waited for the post-update jobs, so the flag is set by hand to bring their
  // time back. The catalogue is there so that its absence is not what refuses the start.
  core->with([](state::CoreState& s) {
    s.catalogue = catalogue::Catalogue(Json{{"apps", Json::array()}});
    s.post_update_running = true;
  });
  EXPECT_FALSE(core_install_start("demo"));
  EXPECT_FALSE(core_deps_install_start());
  EXPECT_FALSE(core_installing());
}

TEST_F(ApiTest, ProgressFromTheFileByAgeThenTheLiveOne) {
  prepare_root();
  init();
  const fs::path file = root() / "state" / "install_progress.json";
  // An entry 301 seconds old no longer counts as progress, while the one written next, 10 seconds
  // old, does.
  write_text(file,
             Json{{"at", unix_now() - 301}, {"label", "old"}, {"stage", "downloading"}}.dump());
  EXPECT_FALSE(core_install_progress());
  write_text(file, Json{{"at", unix_now() - 10},
                        {"label", "svc"},
                        {"stage", "downloading"},
                        {"received", 5},
                        {"total", 10}}
                       .dump());
  auto p = core_install_progress();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->label, "svc");
  EXPECT_EQ(p->received, 5u);
  EXPECT_EQ(p->total, std::optional<std::uint64_t>(10));
  EXPECT_TRUE(p->files.empty());
  // Unreadable content counts as no progress and raises no error.
  write_text(file, "damaged");
  EXPECT_FALSE(core_install_progress());

  install::InstallProgress live;
  live.label = "live";
  live.stage = "failed";
  // Progress held in memory wins over the file, even when it tells of a failed job and the file is
  // brand new.
  state::core_slot_get()->with([&](state::CoreState& s) { s.progress = live; });
  write_text(file, Json{{"at", unix_now()}, {"label", "svc"}}.dump());
  EXPECT_EQ(core_install_progress()->label, "live");
  // No catalogue was loaded in this test, and the lists drawn from it are empty rather than an
  // error.
  EXPECT_TRUE(core_manual_models().empty());
  EXPECT_TRUE(core_manual_model_info().empty());
  EXPECT_TRUE(core_deps().empty());
}

// --- manager update ------------------------------------------------------------------------

TEST_F(ApiTest, ManagerUpdateCalls) {
  prepare_root();
  // Offers a version for exactly 1.0.38 and none otherwise, so the test controls the outcome
  // through the catalogue it plants.
  services_.manifest_manager_version =
      [](const std::optional<catalogue::Catalogue>& c) -> std::optional<std::string> {
    if (!c) return std::nullopt;
    std::string v = c->str("manager_version");
    return v == "1.0.38" ? std::optional<std::string>(v) : std::nullopt;
  };
  // Keeps the download in flight until the test releases it, which makes the refusal of a second
  // start certain and not a matter of timing.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> downloads{0};
  services_.manager_update_download = [&, released](const state::CoreHandlePtr&) {
    ++downloads;
    released.wait();
    return true;
  };
  std::atomic<bool> launch_ok{false};
  services_.launch_new_manager = [&](const state::CoreHandlePtr&) { return launch_ok.load(); };
  init();
  EXPECT_FALSE(core_manager_update_available());
  EXPECT_EQ(core_manager_update_version(), std::nullopt);
  auto core = state::core_slot_get();
  core->with([](state::CoreState& s) {
    s.catalogue = catalogue::Catalogue(Json{{"manager_version", "1.0.38"}});
  });
  EXPECT_TRUE(core_manager_update_available());
  EXPECT_EQ(core_manager_update_version(), std::optional<std::string>("1.0.38"));
  core->with([](state::CoreState& s) {
    s.catalogue = catalogue::Catalogue(Json{{"manager_version", "1.0.36"}});
  });
  EXPECT_FALSE(core_manager_update_available()) << "a lower catalogue version is not offered";

  EXPECT_EQ(core_manager_update_status(), state::ManagerUpdateStatus{});
  EXPECT_FALSE(core_manager_update_plan());
  EXPECT_TRUE(core_manager_update_start());
  EXPECT_FALSE(core_manager_update_start()) << "a download is in flight";
  release.set_value();
  // Waits until the first download has been entered and its flag cleared, shown by a new start
  // being accepted. The count is tested first, so no start is tried before the first download has
  // begun.
  ASSERT_TRUE(eventually([&] { return downloads == 1 && core_manager_update_start(); }));

  // When the new manager does not launch, apply answers false and no restart event is logged; with
  // launch_ok set, the same call does both.
  EXPECT_FALSE(core_manager_update_apply());
  EXPECT_EQ(named("manager_update_restart").size(), 0u);
  launch_ok = true;
  EXPECT_TRUE(core_manager_update_apply());
  ASSERT_EQ(named("manager_update_restart").size(), 1u);
  EXPECT_EQ(named("manager_update_restart")[0]["ok"], true);
  state::ManagerUpdatePlan plan{"1.0.38", "/s", "/s", std::nullopt};
  core->with([&](state::CoreState& s) { s.update_plan = plan; });
  EXPECT_EQ(core_manager_update_plan(), plan);
}

// A manager download started elsewhere (the same flag in the core state) holds the API's
// start back, and the API's own start holds back every other starter.
TEST_F(ApiTest, ManagerDownloadsShareOneInFlightFlag) {
  prepare_root();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> downloads{0};
  services_.manager_update_download = [&, released](const state::CoreHandlePtr&) {
    ++downloads;
    released.wait();
    return true;
  };
  init();
  auto core = state::core_slot_get();
  // Reads the flag under the state lock, since the download thread changes it there too.
  auto busy = [&] { return core->with([](state::CoreState& s) { return s.manager_update_busy; }); };
  // Stands for a download begun by another part of the program. The API sees the same flag and
  // must refuse.
  core->with([](state::CoreState& s) { s.manager_update_busy = true; });
  EXPECT_FALSE(core_manager_update_start());
  core->with([](state::CoreState& s) { s.manager_update_busy = false; });

  ASSERT_TRUE(core_manager_update_start());
  EXPECT_TRUE(busy());
  // Both ways into the download are tried, the one that starts a thread and the direct call. Each
  // has to find the flag taken.
  EXPECT_FALSE(selfupdate::start_manager_update_download(core_manager_update_context(core)));
  auto ctx = core_manager_update_context(core);
  EXPECT_FALSE(selfupdate::manager_update_download(ctx));
  release.set_value();
  ASSERT_TRUE(eventually([&] { return !busy(); }));
  // Of the four attempts in this test one reached the service; the refused ones stopped at the
  // flag.
  EXPECT_EQ(downloads, 1);
}

// A core runs with the services it was opened with: services set afterwards are for the next
// core.
TEST_F(ApiTest, ACoreRunsWithTheServicesItWasOpenedWith) {
  prepare_root();
  // Builds a launch service that returns a fixed text, so the answer tells which set of services
  // the core is using.
  auto answering = [](std::string answer) {
    return
        [answer](const store::Store&, const std::optional<catalogue::Catalogue>&, std::string_view,
                 const log::EventLogPtr&) { return std::optional<std::string>(answer); };
  };
  services_.launch_app = answering("opened with");
  init();
  CoreServices next = services_;
  next.launch_app = answering("set later");
  // Changes the services while a core is open. The next launch must still get the first answer.
  api::set_core_services(next);
  EXPECT_EQ(core_launch_app("demo"), std::optional<std::string>("opened with"));
  // The next core opened takes them.
  state::core_slot_set(nullptr);
  // The flag is still true from the first core's jobs. Without the reset the wait below would end
  // at once and not cover the second core.
  post_update_ended_ = false;
  // Calls core_init directly, because the fixture's init() would set services_ again and undo the
  // change under test.
  ASSERT_EQ(core_init(root().string()).error, "");
  EXPECT_TRUE(eventually([this] { return post_update_ended_.load(); }));
  EXPECT_EQ(core_launch_app("demo"), std::optional<std::string>("set later"));
}

// Without stand-ins the API calls the self-check report and the manager's self-update.
TEST_F(ApiTest, DefaultServicesAreTheRealOnes) {
  doubles::MirrorServer mirror;
  const fs::path site = tmp_ / "site.json";
  write_text(site, R"({"version":"s-1","min_manager_version":"1.0.38",)"
                   R"("manager":{"version":"1.0.38"},"apps":[],"deps":[]})");
  // The website points at the mirror double, so the real report probes that server and not the
  // default site. The catalogue is loaded from a file by its path.
  prepare_root({{"website", mirror.base()}});
  // A freshly built CoreServices still has the default report, which replaces the empty one from
  // SetUp.
  services_.selfcheck_snapshot = CoreServices().selfcheck_snapshot;
  init();
  ASSERT_TRUE(core_refresh_manifest(site.string()).ok);
  // The running manager is 1.0.37, so the catalogue's 1.0.38 is offered as an update and, being
  // the minimum too, blocks installs.
  EXPECT_EQ(core_manager_update_version(), std::optional<std::string>("1.0.38"));
  EXPECT_FALSE(core_install_start("anything")) << "the running manager is below the minimum";
  EXPECT_FALSE(core_manager_update_apply()) << "nothing staged";

  const std::string answer = core_upload_now();
  // The figures in the report depend on the machine, so the pattern leaves them open and fixes the
  // checks whose result is known here.
  EXPECT_TRUE(std::regex_match(
      answer, std::regex("已上传 [1-9][0-9]* 字节（含自检：root_writable=ok disk_free=.* "
                         "net_manifest=ok .* scm_recovery=FAIL）")))
      << answer;
  EXPECT_THAT(intake_.accepted_plain(), HasSubstr(R"("manifest_version":"s-1")"));
}

}  // namespace
}  // namespace zyv::testing
