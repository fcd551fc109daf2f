// The real zyvnet in console mode on a temporary machine folder: the catalogue is a local
// file named by the "website" setting, packages come from the mirror double through the real
// engine, and the test plays the desktop program (ui_last_seen and a tick on the socket).
#include <gtest/gtest.h>
#include <signal.h>

#include "core/service/cycle_fixture.h"
#include "core/service/support.h"
#include "util/clock.h"
#include "util/files.h"
#include "zyv/platform/env.h"
#include "zyv/platform/process.h"

namespace zyv::service {
namespace {

using namespace std::chrono_literals;

// Falls back to the working directory when ZYV_TEST_BIN_DIR is not set.
fs::path zyvnet_bin() {
  auto dir = platform::env_var("ZYV_TEST_BIN_DIR");
  return fs::path(dir.value_or(".")) / "manager" / "service" / "zyvnet";
}

class ZyvnetCycle : public ::testing::Test {
 protected:
  fs::path machine() const { return tmp_ / "m"; }
  fs::path sock() const { return machine() / "run" / "zyvnet.sock"; }
  fs::path state() const { return machine() / "state"; }

  // Writes the catalogue, then a configuration whose only key points at it. Tests call this before
  // `start`, so the service finds both at its first read.
  void publish(const Json& catalogue) {
    write_text(tmp_ / "catalogue.json", catalogue.dump());
    fs::create_directories(machine() / "config");
    write_text(machine() / "config" / "zyv_config.json",
               Json{{"website", (tmp_ / "catalogue.json").string()}}.dump());
  }
  // In the console, or as the service manager starts it (a stop is then SIGTERM).
  platform::Child start(bool as_service = false) {
    platform::SpawnOptions o;
    o.program = zyvnet_bin().string();
    if (as_service) o.args = {"service"};
    // The folders handed to the child all lie under the temporary folder, so a run neither reads
    // nor changes the user's own data. The unset list removes values inherited from the shell or
    // from a systemd unit running the tests, which could redirect the child or change how it sees
    // its start.
    o.env_set = {{"ZYV_MACHINE_DIR", machine().string()},
                 {"ZYV_CRASH_DIR", (tmp_ / "c").string()},
                 {"HOME", (tmp_ / "home").string()},
                 {"TMPDIR", (tmp_ / "tmp").string()},
                 {"LOCALAPPDATA", (tmp_ / "lad").string()}};
    o.env_unset = {"NOTIFY_SOCKET", "INVOCATION_ID",  "ZYV_RUNTIME",      "ZYV_RUNTIME_DIR",
                   "ZYV_HOME",      "ZYV_GROUP_ROOT", "ZYV_UI_SLEEP_DAYS"};
    if (as_service) {
      o.env_set.emplace_back("INVOCATION_ID", "zyvnet-cycle-test");
      // The name must not stand in both lists, or the result would rest on the order in which they
      // are applied. `find` has to hit here, since erasing `end()` is undefined, so keep
      // INVOCATION_ID in the list above.
      o.env_unset.erase(std::find(o.env_unset.begin(), o.env_unset.end(), "INVOCATION_ID"));
    }
    o.stdout_spec = platform::OutputSpec::capture();
    o.stderr_spec = platform::OutputSpec::capture();
    // TMPDIR names this folder, so it is made before the child starts.
    fs::create_directories(tmp_ / "tmp");
    auto c = platform::spawn(o);
    EXPECT_TRUE(c) << (c ? "" : c.error().full());
    return c ? std::move(*c) : platform::Child();
  }
  // True only when a reply line came back. A connection alone is not enough, which lets callers
  // repeat this until the service really answers.
  bool tick() {
    testing::Client c(sock());
    if (!c.connected() || !c.send("{\"cmd\":\"tick\"}\n")) return false;
    return !c.read_line().empty();
  }
  void seen_now() {
    // The test may get here before the service has made its state folder.
    fs::create_directories(state());
    write_text(state() / "ui_last_seen", std::to_string(util::unix_now()));
  }
  // Anything but a JSON object becomes an empty one, so pollers can use `value` with a default
  // while there is no usable record yet.
  Json activity() {
    auto v = util::parse_json_strict(read_text(state() / "service_activity.json"));
    return v && v->is_object() ? *v : Json::object();
  }
  // The phases seen while polling until `done` holds.
  std::vector<std::string> watch(const std::function<bool(const Json&)>& done,
                                 std::chrono::seconds limit) {
    std::vector<std::string> seen;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      Json a = activity();
      std::string p = a.value("phase", "");
      if (!p.empty() && (seen.empty() || seen.back() != p)) seen.push_back(p);
      if (done(a)) break;
      std::this_thread::sleep_for(5ms);
    }
    return seen;
  }

