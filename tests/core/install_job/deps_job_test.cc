// The runtime-environment job end to end against the mirror double: a run that stops at a
// failed download and the rerun that finishes it, nothing pending, a dependency without a
// payload, and a settings file that cannot be written.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/install_job/fixture.h"
#include "install/deps_job.h"

namespace zyv::testing {
namespace {

using install::InstallOutcome;

// Runs the dependency job against real archives on the mirror double and judges it by what it
// leaves: the outcome and progress in the job record, the files under the data root, the event log
// and the reopened store. SetUp builds two archives but serves only the first, so a job over the
// full catalogue stops at its second download until a test adds that file. A test opens a core on
// a root, hands it to run() and reads the results through the helpers. Hook reasons pile up in
// `reasons_` across runs, so a test that reruns clears them in between.
class DepsJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate_job(env_, tmp_);
    // The `doc` folder beside the program gives the extract rule's `drop` something to leave out.
    ffmpeg_zip_ = make_zip(tmp_ / "z1", {{"ffmpeg-7.1/bin/ffmpeg", "ffmpeg!"},
                                         {"ffmpeg-7.1/bin/doc/readme.txt", "docs"}});
    runtime_zip_ = make_zip(tmp_ / "z2", {{"runtime/lib/core.so", "core"}});
    mirror_.add_file("/deps/ffmpeg.zip", ffmpeg_zip_);
  }

  // Digest and size come from `bytes` whether or not the mirror serves the path, so an entry for a
  // missing file is well formed and fails only at the download. `extra` is merged last and would
  // replace a key set here.
  Json dep(const std::string& name, const std::string& path, const std::string& bytes,
           Json extra = Json::object()) {
    Json e = {{"name", name},
              {"version", "1.0"},
              {"url", mirror_.url(path)},
              {"sha256", util::sha256_hex(bytes)},
              {"size", static_cast<std::int64_t>(bytes.size())}};
    e.update(extra);
    return e;
  }
  // The order matters: ffmpeg comes first, so it is already placed and recorded when the runtime
  // fails.
  Json catalogue() {
    return {
        {"deps",
         Json::array({dep("ffmpeg", "/deps/ffmpeg.zip", ffmpeg_zip_,
                          {{"extract",
                            {{"from", "ffmpeg-7.1/bin"}, {"to", "deps/ffmpeg"}, {"drop", "doc"}}}}),
                      dep("runtime", "/deps/runtime.zip", runtime_zip_,
                          {{"extract", {{"from", "runtime"}, {"to", "deps/runtime"}}}})})}};
  }

  // One job on this thread; the outcome, with the hook's calls in `reasons_`.
  InstallOutcome run(const InstallCore& core) {
    // The job is claimed before it runs. A refusal here would mean that an earlier job on this
    // core never gave its claim back.
    EXPECT_TRUE(install::try_begin_job(*core));
    install::run_deps_job(*core, [this](std::string_view why) { reasons_.emplace_back(why); });
    return core->with([](install::JobRecord& s) {
      // A failed run must release the claim just as a successful one does.
      EXPECT_FALSE(s.installing);
      return s.outcome.value_or(InstallOutcome{});
    });
  }
  // The events `ev` in the log of `core` (each test's data root is its own).
  static std::vector<Json> my_events(const InstallCore& core, const std::string& ev) {
    // Log order is kept, and cores opened on one root share its log folder. An index into the
    // result therefore counts over all runs on that root, whichever core is asked.
    std::vector<Json> out;
    for (auto& e : events(core->events()->logs_dir())) {
      if (e.value("ev", "") == ev) out.push_back(std::move(e));
    }
    return out;
  }
  static install::InstallProgress progress(const InstallCore& core) {
    return core->with(
        [](install::JobRecord& s) { return s.progress.value_or(install::InstallProgress{}); });
  }
  static store::Store store_of(const InstallCore& core) {
    return core->with([](install::JobRecord& s) { return s.store.clone(); });
  }

