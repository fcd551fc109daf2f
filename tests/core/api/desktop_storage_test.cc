// The storage report and its cache, the clean-up, the reuse candidates and ui_last_seen.
#include "core/api/desktop_fixture.h"
#include "util/json.h"
#include "util/json_io.h"

namespace zyv::api::testing {
namespace {

Json parse(const std::string& text) { return Json::parse(text); }

// No test step calls start_core here, so the text functions and the in-process report functions
// must both give the same error text.
TEST_F(DesktopApiTest, WithoutCore) {
  const std::string err = R"({"ok":false,"error":"core 未初始化"})";
  EXPECT_EQ(storage_report(), err);
  EXPECT_EQ(core_storage_json(true), err);
  EXPECT_EQ(core_clean_space(), err);
  EXPECT_EQ(report_text(core_storage(true)), err);
  EXPECT_EQ(report_text(core_clean_space_report()), err);
  EXPECT_FALSE(core_ui_seen());
}

// The tree built here mixes entries that belong to a usage group with entries that must be left
// out, and each size is different so that a misplaced file shows up in the sums.
TEST_F(DesktopApiTest, StorageReport) {
  start_core();
  write_text(root_a() / "deps" / "py" / "a.bin", std::string(100, 'a'));
  // The capital letter makes this a different folder from logs, so it falls into the dependency
  // group: 100 + 7 = 107 bytes in 2 files.
  write_text(root_a() / "Logs" / "x.txt", std::string(7, 'l'));  // not the logs folder
  fs::create_directories(root_a() / "cache");                    // zero bytes: left out
  write_text(root_a() / "tool@1" / "app", std::string(50, 't'));
  // The name has an @ like an application folder, but a plain file does not count as one: the
  // application entry below lists tool@1 alone.
  write_text(root_a() / "note@x", "not a folder");
  write_text(tmp_.path() / "outside" / "big", std::string(1000, 'o'));
  // Links are not followed or listed. If they were, the 1000 bytes outside the root would show up
  // under the dependencies through linked, or under the applications through linked@1.
  fs::create_symlink(tmp_.path() / "outside", root_a() / "linked");
  fs::create_symlink(tmp_.path() / "outside", root_a() / "linked@1");
  write_text(root_a() / "downloads" / "p.zip", std::string(30, 'd'));
  // Without the leading dot this is not the temporary folder, yet it is left out of the
  // dependencies as well: their path names Logs and deps only, and the download cache stays at 30
  // bytes.
  write_text(root_a() / "zyvtmp" / "skip", std::string(5, 'z'));

  const Json r = parse(core_storage_json(true));
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // An ordered_json keeps the members as they stand in the text, which is what makes the order of
  // the report checkable.
  const auto ordered = nlohmann::ordered_json::parse(core_storage_json(true));
  std::vector<std::string> order;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{
                       "ok", "data_root", "custom", "pending_root", "restart_needed",
                       "bootstrap_path", "drive", "free_bytes", "total_bytes", "used_bytes",
                       "usage", "need_min_bytes", "suggested_root", "human_used", "human_free"}));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["data_root"], root_a().string());
  EXPECT_EQ(r["custom"], false);
  EXPECT_EQ(r["pending_root"], "");
  EXPECT_EQ(r["restart_needed"], false);
  EXPECT_EQ(r["bootstrap_path"], location_json().string());
  EXPECT_EQ(r["drive"], drive_a().string());
  EXPECT_EQ(r["free_bytes"], 100 * kGiB);
  EXPECT_EQ(r["total_bytes"], 200 * kGiB);
  // This is 25 × 1024³ bytes.
  EXPECT_EQ(r["need_min_bytes"], 26843545600ull);
  EXPECT_EQ(r["suggested_root"], root_b().string());
  EXPECT_EQ(r["human_free"], "100.0 GB");

  const Json& u = r["usage"];
  ASSERT_EQ(u.size(), 5u);
  // Both sides are compared as text after sorted_members, so this covers the members and their
  // values but not their order.
  EXPECT_EQ(util::sorted_members(u[0]).dump(), Json({{"bytes", 50},
                                                     {"exists", true},
                                                     {"files", 1},
                                                     {"name", "应用"},
                                                     {"path", root_a().string() + "（tool@1）"}})
                                                   .dump());
  EXPECT_EQ(u[1]["name"], "依赖");
  EXPECT_EQ(u[1]["path"], root_a().string() + "（Logs / deps）");
  EXPECT_EQ(u[1]["bytes"], 107);
  EXPECT_EQ(u[1]["files"], 2);
  // A group whose folder is missing still gets its entry, with exists false and zeros, so the five
  // groups keep their positions in the array.
  EXPECT_EQ(util::sorted_members(u[2]).dump(), Json({{"bytes", 0},
                                                     {"exists", false},
                                                     {"files", 0},
                                                     {"name", "模型"},
                                                     {"path", (root_a() / "models").string()}})
                                                   .dump());
  EXPECT_EQ(u[3]["name"], "下载缓存");
  EXPECT_EQ(u[3]["bytes"], 30);
  EXPECT_EQ(u[4]["name"], "日志");
  EXPECT_EQ(u[4]["path"], (root_a() / "logs").string());
  std::uint64_t sum = 0;
  for (const auto& e : u) sum += e["bytes"].get<std::uint64_t>();
  // The total is compared with the sum of the entries rather than a fixed number, since no
  // expectation here pins the size of the logs folder.
  EXPECT_EQ(r["used_bytes"], sum);
  // Members of the entries in their order.
  EXPECT_TRUE(core_storage_json(true).find(R"({"name":"模型","path":")") != std::string::npos);
}

