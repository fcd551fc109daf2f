// Install progress: setters, the byte progress and its estimates, install_progress.json with
// its throttle and staleness, the batch step.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "download/batch.h"
#include "download/context.h"
#include "download/progress.h"
#include "fake_host.h"
#include "support/deep_json.h"
#include "util/clock.h"
#include "util/json_io.h"

using namespace zyv;
using namespace zyv::download;
namespace fs = std::filesystem;

namespace {

// Checks the install progress record on two paths: through the host, where setters and byte
// updates edit a record in memory, and through the state folder, where records are written as JSON
// and read back. The fixture joins a temporary folder, a clock that stands still until moved and a
// host using both, so throttle and speed results follow from explicit clock steps. Batch steps
// take their time as an argument, while staleness is judged against wall clock seconds.
class Progress : public ::testing::Test {
 protected:
  // Sets the path without creating the folder; a test that needs service.json there makes the
  // folder itself.
  void SetUp() override {
    // The pulse reads service.json from the machine folder: a private one.
    env.set("ZYV_MACHINE_DIR", (dir.path() / "machine").string());
  }
  // Closes a batch the test left open in the host's context; the batch test begins several and
  // ends none itself.
  void TearDown() override { batch_end(host.downloads()); }
  fs::path file() const { return host.store.state_dir / "install_progress.json"; }
  // Reads the raw JSON, bypassing the staleness and type rules of read_install_progress, so a
  // check sees exactly what was written.
  Json on_disk() const { return util::read_json_value(file()); }

  zyv::testing::TempDir dir;
  zyv::testing::ScopedEnv env;
  // The throttle and the speed meter run on this clock: the test moves it.
  test::ManualClock clock;
  // Must stay declared after the folder and the clock: it is built from both, and the clock
  // function it holds points at the clock member. Reverse destruction then removes the host first.
  test::FakeHost host{dir.path(), clock.fn()};
};

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TEST_F(Progress, SettersAndTheirRecords) {
  progress_begin(host, "应用 A");
  EXPECT_TRUE(host.outcome_cleared);
  EXPECT_EQ(host.current().stage, "downloading");
  EXPECT_EQ(host.current().label, "应用 A");
  progress_label_manual(host, "应用 A");
  EXPECT_EQ(host.current().label, "应用 A · 含手动模型");
  progress_file_start(host, "应用 A", "x.bin", 5, 2);
  EXPECT_EQ(host.current().label, "应用 A · x.bin");
  EXPECT_EQ(host.current().total_files, 5u);
  EXPECT_EQ(host.current().done_files, 2u);
  // Sets byte counts directly in the host's record, so that finishing the file has something to
  // reset. Finishing index 2 makes the done count 3.
  host.progress->received = 9;
  host.progress->total = 10;
  progress_file_done(host, 2);
  EXPECT_EQ(host.current().done_files, 3u);
  EXPECT_EQ(host.current().received, 0u);
  EXPECT_FALSE(host.current().total.has_value());
  progress_stage_verifying(host, "应用 A");
  EXPECT_EQ(host.current().stage, "verifying");
  EXPECT_EQ(host.current().label, "应用 A · 校验确认");
  progress_stage_extracting(host);
  EXPECT_EQ(host.current().stage, "extracting");
  progress_stage_installing(host);
  EXPECT_EQ(host.current().stage, "installing");
}

TEST_F(Progress, FileLayoutAndThrottle) {
  records::InstallProgress p;
  p.label = "L";
  p.stage = "downloading";
  p.received = 5;
  write_install_progress(host.downloads(), host.store, p);
  Json first = on_disk();
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["stage"], "downloading");
  // Unset optional values are written as null rather than left out, so a reader finds the key
  // either way.
  EXPECT_TRUE(first["total"].is_null());
  EXPECT_TRUE(first["eta_seconds"].is_null());
  std::string text = zyv::testing::read_text(file());
  // The text checks pin the compact form and the alphabetical key order, which comparing parsed
  // values would not notice.
  EXPECT_TRUE(text.starts_with("{\"at\":")) << text;
  EXPECT_NE(text.find("\"done_files\":0,\"eta_seconds\":null,\"failed_files\":0,\"label\":\"L\""),
            std::string::npos);