  // Declared before `env_` and `mirror_`, so it is destroyed after both: the folder the
  // environment points into outlives them.
  TempDir tmp_;
  ScopedEnv env_;
  doubles::MirrorServer mirror_;
  std::string ffmpeg_zip_, runtime_zip_;
  std::vector<std::string> reasons_;
};

// Three runs on one root, each with a new core, so the later ones know only what is on disk. The
// first places ffmpeg and stops, the second plans the runtime alone, the third plans nothing.
TEST_F(DepsJobTest, StopsAtAFailedDownloadAndTheRerunFinishes) {
  const fs::path root = tmp_ / "data";
  auto core = open_core(root, catalogue());
  InstallOutcome first = run(core);
  EXPECT_FALSE(first.ok);
  EXPECT_FALSE(first.message.empty());
  EXPECT_EQ(reasons_, std::vector<std::string>{"deps_end"});
  // The counts stay where the run stopped: ffmpeg done, the runtime not, so 1 of 2.
  EXPECT_EQ(progress(core).done_files, 1u);
  EXPECT_EQ(progress(core).total_files, 2u);
  // The `from` prefix is cut off and `to` put in its place: ffmpeg-7.1/bin/ffmpeg lands at
  // deps/ffmpeg/ffmpeg.
  EXPECT_EQ(read_text(root / "deps/ffmpeg/ffmpeg"), "ffmpeg!");
  EXPECT_FALSE(fs::exists(root / "deps/ffmpeg/doc"));
  // The first is recorded, on disk too.
  auto reopened = store::Store::open(root.string());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->dep_recorded("ffmpeg", "1.0", util::sha256_hex(ffmpeg_zip_)));
  EXPECT_FALSE(reopened->dep_recorded("runtime", "", ""));
  auto begun = my_events(core, "deps_begin");
  ASSERT_EQ(begun.size(), 1u);
  EXPECT_EQ(begun[0]["units"], 2);
  // The archive sizes depend on the zip writer, so only the type is fixed here.
  EXPECT_TRUE(begun[0]["bytes"].is_number());
  EXPECT_EQ(begun[0]["root"], root.string());
  EXPECT_EQ(begun[0]["deps"].size(), 2u);
  EXPECT_EQ(begun[0]["cat"], "install");
  ASSERT_EQ(my_events(core, "dep_done").size(), 1u);
  EXPECT_EQ(my_events(core, "install_fail").size(), 1u);

  // The rerun, in a fresh core on the same root, fetches only the second.
  mirror_.add_file("/deps/runtime.zip", runtime_zip_);
  // The mirror's log is not cleared, so an unchanged count after the rerun shows that ffmpeg was
  // not asked for again.
  const std::size_t ffmpeg_requests = mirror_.requests_for("/deps/ffmpeg.zip").size();
  reasons_.clear();
  auto core2 = open_core(root, catalogue());
  InstallOutcome second = run(core2);
  ASSERT_TRUE(second.ok) << second.message;
  EXPECT_EQ(second.status, "done");
  EXPECT_EQ(mirror_.requests_for("/deps/ffmpeg.zip").size(), ffmpeg_requests);
  EXPECT_EQ(read_text(root / "deps/runtime/lib/core.so"), "core");
  EXPECT_EQ(reasons_, std::vector<std::string>{"deps_end"});
  auto p = progress(core2);
  EXPECT_EQ(p.stage, "done");
  EXPECT_EQ(p.label, "运行环境 · 安装完成");
  // The total is what this run had pending, not the length of the catalogue: 1 of 1, although two
  // dependencies are listed.
  EXPECT_EQ(p.total_files, 1u);
  EXPECT_EQ(p.done_files, 1u);
  // The progress is also kept in a file of the store, which has to agree with the job record.
  auto file = download::read_install_progress(store_of(core2));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->stage, "done");
  EXPECT_EQ(file->label, "运行环境 · 安装完成");
  // Read through the first core although the second wrote the newer event: entry 0 is ffmpeg from
  // the first run, entry 1 the runtime.
  auto done = my_events(core, "dep_done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1]["name"], "runtime");
  EXPECT_EQ(done[1]["version"], "1.0");
  // The index starts at 1 and counts within the run, so the catalogue's second dependency is 1 of
  // 1 here.
  EXPECT_EQ(done[1]["idx"], 1);
  EXPECT_EQ(done[1]["total"], 1);

  // Everything in place now.
  reasons_.clear();
  InstallOutcome third = run(open_core(root, catalogue()));
  ASSERT_TRUE(third.ok);
  // One such event per run, so entry 2 belongs to the third. A run with nothing to do still logs
  // its beginning, with zero units and bytes.
  begun = my_events(core, "deps_begin");
  ASSERT_EQ(begun.size(), 3u);
  EXPECT_EQ(begun[2]["units"], 0);
  EXPECT_EQ(begun[2]["bytes"], 0);
}