TEST_F(DesktopApiTest, StorageReportWithoutAppFoldersOrDrive) {
  start_core();
  // Only the second drive is listed, so the drive of the running root is not found. The report
  // then gives an empty drive, 0 free bytes and an empty human_free instead of failing.
  set_drives({drive(drive_b(), "fixed", 80 * kGiB)});
  // Recording another root than the running one is what sets pending_root and restart_needed; data
  // moves to no other place in this test.
  ASSERT_TRUE(save_location_json(root_b().string()));
  const Json r = parse(storage_report());
  // With no application folder to name, the path is the bare root without the bracketed list.
  EXPECT_EQ(r["usage"][0]["path"], root_a().string());
  EXPECT_EQ(r["usage"][0]["exists"], false);
  EXPECT_EQ(r["usage"][0]["bytes"], 0);
  EXPECT_EQ(r["drive"], "");
  EXPECT_EQ(r["free_bytes"], 0);
  EXPECT_EQ(r["human_free"], "");
  EXPECT_EQ(r["custom"], true);
  EXPECT_EQ(r["pending_root"], root_b().string());
  EXPECT_EQ(r["restart_needed"], true);
}

// The clock is driven by hand, so the twenty-second limit can be checked to the millisecond
// without waiting.
TEST_F(DesktopApiTest, StorageCacheHoldsTwentySeconds) {
  auto t = std::make_shared<std::atomic<std::int64_t>>(0);
  const auto base = std::chrono::steady_clock::now();
  // The lambda holds its own share of the counter, so the counter lives as long as the core state
  // keeps the clock, even past the end of this test body.
  start_core()->with([&](state::CoreState& s) {
    s.storage_clock = [t, base] { return base + std::chrono::milliseconds(t->load()); };
  });
  const std::string first = core_storage_json(false);
  write_text(root_a() / "models" / "m.bin", std::string(999, 'm'));
  t->store(19'999);
  // The report is 19,999 ms old, one short of the limit, so the new model file does not show yet.
  EXPECT_EQ(core_storage_json(false), first);
  const std::string forced = core_storage_json(true);  // made at 19.999 s
  EXPECT_NE(forced, first);
  // The cached value is the one the text was written from.
  EXPECT_EQ(report_text(core_storage(false)), forced);
  // The forced report restarted the twenty seconds at 19,999 ms. At 39,998 it is 19,999 ms old and
  // still served; at 39,999 it is 20,000 ms old and must be made again. Had the age been counted
  // from the first report, it would have expired here already.
  t->store(39'998);
  EXPECT_EQ(core_storage_json(false), forced);
  t->store(39'999);
  // This extra byte makes a fresh report differ from the cached one, so the inequality below
  // proves a new scan.
  write_text(root_a() / "models" / "n.bin", "n");
  EXPECT_NE(core_storage_json(false), forced);
}

TEST_F(DesktopApiTest, CleanSpace) {
  start_core();
  // The two sizes add up to the expected freed value: 4000 + 96 = 4096. The downloaded file sits
  // one folder down, so the count has to descend into subfolders.
  write_text(root_a() / "downloads" / "x" / "a.zip", std::string(4000, 'a'));
  write_text(root_a() / ".zyvtmp" / "t", std::string(96, 'b'));
  write_text(root_a() / "models" / "keep.bin", "k");
  const auto r = nlohmann::ordered_json::parse(core_clean_space());
  std::vector<std::string> order;
  for (auto it = r.begin(); it != r.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order,
            (std::vector<std::string>{"ok", "freed", "blocked", "removed", "kept", "error"}));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["freed"], 4096);
  EXPECT_EQ(r["blocked"], 0);
  EXPECT_EQ(r["removed"], nlohmann::ordered_json::array({(root_a() / "downloads").string(),
                                                         (root_a() / ".zyvtmp").string()}));
  // The model file survives because models is among the kept names, whereas downloads and .zyvtmp
  // are removed as whole folders.
  EXPECT_EQ(r["kept"],
            nlohmann::ordered_json::array({"config", "state", "logs", "apps", "deps", "models"}));
  EXPECT_EQ(r["error"], "");
  EXPECT_FALSE(fs::exists(root_a() / "downloads"));
  EXPECT_FALSE(fs::exists(root_a() / ".zyvtmp"));
  EXPECT_EQ(read_text(root_a() / "models" / "keep.bin"), "k");
  // Nothing left to remove: the value handed over in-process writes as the text does.
  const std::string again = core_clean_space();
  EXPECT_EQ(report_text(core_clean_space_report()), again);
  EXPECT_EQ(nlohmann::ordered_json::parse(again)["freed"], 0);
}

// No core is started here: the candidates come from the folders on disk, and roots without content
// give an empty array rather than an error.
TEST_F(DesktopApiTest, ReuseRoots) {
  EXPECT_EQ(core_reuse_roots(), "[]");
  write_text(root_b() / "deps" / "x", std::string(10, 'x'));
  // The file is 3 bytes long and counts like any other, so this root has 10 + 3 = 13 bytes in 2
  // files. The revision is trimmed to "3"; the other root has no such file and reports an empty
  // one.
  write_text(root_b() / "state" / "layout.txt", " 3\n");
  write_text(root_a() / "deps" / "y", std::string(20, 'y'));
  EXPECT_EQ(core_reuse_roots(), R"([{"path":")" + root_a().string() +
                                    R"(","bytes":20,"files":1,"layout_rev":""},{"path":")" +
                                    root_b().string() +
                                    R"(","bytes":13,"files":2,"layout_rev":"3"}])");
  EXPECT_EQ(report_text(core_reuse_root_list()), core_reuse_roots());
}

TEST_F(DesktopApiTest, UiLastSeenHoldsOnlyTheDigits) {
  start_core();
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_TRUE(core_ui_seen());
  const std::string text = read_text(root_a() / "state" / "ui_last_seen");
  // Seconds since 1970 have ten digits from 2001 until 2286, so a size of ten leaves no room for a
  // line end or a sign.
  ASSERT_EQ(text.size(), 10u) << text;
  EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_GE(std::stoll(text), before);
  // A plain file stands where a folder is needed, so nothing can be created beneath it and the
  // write must answer false.
  write_text(tmp_.path() / "plainfile", "x");
  EXPECT_FALSE(write_ui_last_seen(tmp_.path() / "plainfile"));
}

}  // namespace
}  // namespace zyv::api::testing