  clock.advance(std::chrono::milliseconds(100));
  p.stage = "verifying";
  write_install_progress(host.downloads(), host.store, p);
  EXPECT_EQ(on_disk()["stage"], "downloading");  // within 400 ms: skipped
  p.stage = "done";
  write_install_progress(host.downloads(), host.store, p);
  EXPECT_EQ(on_disk()["stage"], "done");  // final states pass at once
  // 420 ms after the "done" write and 520 ms after the first one, so the 400 ms throttle has run
  // out whichever of the two it counts from.
  clock.advance(std::chrono::milliseconds(420));
  p.stage = "installing";
  write_install_progress(host.downloads(), host.store, p);
  EXPECT_EQ(on_disk()["stage"], "installing");
  EXPECT_FALSE(
      fs::exists(host.store.state_dir / ("install_progress.tmp" + std::to_string(getpid()))));
}

// The throttle is the context's: a fresh owner (another core state, the next test) is not
// held back by the writes of an earlier one.
TEST_F(Progress, ThrottleBelongsToItsContext) {
  records::InstallProgress p;
  p.stage = "downloading";
  p.label = "first";
  write_install_progress(host.downloads(), host.store, p);
  p.label = "same owner";
  write_install_progress(host.downloads(), host.store, p);
  EXPECT_EQ(on_disk()["label"], "first");
  // Shares the same unmoved clock, so the separate context is the one thing that lets this write
  // through.
  DownloadContext other(clock.fn());
  p.label = "other owner";
  write_install_progress(other, host.store, p);
  EXPECT_EQ(on_disk()["label"], "other owner");
}

TEST_F(Progress, ConcurrentWritersNeverLoseTheFinalState) {
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it, the rest by reference.
    // Threads spin until the flag is set, so their 1600 writes overlap with the final one.
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      records::InstallProgress p;
      p.label = "w" + std::to_string(t);
      p.stage = "downloading";
      for (int i = 0; i < 200; ++i) write_install_progress(host.downloads(), host.store, p);
    });
  }
  go = true;
  records::InstallProgress done;
  done.stage = "failed";
  done.label = "end";
  // Either order must end in "failed": a final state passes the throttle over an earlier
  // "downloading", and once written it holds later ones back, as the manual clock stands still.
  write_install_progress(host.downloads(), host.store, done);
  for (auto& th : threads) th.join();
  Json v = on_disk();
  ASSERT_TRUE(v.is_object());
  // Only a write past the throttle could replace it, and none waits that long here.
  EXPECT_EQ(v["stage"], "failed");
}