// An empty list is a success with a label of its own, different from the one after a run that
// installed something. The begin event and the hook call are still due.
TEST_F(DepsJobTest, NothingPending) {
  auto core = open_core(tmp_ / "data", Json{{"deps", Json::array()}});
  InstallOutcome o = run(core);
  ASSERT_TRUE(o.ok) << o.message;
  auto p = progress(core);
  EXPECT_EQ(p.stage, "done");
  EXPECT_EQ(p.label, "运行环境 · 已装齐");
  EXPECT_EQ(p.total_files, 0u);
  EXPECT_EQ(p.done_files, 0u);
  EXPECT_EQ(download::read_install_progress(store_of(core))->label, "运行环境 · 已装齐");
  EXPECT_EQ(my_events(core, "deps_begin").size(), 1u);
  EXPECT_EQ(reasons_, std::vector<std::string>{"deps_end"});
}

// The faulty entry is appended after two good ones. It must stop the run before the begin event
// and before any request for ffmpeg, which shows that the whole list is checked first.
TEST_F(DepsJobTest, ADependencyWithoutPayloadStopsBeforeThePlan) {
  Json cat = catalogue();
  cat["deps"].push_back({{"name", "ort_cuda"}, {"version", "1"}});
  auto core = open_core(tmp_ / "data", cat);
  InstallOutcome o = run(core);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.message, "依赖 ort_cuda 没有 url/files");
  EXPECT_TRUE(my_events(core, "deps_begin").empty());
  EXPECT_TRUE(mirror_.requests_for("/deps/ffmpeg.zip").empty());
}

TEST_F(DepsJobTest, SettingsFileThatCannotBeWritten) {
  const fs::path root = tmp_ / "data";
  // Only ffmpeg, which the mirror serves, so the download succeeds and the failure can come only
  // from saving the record.
  Json cat = {{"deps", Json::array({catalogue()["deps"][0]})}};
  auto core = open_core(root, cat);
  const fs::path config = store_of(core).config_path;
  // A folder in its place: no rename can replace it, whoever runs the test.
  fs::remove(config);
  // The inner folder keeps `config` from being empty, so a plain remove cannot clear it out of the
  // way either.
  fs::create_directories(config / "blocker");
  InstallOutcome o = run(core);
  EXPECT_FALSE(o.ok);
  // The files are placed before the record is saved, so the message says that ffmpeg is in place
  // and names the settings file that was not written.
  EXPECT_EQ(o.message, fmt::format("ffmpeg 已落位，但已装记录没写进配置（{}）", config.string()));
  EXPECT_EQ(read_text(root / "deps/ffmpeg/ffmpeg"), "ffmpeg!");
  // Recorded in memory only.
  EXPECT_TRUE(store_of(core).dep_recorded("ffmpeg", "1.0", ""));
}

