// The data root's choice, the bootstrap file, the switch and move replies, the move itself
// and its progress.
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "core/api/desktop_fixture.h"
#include "core/service/machine_fixture.h"
#include "service_control/control.h"
#include "service_control/deploy.h"
#include "service_control/takeover.h"
#include "util/json.h"

namespace zyv::api::testing {
namespace {

// Drives the data root API through the fixture's two folders that stand for drives, from checking
// a typed path to copying a whole root. Most requests go through core_set_data_root, whose second
// argument picks a plain switch (false) or a copy to the new place (true). The copy runs in the
// background after the reply, so tests poll core_migrate_json until it says done before they look
// at files. The drive list is shared with the running core, so set_free and set_drives take effect
// without starting it again.
Json parse(const std::string& text) { return Json::parse(text); }

TEST_F(DesktopApiTest, ValidationRows) {
  set_drives({drive(drive_a(), "fixed", 100 * kGiB), drive(drive_b(), "fixed", kGiB, false),
              drive(tmp_.path() / "net", "remote", 100 * kGiB, true),
              drive(tmp_.path() / "net2", "remote", 100 * kGiB, false)});
  {
    // The fixture gives every unusable drive the low-space advice, so net2 gets its network text
    // here. The lock is the one the drive lister takes.
    std::lock_guard lock(*mu_);
    for (auto& v : *drives_)
      if (v.letter == (tmp_.path() / "net2").string()) v.advice = "网络盘不允许作为数据目录";
  }
  const std::string a = drive_a().string(), b = drive_b().string();
  struct Row {
    std::string typed;
    std::string want;  // the root, or "!" + the message
  };
  // A typed path counts only for the drive it lies on: a + "/Data/x" gives a + "/qormel_ZYV", the
  // typed subfolder being dropped. Blanks around the path are trimmed, and a path of blanks counts
  // as empty.
  const std::vector<Row> rows = {
      {"  ", "!路径为空"},
      {"", "!路径为空"},
      {"//srv/x", "!网络路径不允许作为数据目录"},
      {"\\\\srv\\x", "!网络路径不允许作为数据目录"},
      {"data/x", "!必须是绝对路径，例如 D:\\ZYV\\data"},
      {"x", "!必须是绝对路径，例如 D:\\ZYV\\data"},
      {"/nodrive/x/y", "!/nodrive 不存在或未就绪"},
      {"/", "!/ 不存在或未就绪"},
      {a + "/Data/x", a + "/qormel_ZYV"},
      {" " + a + "/ ", a + "/qormel_ZYV"},
      {a, a + "/qormel_ZYV"},
      // A sibling whose name only starts like the drive is not on it.
      // The first component as typed names what is missing.
      {a + "x/y", "!/" + a.substr(1, a.find('/', 1) - 1) + " 不存在或未就绪"},
      {b + "/y", "!" + b + " 不可用：剩余 1.0 GB ，不足最低 25.0 GB"},
      {(tmp_.path() / "net" / "y").string(), "!网络盘不允许作为数据目录"},
      {(tmp_.path() / "net2" / "y").string(),
       "!" + (tmp_.path() / "net2").string() + " 不可用：网络盘不允许作为数据目录"},
  };
  for (const auto& r : rows) {
    auto got = validate_data_root(r.typed);
    // Success and refusal are folded into one string, so a row that expects a root also fails when
    // a message comes back, and the other way round.
    std::string shown = got ? *got : "!" + got.error().message;
    EXPECT_EQ(shown, r.want) << "typed: " << r.typed;
  }
}

TEST_F(DesktopApiTest, ValidationTakesTheLongestMountPoint) {
  const fs::path inner = drive_a() / "inner";
  fs::create_directories(inner);
  // Both mount points contain inner/z, and the longer one must win. For innerx the inner mount
  // matches only as text, not as a whole path component, so the path falls back to drive A.
  set_drives({drive(drive_a(), "fixed", 100 * kGiB), drive(inner, "fixed", 100 * kGiB)});
  EXPECT_EQ(*validate_data_root((inner / "z").string()), (inner / "qormel_ZYV").string());
  EXPECT_EQ(*validate_data_root((drive_a() / "innerx").string()), root_a().string());
}

TEST_F(DesktopApiTest, Suggestion) {
  // Sorted: A (200, recommended), B (150). The best that is not recommended: B.
  EXPECT_EQ(suggest_data_root(), root_b().string());
  // With a single usable drive there is nothing to prefer over the recommended one, so it is
  // suggested after all.
  set_drives({drive(drive_a(), "fixed", 100 * kGiB, true, 200)});
  EXPECT_EQ(suggest_data_root(), root_a().string());
  const fs::path c = tmp_.path() / "drive_c";
  // A is passed over as the recommended drive, which leaves B and C tied at 90. The folder for C
  // is not created, as the suggestion comes from the list alone.
  set_drives({drive(drive_a(), "fixed", 100 * kGiB, true, 200),
              drive(drive_b(), "fixed", 100 * kGiB, true, 90),
              drive(c, "fixed", 100 * kGiB, true, 90)});
  // Equal scores: the later one in the list (sorted by name) wins.
  EXPECT_EQ(suggest_data_root(), (c / "qormel_ZYV").string());
  // No usable drive gives an empty string rather than an unusable root.
  set_drives({drive(drive_a(), "fixed", kGiB, false)});
  EXPECT_EQ(suggest_data_root(), "");
}

TEST_F(DesktopApiTest, LocationJson) {
  ASSERT_TRUE(save_location_json(root_b().string()));
  const std::string text = read_text(location_json());
  // The time changes with each run, so it is compared by its ten digits only. The root goes
  // through digit_shape too, because the temporary path may hold digits of its own.
  EXPECT_EQ(zyv::testing::digit_shape(text), "{\n  \"data_root\": \"" +
                                                 zyv::testing::digit_shape(root_b().string()) +
                                                 "\",\n  \"updated_at\": 9999999999\n}");
  // The temporary file must be gone once the save has succeeded.
  EXPECT_FALSE(fs::exists(location_json().parent_path() / "location.json.tmp"));
  EXPECT_EQ(store::read_location_data_root(), root_b().string());
  // A folder where the file's folder should be: the error, the old state kept.
  env_.set("LOCALAPPDATA", (tmp_.path() / "file").string());
  write_text(tmp_.path() / "file", "x");
  EXPECT_FALSE(save_location_json(root_b().string()));
}

TEST_F(DesktopApiTest, RepliesWithoutCoreAndBeforeAnyMove) {
  EXPECT_EQ(core_set_data_root(root_b().string(), false, move_options_),
            R"({"ok":false,"msg":"core 未初始化"})");
  EXPECT_EQ(core_set_data_root(root_b().string(), true, move_options_),
            R"({"ok":false,"msg":"core 未初始化"})");
  EXPECT_EQ(core_data_root_bytes(), 0u);
  EXPECT_FALSE(core_data_dirs());
  // The whole text is compared, so the order of the fields and the form 0.0 for the percentage are
  // part of what callers get.
  EXPECT_EQ(core_migrate_json(),
            R"({"running":false,"done":false,"ok":false,"copied":0,"total":0,"percent":0.0,)"
            R"("current":"","failed":0,"error":"","target":""})");
}

TEST_F(DesktopApiTest, ReplyAEvenForTheCurrentRoot) {
  start_core();
  ASSERT_TRUE(save_location_json(root_a().string()));
  // The files the store makes on opening and the location record do not count as downloaded data;
  // a single file under apps does.
  EXPECT_FALSE(core_data_dirs());
  write_text(root_a() / "apps" / "one.txt", "1");
  EXPECT_TRUE(core_data_dirs());
  const std::string a =
      R"({"ok":false,"msg":"这个位置已经下了数据，换地方等于重下一遍；要继续用原来的，或先在设置里清空"})";
  // The refusal comes before the check for the current root. Without data the same request is told
  // that the place is already in use, as RepliesCDAndG shows.
  EXPECT_EQ(core_set_data_root(root_a().string(), false, move_options_), a);
  EXPECT_EQ(core_set_data_root(root_b().string(), false, move_options_), a);
  // Without a core the refusal comes first as well.
  state::core_slot_set(nullptr);
  EXPECT_EQ(core_set_data_root(root_b().string(), false, move_options_), a);
}

// The reply handed over in-process is the value its text is written from.
TEST_F(DesktopApiTest, ReplyValuesAreWhatTheTextsWrite) {
  EXPECT_EQ(core_set_data_root_reply(root_b().string(), true, move_options_).dump(),
            R"({"ok":false,"msg":"core 未初始化"})");
  start_core();
  for (const std::string& path :
       {std::string("rel/x"), (drive_a() / "Other" / "x").string(), root_a().string() + "/"}) {
    // None of these paths starts a copy: the first is refused and the other two resolve to the
    // current root. The two calls in a row therefore meet the same state and must agree.
    EXPECT_EQ(report_text(core_set_data_root_reply(path, true, move_options_)),
              core_set_data_root(path, true, move_options_))
        << path;
  }
}

TEST_F(DesktopApiTest, RepliesCDAndG) {
  start_core();
  EXPECT_EQ(core_set_data_root("rel/x", true, move_options_),
            R"({"ok":false,"msg":"必须是绝对路径，例如 D:\\ZYV\\data"})");
  // Any folder on drive A resolves to root_a, so this asks for the root already in use and no
  // restart is needed.
  EXPECT_EQ(core_set_data_root((drive_a() / "Other" / "x").string(), true, move_options_),
            R"({"ok":true,"msg":"当前已经使用这个位置","need_restart":false})");
  EXPECT_EQ(core_set_data_root(root_a().string() + "/", false, move_options_),
            R"({"ok":true,"msg":"当前已经使用这个位置","need_restart":false})");
  // Only the free space drops; the drive stays marked usable. Validation therefore passes and the
  // refusal comes from the move's own space check.
  set_free(drive_b(), kGiB);
  const Json g = parse(core_set_data_root(drive_b().string(), true, move_options_));
  EXPECT_EQ(g["ok"], false);
  EXPECT_TRUE(g["msg"].get<std::string>().starts_with("目标盘剩余 1.0 GB，迁移需要 ")) << g;
  EXPECT_TRUE(g["msg"].get<std::string>().ends_with(" + 5 GB 余量")) << g;
  // A refusal carries just ok and msg, without need_restart.
  EXPECT_EQ(g.size(), 2u);
  // The refusal leaves no mark: nothing runs, a later request is judged afresh.
  EXPECT_EQ(parse(core_migrate_json())["running"], false);
  EXPECT_EQ(parse(core_set_data_root(drive_b().string(), true, move_options_))["msg"], g["msg"]);
}

TEST_F(DesktopApiTest, SwitchRoadJ) {
  start_core();
  write_text(service_json(),
             "{\n  \"exe\": \"/x\",\n  \"runtime_dir\": \"/old\",\n  \"version\": \"1.0.37\"\n}");
  const std::string j = core_set_data_root((drive_b() / "foo").string(), false, move_options_);
  // The typed foo is dropped here as well, and the message names the root that was really set.
  EXPECT_EQ(j, R"({"ok":true,"msg":"已设为 )" + root_b().string() + R"(","need_restart":true})");
  EXPECT_EQ(store::read_location_data_root(), root_b().string());
  EXPECT_EQ(parse(read_text(service_json()))["runtime_dir"], root_b().string());
  // The switch copies no downloaded data, but the device id and the settings go along, so the new
  // root keeps the same identity.
  EXPECT_EQ(read_text(root_b() / "state" / "device.id"),
            read_text(root_a() / "state" / "device.id"));
  EXPECT_EQ(read_text(root_b() / "config" / "zyv_config.json"),
            read_text(root_a() / "config" / "zyv_config.json"));
  struct stat st {};
  ASSERT_EQ(::stat((root_b() / "config" / "zyv_config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing target is never overwritten.
  write_text(root_b() / "state" / "device.id", "dev-0000000000000000");
  fs::remove(location_json());
  core_set_data_root((drive_b() / "foo").string(), false, move_options_);
  // The core still runs on root_a, so a copy that replaced existing files would put A's id over
  // this marker.
  EXPECT_EQ(read_text(root_b() / "state" / "device.id"), "dev-0000000000000000");
}

TEST_F(DesktopApiTest, SwitchRoadHAndI) {
  start_core();
  // The drive's folder cannot take the new root: a file stands where it would go.
  write_text(root_b(), "a file");
  const Json h = parse(core_set_data_root(drive_b().string(), false, move_options_));
  EXPECT_EQ(h["ok"], false);
  EXPECT_TRUE(h["msg"].get<std::string>().starts_with("创建 " + root_b().string() + " 失败: "))
      << h;
  // With the file gone the folder can be created, so the next request gets one step further and
  // fails at the location record instead.
  fs::remove(root_b());
  write_text(tmp_.path() / "blocker", "x");
  // LOCALAPPDATA now names a regular file, so no folder for location.json can be made below it.
  env_.set("LOCALAPPDATA", (tmp_.path() / "blocker").string());
  const Json i = parse(core_set_data_root(drive_b().string(), false, move_options_));
  EXPECT_EQ(i["ok"], false);
  EXPECT_TRUE(i["msg"].get<std::string>().starts_with("写入配置失败: ")) << i;
  EXPECT_TRUE(fs::is_directory(root_b()));  // created before the write failed
}

// A data root of about `mb` megabytes in a few files and folders, a link that must not be
// followed, and an app folder of a group root when given.
void fill_root(const fs::path& root, int mb) {
  // File i goes to folder d(i % 3) and is filled with the letter i % 26 places after 'a'. So
  // f4.bin lies in d1 and holds 'e', which lets a test check a copied file by name and content.
  for (int i = 0; i < mb; ++i) {
    write_text(root / "deps" / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".bin"),
               std::string(1 << 20, static_cast<char>('a' + i % 26)));
  }
  write_text(root / "models" / "m" / "weights.bin", std::string(12345, 'w'));
}

TEST_F(DesktopApiTest, MoveToTheOtherDrive) {
  fill_root(root_a(), 30);
  write_text(tmp_.path() / "outside" / "big", std::string(1 << 20, 'o'));
  // The link leads to 1 MiB outside the root. Following it would bring that data into the new root
  // and the byte counts.
  fs::create_symlink(tmp_.path() / "outside", root_a() / "deps" / "link");
  auto core = start_core();
  ::chmod((root_a() / "config" / "zyv_config.json").c_str(), 0640);
  write_text(service_json(), "{\n  \"runtime_dir\": \"/old\",\n  \"version\": \"1.0.37\"\n}");
  // The check is called from the move while the test goes on, hence the mutex around the list.
  std::vector<fs::path> checked;
  std::mutex checked_mu;
  move_options_ = {[&](const fs::path& p) {
                     std::lock_guard lock(checked_mu);
                     checked.push_back(p);
                   },
                   std::chrono::milliseconds(1)};

  // Measured after start_core, because the files the store makes belong to the root and are
  // counted and copied too.
  const std::uint64_t total = core_data_root_bytes();
  EXPECT_EQ(total, folder_usage(root_a(), "x").bytes);
  EXPECT_GT(total, 30u << 20);
  // One byte short of total + 5 GiB: refused; exactly that: started.
  set_free(drive_b(), total + kMoveHeadroom - 1);
  EXPECT_EQ(parse(core_set_data_root(drive_b().string(), true, move_options_))["ok"], false);
  // The limit is inclusive: free space equal to the total plus the headroom is enough.
  set_free(drive_b(), total + kMoveHeadroom);
  EXPECT_EQ(
      core_set_data_root(drive_b().string(), true, move_options_),
      R"({"ok":true,"msg":"已开始迁移，完成后重启管理器生效","need_restart":true,"migrating":true})");
  // The reply only says that the copy has begun; its result is known once done is true.
  ASSERT_TRUE(eventually([] { return parse(core_migrate_json())["done"] == true; }));
  const Json m = parse(core_migrate_json());
  EXPECT_EQ(m["running"], false);
  EXPECT_EQ(m["ok"], true);
  EXPECT_EQ(m["failed"], 0);
  EXPECT_EQ(m["current"], "完成");
  EXPECT_EQ(m["error"], "");
  EXPECT_EQ(m["target"], root_b().string());
  EXPECT_EQ(m["total"], total);
  EXPECT_EQ(m["copied"], total);
  EXPECT_EQ(m["percent"], 100.0);

  EXPECT_EQ(read_text(root_b() / "deps" / "d1" / "f4.bin"), std::string(1 << 20, 'e'));
  EXPECT_EQ(read_text(root_b() / "models" / "m" / "weights.bin"), std::string(12345, 'w'));
  EXPECT_FALSE(fs::exists(root_b() / "deps" / "link"));
  struct stat st {};
  ASSERT_EQ(::stat((root_b() / "config" / "zyv_config.json").c_str(), &st), 0);
  // The source was set to 0640 above, so 0600 here shows that the move sets the mode itself
  // instead of taking over the old one.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store::read_location_data_root(), root_b().string());
  // The full text is compared: only runtime_dir changes, while the version, the key order and the
  // layout stay.
  EXPECT_EQ(read_text(service_json()),
            "{\n  \"runtime_dir\": \"" + root_b().string() + "\",\n  \"version\": \"1.0.37\"\n}");
  // By the time done is true the check has been called exactly once, with the new root.
  EXPECT_EQ(checked, std::vector<fs::path>{root_b()});
  // Nothing is deleted: the old root stays whole.
  EXPECT_EQ(folder_usage(root_a(), "x").files, folder_usage(root_b(), "x").files);
  // The window still runs on the old root, so a further move is accepted once this one ended.
  EXPECT_EQ(parse(core_set_data_root(drive_b().string(), true, move_options_))["ok"], true);
  // The second copy has to end before the test does, since it still uses the temporary folder.
  ASSERT_TRUE(eventually([] { return parse(core_migrate_json())["done"] == true; }));
}

// The real zyvnet installed on the old root; the move ends with the real take-over check (in
// the test's own control context).
TEST_F(DesktopApiTest, ServiceRunsOnTheNewRootAfterAMove) {
  ZYV_SKIP_UNLESS_ROOT();
  // Declared before the control context, so its destructor runs after that one's, and also when a
  // failed ASSERT leaves the test early.
  struct ServiceGone {
    ~ServiceGone() { service::testing::clear_service_machine(); }
  } gone;
  service::testing::isolate_service_machine(env_, tmp_.path());
  service::ControlContext control(service::testing::quick_service_waits());
  control.set_elevation_probe([] { return true; });
  service::testing::carry_service_files(tmp_.path() / "prog", "1.0.37\n");
  fill_root(root_a(), 3);
  // A tick wakes the service's cycle: its catalogue is a local file that is not there.
  write_text(root_a() / "config" / "zyv_config.json",
             Json{{"website", (tmp_.path() / "no-catalogue.json").string()}}.dump());
  start_core();
  auto installed = service::service_install(control, root_a(), true);
  ASSERT_TRUE(installed) << installed.error().full();
  // Confirms that the running service reports the old root, so the new root seen later must come
  // from the move.
  ASSERT_EQ(service::service_pipe_runtime(control).value(), root_a().string());
  // Kept to show later that the service process was replaced, not just its configuration file.
  const auto pid_before = platform::scm::query_service("ZyvNet").pid;

  move_options_ = {};
  // The lambda holds control by reference, so the move must have ended before control goes out of
  // scope.
  move_options_.takeover_check = [&control](const fs::path& root) {
    (void)service::service_takeover_check(control, root);
  };
  ASSERT_EQ(parse(core_set_data_root(drive_b().string(), true, move_options_))["ok"], true);
  // The take-over check is part of the move and restarts the real service, so the limit is 120
  // seconds instead of the usual 30.
  ASSERT_TRUE(eventually([] { return parse(core_migrate_json())["done"] == true; },
                         std::chrono::seconds(120)));
  const Json m = parse(core_migrate_json());
  EXPECT_EQ(m["ok"], true) << m;
  EXPECT_EQ(m["copied"], m["total"]) << m;
  EXPECT_EQ(store::read_location_data_root(), root_b().string());
  EXPECT_EQ(parse(read_text(service_json()))["runtime_dir"], root_b().string());
  EXPECT_EQ(service::scm_query_service(), (service::ServiceQuery{true, true}));
  EXPECT_NE(platform::scm::query_service("ZyvNet").pid, pid_before);
  auto runtime = service::service_pipe_runtime(control);
  ASSERT_TRUE(runtime) << runtime.error().full();
  // The result is nested: the outer value tells whether the pipe answered, the inner optional
  // whether it named a root.
  EXPECT_EQ(*runtime, std::optional<std::string>(root_b().string()));
  // The old root stays as it was.
  EXPECT_EQ(read_text(root_a() / "deps" / "d1" / "f1.bin"), std::string(1 << 20, 'b'));
}

TEST_F(DesktopApiTest, MoveTakesAppFoldersOfASeparateGroupRoot) {
  // The group root lies beside root_a, not inside it, so its entries reach the total and the copy
  // only through the separate group handling.
  const fs::path group = drive_a() / "apps_home";
  env_.set("ZYV_GROUP_ROOT", group.string());
  write_text(group / "tool@1.0" / "bin" / "run", "run");
  write_text(group / "notes@x.txt", "n");
  // There is no "@" in this folder's name, so it is neither counted nor copied.
  write_text(group / "plain" / "skip", "s");
  start_core();
  // What the drive picker offers to copy is what the move counts: the "@" folders too.
  EXPECT_EQ(core_data_root_bytes(), folder_usage(root_a(), "x").bytes + 4);
  // Position 1 is right after the opening brace, so ok must be the first field and true.
  EXPECT_EQ(core_set_data_root(drive_b().string(), true, move_options_).find(R"("ok":true)"), 1u);
  ASSERT_TRUE(eventually([] { return parse(core_migrate_json())["done"] == true; }));
  // The entries land directly under the new root; the apps_home level is not carried over.
  EXPECT_EQ(read_text(root_b() / "tool@1.0" / "bin" / "run"), "run");
  EXPECT_EQ(read_text(root_b() / "notes@x.txt"), "n");
  EXPECT_FALSE(fs::exists(root_b() / "plain"));
  const Json m = parse(core_migrate_json());
  EXPECT_EQ(m["copied"], m["total"]);
  EXPECT_EQ(m["current"], "完成");
}

// Holds a move at its end (in the take-over check, while it still counts as running) until
// released.
struct MoveGate {
  std::promise<void> release;
  // Must stay below release, since members are initialised in order of declaration and this one
  // takes its future from release.
  std::shared_future<void> opened = release.get_future().share();
  MoveOptions options() {
    // The check gets its own copy of the shared future and does not touch the gate. If a test
    // leaves early, destroying the unreleased promise makes the future ready, so the wait ends and
    // the move is not stuck.
    auto f = opened;
    return {[f](const fs::path&) { f.wait(); }, std::chrono::milliseconds(1)};
  }
};

TEST_F(DesktopApiTest, TwoRequestsAtOnceStartOneCopy) {
  fill_root(root_a(), 8);
  start_core();
  MoveGate gate;
  move_options_ = gate.options();
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 4; ++i) {
    // launch::async gives each call its own thread. With the default policy a call could be put
    // off until get(), and the four would run one after another.
    calls.push_back(std::async(std::launch::async, [this] {
      return core_set_data_root(drive_b().string(), true, move_options_);
    }));
  }
  int started = 0;
  for (auto& c : calls) {
    const Json r = parse(c.get());
    if (r["ok"] == true) {
      ++started;
    } else {
      EXPECT_EQ(r, parse(R"({"ok":false,"msg":"已有迁移任务在进行"})"));
    }
  }
  // The gate keeps the winning move running until all four replies are in. Without it a quick copy
  // could end before the last request, which would then rightly start a second one.
  EXPECT_EQ(started, 1);
  gate.release.set_value();
  ASSERT_TRUE(eventually([] { return parse(core_migrate_json())["done"] == true; }));
  const Json m = parse(core_migrate_json());
  EXPECT_EQ(m["copied"], m["total"]);
}

TEST_F(DesktopApiTest, RequestDuringAMoveGetsE) {
  fill_root(root_a(), 2);
  start_core();
  MoveGate gate;
  move_options_ = gate.options();
  ASSERT_EQ(parse(core_set_data_root(drive_b().string(), true, move_options_))["ok"], true);
  EXPECT_EQ(parse(core_migrate_json())["running"], true);
  EXPECT_EQ(core_set_data_root(drive_b().string(), true, move_options_),
            R"({"ok":false,"msg":"已有迁移任务在进行"})");
  // A plain switch is refused as well while a copy runs, not only another move.
  EXPECT_EQ(core_set_data_root((drive_b() / "x").string(), false, move_options_),
            R"({"ok":false,"msg":"已有迁移任务在进行"})");
  gate.release.set_value();
  ASSERT_TRUE(eventually([] { return parse(core_migrate_json())["done"] == true; }));
}

TEST_F(DesktopApiTest, EmptyRootMoveEndsAt100AndAFailedRecordIsReported) {
  start_core();
  // An empty data root: only what the store made (no files at all once removed).
  for (auto& e : fs::directory_iterator(root_a())) fs::remove_all(e.path());
  write_text(tmp_.path() / "blocker", "x");
  env_.set("LOCALAPPDATA", (tmp_.path() / "blocker").string());
  ASSERT_EQ(parse(core_set_data_root(drive_b().string(), true, move_options_))["ok"], true);
  ASSERT_TRUE(eventually([] { return parse(core_migrate_json())["done"] == true; }));
  // A total of 0 is reported as 100.0 percent at the end. No file failed and the copy is complete,
  // yet ok is false because the new root could not be recorded.
  EXPECT_EQ(core_migrate_json(),
            R"({"running":false,"done":true,"ok":false,"copied":0,"total":0,"percent":100.0,)"
            R"("current":"完成","failed":0,"error":"复制完成但写入引导配置失败","target":")" +
                root_b().string() + R"("})");
}

// The drive list and the move are the core's: services set for the next core leave them
// alone, and another core starts with no move of its own.
TEST_F(DesktopApiTest, TheDriveListAndTheMoveBelongToTheCore) {
  fill_root(root_a(), 1);
  // The handle is kept so that this core, with its move's progress, outlives its removal from the
  // slot below.
  auto first = start_core();
  ASSERT_EQ(parse(core_set_data_root(drive_b().string(), true, move_options_))["ok"], true);
  ASSERT_TRUE(eventually([] { return parse(core_migrate_json())["done"] == true; }));
  CoreServices next;
  next.list_volumes = nullptr;
  set_core_services(next);
  // The running core uses the services it was given at its start, so the null lister set for the
  // next core does not reach it.
  EXPECT_EQ(current_volumes().size(), 2u);
  EXPECT_EQ(validate_data_root(drive_b().string()).value_or(""), root_b().string());
  EXPECT_EQ(parse(core_storage_json(true))["drive"], drive_a().string());

  // Before a core exists, the services set for the next one answer.
  state::core_slot_set(nullptr);
  // Now the services set above answer, and a null lister yields an empty list.
  EXPECT_TRUE(current_volumes().empty());
  EXPECT_EQ(core_migrate_json(),
            R"({"running":false,"done":false,"ok":false,"copied":0,"total":0,"percent":0.0,)"
            R"("current":"","failed":0,"error":"","target":""})");
  // start_core passes the fixture's services, so this core has the two drives again, but its
  // progress starts blank.
  start_core(root_b());
  EXPECT_EQ(parse(core_migrate_json())["done"], false);
  // The progress lives in the core that ran the move, so the first one still knows its target.
  EXPECT_EQ(first->data_root_move().with([](state::MoveProgress& m) { return m.target; }),
            root_b().string());
}

TEST_F(DesktopApiTest, FolderUsage) {
  write_text(tmp_.path() / "u" / "a", "12345");
  write_text(tmp_.path() / "u" / "d" / "e" / "f" / "g" / "h", "1");
  fs::create_symlink(tmp_.path() / "u" / "a", tmp_.path() / "u" / "link");
  // 5 bytes in a and 1 byte in the deeply nested h make 6 bytes in 2 files; the link to a adds
  // nothing.
  EXPECT_EQ(folder_usage(tmp_.path() / "u", "n"),
            (UsageEntry{"n", (tmp_.path() / "u").string(), 6, 2, true}));
  // A path to a single file is measured as one file.
  EXPECT_EQ(folder_usage(tmp_.path() / "u" / "a", "f"),
            (UsageEntry{"f", (tmp_.path() / "u" / "a").string(), 5, 1, true}));
  // A missing path is no error: it gives zeros and false in the last field.
  EXPECT_EQ(folder_usage(tmp_.path() / "none", "x"),
            (UsageEntry{"x", (tmp_.path() / "none").string(), 0, 0, false}));
}

}  // namespace
}  // namespace zyv::api::testing