  zyv::testing::TempDir tmp_;
};

TEST_F(ZyvnetCycle, TickStartsTheCycleThatPreparesEverythingThenNothingIsLeft) {
  Published pub;
  pub.set = zyv::testing::CatalogueSet::build(tmp_ / "work", "1.0.0");
  pub.set.serve(pub.mirror);
  publish(pub.catalogue(9, false, true));
  auto child = start();
  // The tick below is sent once, without a retry, so the socket has to exist first.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(sock()); }, 10s));
  seen_now();
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(tick());
  auto phases = watch([](const Json& a) { return a.value("phase", "") == "idle"; }, 120s);
  // The tick ended the 30-s start delay.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 25s);
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.back(), "idle") << activity().dump();
  EXPECT_EQ(activity()["detail"], "刚准备好：模型、demo");
  EXPECT_NE(std::find(phases.begin(), phases.end(), "installing"), phases.end());
  EXPECT_EQ(read_text(state() / "layout.txt"), "1");
  auto progress = util::parse_json_strict(read_text(state() / "install_progress.json"));
  ASSERT_TRUE(progress);
  EXPECT_EQ((*progress)["label"], "模型 · 安装完成");
  auto parallel = testing::events_named(machine() / "logs", "models_parallel");
  ASSERT_EQ(parallel.size(), 1u);
  EXPECT_EQ(parallel[0]["workers"], 4);
  // Four workers finish in no fixed order. The multiset sorts the indices but keeps repeats, so a
  // model reported twice or not at all breaks the comparison.
  std::multiset<int> idx;
  for (auto& e : testing::events_named(machine() / "logs", "model_done"))
    idx.insert(e["idx"].get<int>());
  EXPECT_EQ(idx, (std::multiset<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // Another tick: nothing to do, no package request.
  const auto served = pub.mirror.requests().size();
  // Wipes the first cycle's record, so the detail checked below must have been written by the
  // second one.
  write_text(state() / "service_activity.json", "{}");
  ASSERT_TRUE(tick());
  watch([](const Json& a) { return a.value("detail", "") == "已经准备好了，可以点开应用"; }, 60s);
  EXPECT_EQ(activity()["detail"], "已经准备好了，可以点开应用");
  EXPECT_EQ(pub.mirror.requests().size(), served);
  child.terminate();
  child.wait(10s);
}

TEST_F(ZyvnetCycle, KilledMidInstallFinishesFromWhatWasDownloaded) {
  Published pub;
  pub.set = zyv::testing::CatalogueSet::build(tmp_ / "work", "1.0.0", 3 * 1024 * 1024);
  pub.set.serve(pub.mirror);
  // Slows the mirror so that the download is still going when the kill comes.
  pub.mirror.set_throttle(512 * 1024);
  publish(pub.catalogue(0));
  const std::string app_path = "/apps/demo-1.0.0.zip";
  {
    auto child = start();
    seen_now();
    ASSERT_TRUE(testing::eventually([&] { return tick(); }, 10s));
    ASSERT_TRUE(testing::eventually(
        [&] {
          // Sums the bytes over all requests for the package, since it may be fetched in several
          // ranges. The kill waits for more than 1,048,576 bytes, so there is something on disk to
          // resume from.
          std::uint64_t sent = 0;
          for (auto& r : pub.mirror.requests_for(app_path)) sent += r.body_bytes;
          return sent > 1024 * 1024;
        },
        60s));
    ::kill(child.pid(), SIGKILL);
    // Reaps the killed process before a second one starts on the same machine folder.
    child.wait(10s);
  }
  pub.mirror.set_throttle(0);
  // The log keeps the first run's requests, so those from index `before` on belong to the rerun.
  const auto before = pub.mirror.requests_for(app_path).size();
  auto child = start();
  seen_now();
  // A killed service leaves its socket file behind: the first tick that is answered counts.
  ASSERT_TRUE(testing::eventually([&] { return tick(); }, 10s));
  watch([](const Json& a) { return a.value("phase", "") == "idle"; }, 120s);
  EXPECT_EQ(activity()["phase"], "idle") << activity().dump();
  auto after = pub.mirror.requests_for(app_path);
  ASSERT_GT(after.size(), before);
  // One request starting past byte zero proves the resume, for example "bytes=1048576-". A request
  // with no range, or one from byte 0, does not count.
  bool resumed = false;
  for (std::size_t i = before; i < after.size(); ++i)
    if (!after[i].range.empty() && !after[i].range.starts_with("bytes=0-")) resumed = true;
  std::string ranges;
  for (auto& r : after) ranges += r.range + "/" + std::to_string(r.body_bytes) + " ";
  EXPECT_TRUE(resumed) << "the rerun fetched the package from its start again: " << ranges;
  child.terminate();
  child.wait(10s);
}

// SIGTERM while a model downloads in 16 segments from a slow mirror: the service is out within
// 8 s, says it stopped ("idle"), the progress file still shows the bytes received, and the next
// start fetches only what the segments did not hold yet.
TEST_F(ZyvnetCycle, AStopDuringAModelDownloadEndsIdleAndTheNextStartResumes) {
  doubles::MirrorServer mirror;
  // 64 MiB is 67,108,864 bytes, which makes 4 MiB for each of 16 equal segments.
  const auto weights = std::make_shared<const std::string>(doubles::pattern_bytes(64u << 20, 3));
  const std::string sha = util::sha256_hex(*weights);
  mirror.add_file("/big.bin", weights);
  Json model = {{"name", "big"},
                {"version", "1.0"},
                {"files",
                 {{{"path", "big/w.bin"},
                   {"url", mirror.url("/big.bin")},
                   {"sha256", sha},
                   {"size", weights->size()}}}}};
  publish({{"version", "c-1"}, {"apps", Json::array()}, {"models", Json::array({model})}});
  const fs::path packs = machine() / "downloads" / ".cache" / "pack";
  // Adds up the segment files on disk, named by the hash with .seg0 to .seg15. A segment not yet
  // created sets `ec` and counts as zero.
  auto kept = [&] {
    std::uint64_t n = 0;
    for (int j = 0; j < 16; ++j) {
      std::error_code ec;
      auto len = fs::file_size(packs / (sha + ".seg" + std::to_string(j)), ec);
      if (!ec) n += len;
    }
    return n;
  };

  mirror.set_throttle(256 * 1024);
  {
    auto child = start(/*as_service=*/true);
    seen_now();
    ASSERT_TRUE(testing::eventually([&] { return tick(); }, 10s));
    // More than 2 MiB of 64 must be on disk, so the stop lands in the middle of the download.
    ASSERT_TRUE(testing::eventually([&] { return kept() > (2u << 20); }, 60s)) << kept();
    const auto stopped_at = std::chrono::steady_clock::now();
    ::kill(child.pid(), SIGTERM);
    // The wait allows more than the 8 s asserted below, so a slightly late exit fails on its time
    // and not on a lacking status.
    auto status = child.wait(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 8s);
    ASSERT_TRUE(status);
    // A process killed by an unhandled SIGTERM would not count as exited, so this shows that the
    // service shut itself down.
    EXPECT_TRUE(status->exited() && status->exit_code == 0);
  }
  EXPECT_EQ(activity()["phase"], "idle") << activity().dump();
  EXPECT_EQ(activity()["detail"], kStoppedDetail);
  auto progress = util::parse_json_strict(read_text(state() / "install_progress.json"));
  ASSERT_TRUE(progress) << read_text(state() / "install_progress.json");
  EXPECT_EQ((*progress)["stage"], "downloading");
  EXPECT_GT((*progress)["received"].get<std::uint64_t>(), 0u);
  // Measured after the first process ended and before the next starts, so the number cannot move
  // in between.
  const std::uint64_t held = kept();
  ASSERT_GT(held, 0u);

  mirror.set_throttle(0);
  // Drops the first run's requests, so the sum below holds the second run's alone.
  mirror.clear_log();
  auto child = start(/*as_service=*/true);
  seen_now();
  ASSERT_TRUE(testing::eventually([&] { return tick(); }, 10s));
  // Waits for the detail and not the phase, because the stopped run already left "idle" in the
  // record.
  watch([](const Json& a) { return a.value("detail", "") == "刚准备好：模型"; }, 120s);
  EXPECT_EQ(activity()["detail"], "刚准备好：模型") << activity().dump();
  EXPECT_EQ(util::file_sha256_hex(machine() / "models" / "big" / "w.bin").value_or(""), sha);
  std::uint64_t fetched = 0;
  std::string ranges;
  for (const auto& r : mirror.requests_for("/big.bin")) {
    ranges += r.range + " ";
    if (r.range != "bytes=0-1048575") fetched += r.body_bytes;  // the speed probe
  }
  // The match is exact: with 3 MiB held, the second run must fetch 61 MiB. A larger sum means that
  // kept bytes were fetched again.
  EXPECT_EQ(fetched, weights->size() - held) << ranges;
  ::kill(child.pid(), SIGTERM);
  child.wait(10s);
}

}  // namespace
}  // namespace zyv::service