TEST_F(Progress, ReadBackAndStaleness) {
  records::InstallProgress p;
  p.label = "标签";
  p.stage = "extracting";
  p.received = 123;
  p.total = 456;
  p.total_files = 3;
  p.done_files = 2;
  p.failed_files = 0;
  p.speed_bps = 1536.25;
  p.eta_seconds = 7;
  p.retries = 4;
  const auto now = now_s();
  // The same second is passed as write time and as present, so the age is zero and the comparison
  // tests the conversion alone.
  auto back = progress_from_json(progress_json(p, now), now, std::chrono::seconds(300));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);

  // The limit is inclusive: an age of 300 s is still accepted, 301 s is not.
  EXPECT_TRUE(
      progress_from_json(progress_json(p, now - 300), now, std::chrono::seconds(300)).has_value());
  EXPECT_FALSE(
      progress_from_json(progress_json(p, now - 301), now, std::chrono::seconds(300)).has_value());
  // A time that is zero, a string, negative or fractional makes the whole record unreadable,
  // unlike the other fields below.
  for (const char* at : {"0", "\"5\"", "-4", "1.5"}) {
    Json v = progress_json(p, now);
    v["at"] = Json::parse(at);
    EXPECT_FALSE(progress_from_json(v, now, std::chrono::seconds(300)).has_value()) << at;
  }
  // Wrongly typed or negative fields fall back to their defaults without rejecting the record. The
  // time 1 is read with 1 as the present, so staleness plays no part.
  Json odd = Json::parse(R"({"at":1,"label":5,"received":-3,"total":"x","speed_bps":"fast"})");
  auto o = progress_from_json(odd, 1, std::chrono::seconds(300));
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->label, "");
  EXPECT_EQ(o->received, 0u);
  EXPECT_FALSE(o->total.has_value());

  write_install_progress(host.downloads(), host.store, p);
  auto disk = read_install_progress(host.store);
  ASSERT_TRUE(disk.has_value());
  EXPECT_EQ(disk->label, "标签");
  EXPECT_TRUE(disk->files.empty());
  std::ofstream(file()) << "\xEF\xBB\xBF{}";
  EXPECT_FALSE(read_install_progress(host.store).has_value());
  // Nesting past 64 levels reads as no progress file; 64 levels read.
  Json written = progress_json(p, static_cast<std::int64_t>(zyv::util::unix_now()));
  for (int levels : {64, 65}) {
    std::string text = written.dump();
    text.pop_back();
    // Dropping the closing brace lets one more member be appended. The outer object counts as a
    // level, so 63 arrays inside it make 64. The temporary stream closes at the end of the
    // statement, before the file is read.
    std::ofstream(file()) << text + ",\"x\":" + zyv::testing::nested_arrays(levels - 1) + "}";
    EXPECT_EQ(read_install_progress(host.store).has_value(), levels <= 64) << levels;
  }
}

TEST_F(Progress, SpeedEtaAndBaseline) {
  progress_update(host, "f", 0, true, 100000, 1, 1);
  EXPECT_FALSE(host.current().eta_seconds.has_value());  // nothing received: no estimate
  clock.advance(std::chrono::milliseconds(300));
  // 20000 bytes in 300 ms is about 66,700 B/s, far above the 1024 B/s needed for an estimate. The
  // last two arguments are the file count and the attempt.
  progress_update(host, "f", 20000, true, 100000, 2, 1);
  auto p = host.current();
  EXPECT_GT(p.speed_bps, 1024.0);
  ASSERT_TRUE(p.eta_seconds.has_value());
  EXPECT_GE(*p.eta_seconds, 1u);
  EXPECT_EQ(p.total_files, 2u);
  ASSERT_EQ(p.files.size(), 1u);
  EXPECT_EQ(p.files[0].name, "f");
  EXPECT_EQ(p.files[0].attempt, 1u);
  const auto eta = *p.eta_seconds;

  // A slow stretch (below 1024 B/s) leaves the earlier time left in place.
  clock.advance(std::chrono::milliseconds(300));
  progress_update(host, "f", 20010, true, 100000, 1, 1);
  clock.advance(std::chrono::milliseconds(300));
  progress_update(host, "f", 20020, true, 100000, 1, 1);
  // The last steps ran at about 33 B/s, but the reported speed may still carry the faster stretch,
  // so the estimate is compared only once that speed is at or below the limit.
  if (host.current().speed_bps <= 1024.0) {
    EXPECT_EQ(host.current().eta_seconds, eta);
  }
  EXPECT_EQ(host.current().total_files, 2u);  // never lowered

  // A smaller byte count starts a new baseline.
  progress_update(host, "g", 10, false, 0, 1, 2);
  EXPECT_EQ(host.current().received, 10u);
  EXPECT_FALSE(host.current().total.has_value());
}

TEST_F(Progress, PulseFields) {
  fs::create_directories(dir.path() / "machine");
  std::ofstream(dir.path() / "machine" / "service.json") << R"({"version":"9.8.7"})";
  records::InstallProgress p;
  p.stage = "downloading";
  p.done_files = 1;
  p.total_files = 4;
  p.speed_bps = 2048;
  Json f = pulse_fields(p, dir.path());
  EXPECT_TRUE(f["total_bytes"].is_null());
  EXPECT_EQ(f["files"], "1/4");
  // The rate is divided by 1024: 2048 B/s gives 2.0.
  EXPECT_DOUBLE_EQ(f["kbps"].get<double>(), 2.0);
  EXPECT_GT(f["free_gb"].get<double>(), 0.0);
  EXPECT_EQ(f["service_version"], "9.8.7");
  EXPECT_EQ(pulse_fields(records::InstallProgress{}, dir.path())["files"], "0/0");
}