// A dependency whose destination is a folder of the layout is refused before anything of
// it is placed: the installed models and applications stay, and so do their records.
TEST_F(DepsJobTest, ADestinationOverModelsOrAnApplicationIsRefused) {
  const fs::path root = tmp_ / "data";  // not named "zyv": the group root is the data root
  for (const char* to : {"models", "demo-notes@1.0.0"}) {
    auto core = open_core(root, catalogue());
    const store::Store st = store_of(core);
    // The case rests on this: were the group root another folder, the application folder written
    // below would not lie in it.
    ASSERT_EQ(st.group_root, st.root);
    write_text(root / "models" / "demo-voice" / "voice.txt", "the voice");
    write_text(root / "demo-notes@1.0.0" / "demo-notes.exe", "the app");
    // Model records sit beside those of dependencies under a "model:" name. Saving this one lets
    // the reopened store show whether the refusal kept it.
    core->with([](install::JobRecord& s) {
      s.store.record_dep_installed("model:demo-voice", "1.0", "");
      EXPECT_TRUE(s.store.save_config());
    });
    // With `from` at the top folder, the archive's `bin` would land directly in the destination.
    // That is why the checks below look for `bin` there.
    Json cat = {{"deps", Json::array({dep("ffmpeg", "/deps/ffmpeg.zip", ffmpeg_zip_,
                                          {{"extract", {{"from", "ffmpeg-7.1"}, {"to", to}}}})})}};
    // Swapped inside the open core, so the run plans from the refused destination and not from the
    // catalogue it was opened with.
    core->with([&](install::JobRecord& s) { s.catalogue = catalogue::Catalogue(cat); });
    InstallOutcome o = run(core);
    EXPECT_FALSE(o.ok) << to;
    EXPECT_EQ(o.message, std::string("extract.to 不合法: ") + to);
    EXPECT_EQ(read_text(root / "models" / "demo-voice" / "voice.txt"), "the voice") << to;
    EXPECT_EQ(read_text(root / "demo-notes@1.0.0" / "demo-notes.exe"), "the app") << to;
    EXPECT_FALSE(fs::exists(root / "models" / "bin")) << to;
    EXPECT_FALSE(fs::exists(root / "demo-notes@1.0.0" / "bin")) << to;
    auto reopened = store::Store::open(root.string());
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->dep_recorded("model:demo-voice", "1.0", "")) << to;
    EXPECT_FALSE(reopened->dep_recorded("ffmpeg", "", "")) << to;
    // The unpacked package is not left behind either.
    for (const auto& e : fs::directory_iterator(st.downloads_dir))
      EXPECT_FALSE(e.path().filename().string().starts_with(".install_")) << e.path();
  }
}

TEST_F(DepsJobTest, StarterRefusesWithoutCatalogueOrWhileAJobRuns) {
  auto no_catalogue = open_core(tmp_ / "a", std::nullopt);
  EXPECT_FALSE(install::start_deps_job(*no_catalogue));
  // Without a catalogue the run itself answers "清单为空" and leaves the progress alone.
  EXPECT_EQ(install::install_deps(*no_catalogue).message, "清单为空");
  EXPECT_FALSE(no_catalogue->with([](install::JobRecord& s) { return s.progress.has_value(); }));

  auto core = open_core(tmp_ / "b", Json{{"deps", Json::array()}});
  // Atomic because the hook may count on the job's thread while this one polls. It is captured by
  // reference, so the test waits for the job's end.
  std::atomic<int> ended{0};
  ASSERT_TRUE(install::start_deps_job(*core, [&](std::string_view why) {
    if (why == "deps_end") ++ended;
  }));
  // Waits at most 500 times 10 ms, about 5 seconds, and stops at the first call.
  for (int i = 0; i < 500 && ended == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ended, 1);
  // Read right after the hook, without a further wait: the claim must be released before the hook
  // is called.
  EXPECT_FALSE(core->with([](install::JobRecord& s) { return s.installing; }));
  // Set by hand, with no job behind it that could clear it, so the refusal does not depend on
  // timing.
  core->with([](install::JobRecord& s) { s.installing = true; });
  EXPECT_FALSE(install::start_deps_job(*core));
}

}  // namespace
}  // namespace zyv::testing