TEST_F(Progress, PulseLoopEndsWhenNoJobRuns) {
  host.downloads().progress.pulse_interval = std::chrono::milliseconds(10);
  host.installing = false;
  // The loop's pause is real time, so this measures with the real clock; the 10 ms interval keeps
  // a pause well inside the limit.
  auto t0 = std::chrono::steady_clock::now();
  install_pulse_loop(dir.path(), host);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST_F(Progress, BatchStep) {
  EXPECT_FALSE(batch_step(host, 1000, 5).has_value());  // no batch: nothing changes

  // Captured by reference in the callback, so assigning to it later changes what the next
  // measurement returns.
  std::uint64_t pending = 800;
  host.catalogue = catalogue::Catalogue();
  batch_begin(host.downloads(), 1000,
              [&](const store::Store&, const catalogue::Catalogue&) { return pending; });
  auto a = batch_step(host, 10000, 50);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->total, 1000u);
  EXPECT_EQ(a->received, 250u);  // (1000 - 800) + 50
  // A new file starts (received falls back): the shown count does not.
  auto b = batch_step(host, 10500, 0);
  EXPECT_EQ(b->received, 250u);
  // The pending count is measured again only after 3 s.
  pending = 100;
  // Only 1000 ms after the measurement, 800 is still used: 200 + 10 = 210, which is below the 250
  // already shown.
  EXPECT_EQ(batch_step(host, 11000, 10)->received, 250u);
  // 3100 ms after the first measurement the new count is taken: 1000 - 100 + 0 = 900.
  auto c = batch_step(host, 13100, 0);
  EXPECT_EQ(c->received, 900u);
  EXPECT_GT(c->speed, 0.0);
  // Never past the total; no time left at the total.
  pending = 0;
  // Measured again after another 3100 ms: 1000 - 0 + 5000 = 6000, cut to the total of 1000.
  auto d = batch_step(host, 16200, 5000);
  EXPECT_EQ(d->received, 1000u);
  EXPECT_FALSE(d->eta.has_value());

  // progress_update reports the batch.
  batch_begin(host.downloads(), 1000,
              [&](const store::Store&, const catalogue::Catalogue&) { return std::uint64_t{600}; });
  progress_update(host, "x", 100, true, 300, 1, 1);
  // 1000 - 600 + 100 = 500 for the batch, while the file's own entry keeps its 100 bytes.
  EXPECT_EQ(host.current().received, 500u);
  EXPECT_EQ(host.current().total, 1000u);
  ASSERT_EQ(host.current().files.size(), 1u);
  EXPECT_EQ(host.current().files[0].received, 100u);

  // Without a catalogue the old count stays (0 when never measured).
  host.catalogue.reset();
  batch_begin(host.downloads(), 1000,
              [&](const store::Store&, const catalogue::Catalogue&) { return std::uint64_t{999}; });
  // With nothing measured, pending counts as 0 and 1007 is cut to 1000. Had the callback been
  // used, the result would be 1000 - 999 + 7 = 8.
  EXPECT_EQ(batch_step(host, 20000, 7)->received, 1000u);
}

// Fractions are cut off, but a small positive time still shows as 1 second. NaN gives 0, and huge
// values stop at the largest signed 32-bit number.
TEST(ClampEta, Table) {
  EXPECT_EQ(clamp_eta(0.2), 1u);
  EXPECT_EQ(clamp_eta(1.9), 1u);
  EXPECT_EQ(clamp_eta(2.0), 2u);
  EXPECT_EQ(clamp_eta(std::nan("")), 0u);
  EXPECT_EQ(clamp_eta(1e20), 2147483647u);
}
