/*
 * Drives the install of one catalogue entry from end to end, with a local mirror server as the
 * download source and a temporary folder as the data root. Fixture tests pack an archive, publish
 * it on the mirror, hand the resulting JSON entry to install_dist_entry and inspect the staging
 * folder or the error that comes back. FakeHost stands between them: it supplies the store and
 * download settings and records the progress stages. Placing is a separate second step, taken only
 * after staging succeeded. The plain tests at the end need neither mirror nor host: they set file
 * times by hand and check which staging leftovers and cached packs are pruned.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "archive_maker.h"
#include "catalogue/dist.h"
#include "catalogue/reading.h"
#include "doubles/mirror/mirror.h"
#include "download/context.h"
#include "download/engine.h"
#include "install/entry_install.h"
#include "install/file_set.h"
#include "install/place.h"
#include "test_util.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;
using namespace zyv::install;
using namespace zyv::test;
using namespace zyv::testing;
using ::testing::StartsWith;
using zyv::Json;

zyv::store::Store store_at(const fs::path& root) {
  zyv::store::Store s;
  s.root = root;
  s.group_root = root / "group";
  s.state_dir = root / "state";
  s.logs_dir = root / "logs";
  s.status_dir = root / "status";
  s.downloads_dir = root / "downloads";
  s.deps_dir = root / "deps";
  s.config_path = root / "config" / "zyv_config.json";
  // Only these four folders are made; the group root, deps and config folders are left for the
  // code under test to create when it needs them.
  for (const auto& d : {s.state_dir, s.logs_dir, s.status_dir, s.downloads_dir})
    fs::create_directories(d);
  return s;
}

// The slice of the core state the entry install reports progress through.
class FakeHost : public zyv::download::ProgressHost {
 public:
  explicit FakeHost(zyv::store::Store s) : store_(std::move(s)) {}
  // The progress comes into being on the first edit. The stage is noted after each edit, so an
  // edit that changes something else repeats the previous stage in the list.
  std::pair<InstallProgress, zyv::store::Store> edit_progress(
      const std::function<void(InstallProgress&)>& edit, bool) override {
    std::lock_guard lk(mu_);
    if (!progress_) progress_ = InstallProgress{};
    edit(*progress_);
    stages_.push_back(progress_->stage);
    return {*progress_, store_};
  }
  std::pair<bool, std::optional<InstallProgress>> job_snapshot() override {
    std::lock_guard lk(mu_);
    return {true, progress_};
  }
  std::pair<zyv::store::Store, std::optional<zyv::catalogue::Catalogue>> store_and_catalogue()
      override {
    std::lock_guard lk(mu_);
    return {store_, catalogue_};
  }
  // Handed out by reference, so the limits SetUp writes into the config are the ones an install
  // through this host sees.
  zyv::download::DownloadContext& downloads() override { return downloads_; }
  const zyv::log::EventLogPtr& events() const override { return events_; }
  void set_catalogue(const Json& c) { catalogue_ = zyv::catalogue::Catalogue(c); }
  // Returns a copy taken under the lock, so a test can search it while edits may still be coming
  // in.
  std::vector<std::string> stages() {
    std::lock_guard lk(mu_);
    return stages_;
  }

 private:
  std::mutex mu_;
  zyv::store::Store store_;
  std::optional<zyv::catalogue::Catalogue> catalogue_;
  std::optional<InstallProgress> progress_;
  std::vector<std::string> stages_;
  zyv::download::DownloadContext downloads_;
  zyv::log::EventLogPtr events_;
};

class EntryInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZYV_MACHINE_DIR", (t_.path() / "machine").c_str(), 1);
    store_ = store_at(t_.path() / "root");
    // The host keeps its own copy of the store; a later change to store_ would not reach it.
    host_ = std::make_unique<FakeHost>(store_);
    auto& cfg = host_->downloads().config;
    // Two attempts and pauses of about a millisecond let the tests with failing downloads end
    // quickly.
    cfg.attempt_limit = 2;
    cfg.short_pause = std::chrono::milliseconds(1);
    cfg.short_pause_jitter_ms = 1;
    files_.other_roots = std::vector<fs::path>{};
  }

  // Serves an archive made of `items` and answers its entry.
  Json serve(const std::string& url_path, ArchiveFormat fmt, const std::vector<ArchiveItem>& items,
             bool with_sha = true) {
    // The counter gives each archive of a test its own source file, src0, src1 and so on, so a
    // second call does not overwrite the first.
    fs::path a = t_.path() / ("src" + std::to_string(n_++));
    // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which does not compile in a
    // function that returns Json.
    EXPECT_TRUE(make_archive(a, fmt, items));
    std::string bytes = read_text(a);
    mirror().add_file(url_path, bytes);
    // Size and digest are taken from the very bytes the mirror serves, so an entry is consistent
    // until a test alters it. Without with_sha the digest is left out, which also changes the name
    // of its pack in the cache.
    Json e = {{"url", mirror().url(url_path)}, {"size", bytes.size()}};
    if (with_sha) e["sha256"] = zyv::util::sha256_hex(bytes);
    return e;
  }

  // Sets just these three fields; the label a user would see is passed to install_dist_entry
  // separately.
  InstallUnit unit(const std::string& kind, const std::string& id, Json entry) {
    InstallUnit u;
    u.kind = kind;
    u.id = id;
    u.entry = std::move(entry);
    return u;
  }

  // Declared first and so destroyed last: the host and the mirror are gone before the temporary
  // folder is removed.
  TempDir t_;
  zyv::store::Store store_;
  std::unique_ptr<FakeHost> host_;
  zyv::install::FileSetConfig files_;
  // Made on first use: a server stopped right after it was made can miss the stop.
  zyv::doubles::MirrorServer& mirror() {
    if (!mirror_) mirror_ = std::make_unique<zyv::doubles::MirrorServer>();
    return *mirror_;
  }
  std::unique_ptr<zyv::doubles::MirrorServer> mirror_;
  int n_ = 0;
};

TEST_F(EntryInstall, StagingAndPackPaths) {
  // The name is built from the folder word, the index, the time in seconds and the process id.
  // Apps stage below the group root, dependencies and models in the downloads folder.
  EXPECT_EQ(staging_folder(store_, "app", "apps", 3, 1700000000, 42),
            store_.group_root / ".zyvtmp" / ".install_apps_3_1700000000_p42");
  EXPECT_EQ(staging_folder(store_, "dep", "deps", 0, 5, 7),
            store_.downloads_dir / ".install_deps_0_5_p7");
  EXPECT_EQ(staging_folder(store_, "model", "models", 1, 5, 1234567),
            store_.downloads_dir / ".install_models_1_5_p1234567");
  // With no id given, the current process's own is used.
  EXPECT_EQ(staging_folder(store_, "dep", "deps", 0, 5),
            store_.downloads_dir / (".install_deps_0_5_p" + std::to_string(::getpid())));
  // The process id is read back from the names a run leaves; other names carry none.
  struct Name {
    const char* name;
    std::optional<int> pid;
  } names[] = {
      {".install_deps_0_5_p7", 7},
      {".install_a_p5_0_1700000000_p42", 42},
      {".install_deps_0_1700000000", std::nullopt},  // made before names carried the id
      {".install_x_0_5_p", std::nullopt},
      {".install_x_0_5_p-3", std::nullopt},
      {".install_x_0_5_p0", std::nullopt},
      {".install_x_0_5_p12345678901", std::nullopt},
      {"zyv_config.tmp4242", 4242},
      {"install_progress.tmp9", 9},
      {"zyv_config.json", std::nullopt},
      {"zyv_config.tmp", std::nullopt},
      {"notes.tmp12x", std::nullopt},
      {".tmp12", std::nullopt},
  };
  // The id must be a positive number that ends the name and fits an int: 12345678901 is above
  // 2147483647 and gives nothing. In the name with both _p5 and _p42 the last one counts, and
  // ".tmp12" fails because nothing stands before the dot.
  for (const auto& n : names) EXPECT_EQ(leftover_pid(n.name), n.pid) << n.name;
  const fs::path pack = store_.downloads_dir / ".cache" / "pack";
  // A declared digest names the pack, so the address plays no part beyond the extension.
  EXPECT_EQ(entry_pack_path(store_.downloads_dir, {{"url", "http://m/a.zip"}, {"sha256", "abc"}}),
            pack / "abc.zip");
  const std::string url = "http://m/Model.7Z?token=1";
  // Without a digest the whole address is hashed, query included. The extension comes from the
  // path alone, in lower case: "Model.7Z?token=1" gives ".7z".
  EXPECT_EQ(entry_pack_path(store_.downloads_dir, {{"url", url}}),
            pack / (zyv::util::sha256_hex(url) + ".7z"));
}

TEST_F(EntryInstall, ZipEntryUnpacksAndChecksItsFiles) {
  Json e =
      serve("/ff.zip", ArchiveFormat::zip,
            {dir_item("ff/"), file_item("ff/bin/ffmpeg", "binary"), file_item("ff/LICENSE", "L")});
  // Only one of the two packed files is listed; the LICENSE has no digest to meet and does not
  // fail the entry.
  e["files"] =
      Json::array({{{"path", "ff/bin/ffmpeg"}, {"sha256", zyv::util::sha256_hex("binary")}}});
  auto got = install_dist_entry(*host_, files_, store_, unit("dep", "ffmpeg", e), "依赖 ffmpeg",
                                "deps", 0);
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_THAT(got->filename().string(), StartsWith(".install_deps_0_"));
  EXPECT_EQ(got->parent_path(), store_.downloads_dir);
  EXPECT_EQ(read_text(*got / "ff" / "bin" / "ffmpeg"), "binary");
  EXPECT_FALSE(fs::exists(entry_pack_path(store_.downloads_dir, e)));  // removed after the check
  auto stages = host_->stages();
  EXPECT_NE(std::find(stages.begin(), stages.end(), "extracting"), stages.end());
}

TEST_F(EntryInstall, SevenZipEntryBecomesThePayloadFile) {
  Json e =
      serve("/Model.7Z", ArchiveFormat::sevenzip, {file_item("deep/model.onnx", "onnx")}, false);
  // The address changes after serving, so the format has to be recognised despite the upper-case
  // extension and the query behind it.
  e["url"] = mirror().url("/Model.7Z") + "?v=2";
  auto got = install_dist_entry(*host_, files_, store_, unit("dep", "m", e), "依赖 m", "deps", 2);
  ASSERT_TRUE(got) << got.error().full();
  // The folder "deep" and the name "model.onnx" are both gone: a single-file 7z is written
  // straight to the fixed name "payload".
  EXPECT_EQ(tree(*got), std::set<std::string>{"payload"});
  EXPECT_EQ(read_text(*got / "payload"), "onnx");

  // A model's files belong in its own folder below "models": a loose "payload" would be the
  // folder of a model of that name. Refused, and its staging folder goes.
  got = install_dist_entry(*host_, files_, store_, unit("model", "m", e), "模型 m", "models", 3);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "分发文件路径不能越界: payload");
  for (const auto& entry : fs::directory_iterator(store_.downloads_dir))
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(StartsWith(".install_models_3_")));
}

TEST_F(EntryInstall, Failures) {
  // No url.
  auto got = install_dist_entry(*host_, files_, store_, unit("dep", "x", {{"sha256", "ab"}}), "x",
                                "deps", 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "分发条目缺少 url");

  // The download fails.
  Json missing = {{"url", mirror().url("/none.zip")}};
  // Each case takes its own index, which keeps the staging folder names of the cases apart.
  got = install_dist_entry(*host_, files_, store_, unit("dep", "x", missing), "x", "deps", 1);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, StartsWith("下载失败: "));

  // Not an archive: the pack stays in the cache for the next attempt.
  mirror().add_file("/junk.zip", std::string(1000, 'j'));
  // With neither size nor digest declared, the 1000 bytes pass as a finished download, and the
  // failure comes from unpacking.
  Json junk = {{"url", mirror().url("/junk.zip")}};
  got = install_dist_entry(*host_, files_, store_, unit("dep", "x", junk), "x", "deps", 2);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, StartsWith("解压失败: "));
  EXPECT_TRUE(fs::exists(entry_pack_path(store_.downloads_dir, junk)));

  // A listed file with the wrong digest.
  Json bad = serve("/bad.zip", ArchiveFormat::zip, {file_item("a.bin", "aaa")});
  // A digest of the right length that does not match, so the comparison fails and not the reading
  // of the entry.
  bad["files"] = Json::array({{{"path", "a.bin"}, {"sha256", std::string(64, '0')}}});
  got = install_dist_entry(*host_, files_, store_, unit("dep", "x", bad), "x", "deps", 3);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, StartsWith("文件校验失败: "));
  EXPECT_TRUE(fs::exists(entry_pack_path(store_.downloads_dir, bad)));

  // Ids that are no single folder name, and files outside a model's own folder: refused
  // before any request, with no staging folder made.
  Json listed = {{"files", Json::array({{{"path", "voice/a.bin"},
                                         {"url", mirror().url("/none.bin")},
                                         {"sha256", std::string(64, 'a')}}})}};
  struct Refusal {
    InstallUnit unit;
    std::string message;
  } refusals[] = {
      {unit("model", "../m", listed), zyv::catalogue::unsafe_id_text("../m")},
      {unit("dep", "libtorch/../x", missing), zyv::catalogue::unsafe_id_text("libtorch/../x")},
      {unit("model", "other", listed), "分发文件路径不能越界: voice/a.bin"},
  };
  // Earlier cases have already used the mirror, so the check is that this count does not grow, not
  // that it is zero.
  const auto requests = mirror().requests().size();
  // The third case has a plain id, "other", but its file lies under "voice/", which is another
  // model's folder. All three run with index 9, which the search for leftovers below relies on.
  for (const auto& r : refusals) {
    got = install_dist_entry(*host_, files_, store_, r.unit, "x", "models", 9);
    ASSERT_FALSE(got) << r.unit.id;
    EXPECT_EQ(got.error().message, r.message);
  }
  EXPECT_EQ(mirror().requests().size(), requests);
  for (const auto& e : fs::directory_iterator(store_.downloads_dir))
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith(".install_models_9_")));

  // Only empty files: the staging folder goes and the unit is named.
  Json empty = serve("/empty.zip", ArchiveFormat::zip, {file_item("a", ""), dir_item("d/")});
  got = install_dist_entry(*host_, files_, store_, unit("dep", "ort_cuda", empty), "x", "deps", 4);
  ASSERT_FALSE(got);
  // The text names the unit's id, not the label "x" that was passed in.
  EXPECT_EQ(got.error().message, "分发内容为空（ort_cuda）：下载/解包结束但一个文件都没有");
  for (const auto& e : fs::directory_iterator(store_.downloads_dir))
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith(".install_deps_4_")));
}

// A declared size past what a catalogue may declare fails the entry before any request, and
// nothing is left in the pack cache (a wrapped size used to leave a segment file there).
TEST_F(EntryInstall, SizesOutOfRangeFailBeforeAnyRequest) {
  // The file really exists on the mirror, so a request would succeed and only the size check can
  // stop the entry.
  mirror().add_file("/w.bin", std::string(1000, 'w'));
  Json listed = {{"files", Json::array({{{"path", "m/w.bin"},
                                         {"url", mirror().url("/w.bin")},
                                         {"sha256", zyv::util::sha256_hex(std::string(1000, 'w'))},
                                         {"size", std::numeric_limits<std::int64_t>::max()}}})}};
  // All 64 bits set, 18446744073709551615; read as a signed number it would be -1, so the message
  // also shows that the value was not narrowed on the way.
  Json single = {{"url", mirror().url("/w.zip")}, {"size", ~std::uint64_t{0}}};
  struct Case {
    const char* name;
    Json entry;
    const char* refused;
  };
  const Case cases[] = {{"file list", listed, "文件大小超出范围：9223372036854775807"},
                        {"one package", single, "文件大小超出范围：18446744073709551615"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = install_dist_entry(*host_, files_, store_, unit("model", "m", c.entry), "模型 m",
                                  "models", 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full(), c.refused);
    // The fixture is new for each test and building an address sends nothing, so the list must be
    // empty after both cases.
    EXPECT_TRUE(mirror().requests().empty());
    const fs::path pack = store_.downloads_dir / ".cache" / "pack";
    EXPECT_TRUE(!fs::exists(pack) || fs::is_empty(pack));
  }
}

// The whole way: download, unpack, check, place; then the in-place check agrees.
TEST_F(EntryInstall, DependencyAndModelLandInTheDataRoot) {
  Json dep = serve("/ort.zip", ArchiveFormat::zip,
                   {file_item("ort/lib/onnxruntime.so", "so"), file_item("ort/docs/a.md", "md")});
  dep["name"] = "ort_cuda";
  // The rule strips the leading "ort", moves the rest to deps/ort_cuda and leaves out "docs":
  // ort/lib/onnxruntime.so becomes deps/ort_cuda/lib/onnxruntime.so, and a.md is not placed.
  dep["extract"] = {{"from", "ort"}, {"to", "deps/ort_cuda"}, {"drop", Json::array({"docs"})}};
  InstallUnit du = dep_unit("ort_cuda", dep, store_.root);
  auto staged = install_dist_entry(*host_, files_, store_, du, du.label, "deps", 0);
  ASSERT_TRUE(staged) << staged.error().full();
  // The result is an optional error text, so empty means success; verify_installed_files below
  // answers the same way round.
  auto err = place_model_files(store_, du, *staged);
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(tree(store_.root / "deps" / "ort_cuda"),
            (std::set<std::string>{"lib/", "lib/onnxruntime.so"}));
  EXPECT_FALSE(fs::exists(*staged));
  EXPECT_FALSE(verify_installed_files(store_.root, dep, "ort_cuda", "dep"));

  // No extract rule here: the archive's own top folder carries the model's id, and the file lands
  // in models/whisper.
  Json model = serve("/whisper.zip", ArchiveFormat::zip, {file_item("whisper/ggml.bin", "gg")});
  InstallUnit mu = model_unit("whisper", model, store_.root);
  staged = install_dist_entry(*host_, files_, store_, mu, mu.label, "models", 1);
  ASSERT_TRUE(staged) << staged.error().full();
  err = place_model_files(store_, mu, *staged);
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(read_text(store_.root / "models" / "whisper" / "ggml.bin"), "gg");
  EXPECT_TRUE(model_files_ok(store_.root, "whisper"));
}

TEST_F(EntryInstall, AppStagesUnderTheGroupRoot) {
  Json e = serve("/app.zip", ArchiveFormat::zip, {file_item("app/run.exe", "MZ")});
  auto got = install_dist_entry(*host_, files_, store_, unit("app", "a", e), "应用 a", "apps", 0);
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(got->parent_path(), store_.group_root / ".zyvtmp");
}

// Sets access and modification time to the nanosecond, which the prune test needs to place a
// folder at 86,400.9 seconds. A link gets the time itself, not its target.
void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(ns % 1000000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(PruneStaging, RemovesWhatIsOlderThanADay) {
  TempDir t;
  const fs::path z = t.path() / ".zyvtmp";
  const auto now = std::chrono::system_clock::now();
  using std::chrono::milliseconds;
  write_text(z / ".install_a" / "f", "x");
  write_text(z / ".install_b" / "f", "x");
  write_text(z / "loose.tmp", "x");
  write_text(z / "fresh" / "f", "x");
  // The times are set after all writing, because creating "f" inside a folder renews that folder's
  // own time. The age counts in whole seconds: 86,400.9 is cut to 86,400, which is not more than a
  // day, while 86,401 is.
  set_mtime(z / ".install_a", now - milliseconds(86'400'900));  // 86,400.9 s: stays
  set_mtime(z / ".install_b", now - milliseconds(86'401'000));  // 86,401 s: goes
  set_mtime(z / "loose.tmp", now - std::chrono::hours(48));
  prune_staging(t.path(), now);
  EXPECT_EQ(tree(z), (std::set<std::string>{".install_a/", ".install_a/f", "fresh/", "fresh/f"}));
  prune_staging(t.path() / "missing", now);  // nothing to list: nothing happens
}

// Sparse files: sizes of gigabytes without the disk space.
void sparse(const fs::path& p, std::uint64_t size, std::chrono::system_clock::time_point mtime) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Extends the empty file without writing data, so it reports its full size but takes up almost
  // no blocks.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  // Comes last, since changing the length renews the modification time.
  set_mtime(p, mtime);
}

TEST(PrunePackCache, TrimsOldestFirstBelowTheFloor) {
  TempDir t;
  const fs::path c = t.path() / ".cache";
  // Far enough back that the newest file, 50 hours later, still lies in the past.
  const auto base = std::chrono::system_clock::now() - std::chrono::hours(100);
  constexpr std::uint64_t GiB = 1ull << 30;
  // Six GiB exactly: left alone.
  for (int i = 0; i < 6; ++i)
    sparse(c / (i % 2 ? "pack" : "raw") / ("f" + std::to_string(i)), GiB,
           base + std::chrono::hours(i));
  // Followed as a file, the link would count f1 twice and bring the total to 7 GiB, and the first
  // prune would then delete something.
  fs::create_symlink(c / "pack" / "f1", c / "pack" / "link");  // a link is no cache file
  prune_pack_cache(t.path());
  EXPECT_EQ(tree(c).size(), 9u);  // 2 folders, 6 files, 1 link

  // One byte more: the two oldest go (5 GiB + 1 is still above the floor), the rest stays.
  sparse(c / "pack" / "newest", 1, base + std::chrono::hours(50));
  prune_pack_cache(t.path());
  // Age decides across both folders: f0 lies in raw and f1 in pack. Removing f0 leaves 5 GiB and a
  // byte, removing f1 leaves 4 GiB and a byte, which is below the 4.8 GiB floor, so f2 stays.
  EXPECT_FALSE(fs::exists(c / "raw" / "f0"));
  EXPECT_FALSE(fs::exists(c / "pack" / "f1"));
  for (const char* kept : {"raw/f2", "pack/f3", "raw/f4", "pack/f5", "pack/newest"})
    EXPECT_TRUE(fs::exists(c / kept)) << kept;

  prune_pack_cache(t.path() / "nowhere");
}

TEST(PrunePackCache, AFileThatCannotGoIsSkipped) {
  TempDir t;
  const fs::path c = t.path() / ".cache";
  const auto base = std::chrono::system_clock::now() - std::chrono::hours(100);
  constexpr std::uint64_t GiB = 1ull << 30;
  for (int i = 0; i < 7; ++i)
    sparse(c / ("f" + std::to_string(i)), GiB, base + std::chrono::hours(i));
  // Pin the oldest file.
  bool pinned = false;
  int fd = ::open((c / "f0").c_str(), O_RDONLY);
  int attr = 0;
  // Root may delete from a folder whatever its permissions, so for root the file itself is made
  // immutable, which not every file system supports.
  if (::geteuid() == 0 && fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &attr) == 0) {
    attr |= FS_IMMUTABLE_FL;
    pinned = ::ioctl(fd, FS_IOC_SETFLAGS, &attr) == 0;
  }
  if (!pinned && ::geteuid() != 0) {
    fs::create_directories(c / "ro");
    // Renaming keeps the modification time, so f0 is still the oldest and the first one the prune
    // tries. Its new folder may be listed but not written, which blocks deletion for an ordinary
    // user.
    fs::rename(c / "f0", c / "ro" / "f0");
    fs::permissions(c / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    pinned = true;
  }
  if (!pinned) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "cannot pin a file here";
  }
  prune_pack_cache(t.path());
  if (fd >= 0) {
    // The pin has to come off again, or the temporary folder could not be removed at the end.
    attr &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &attr);
    ::close(fd);
  }
  if (fs::exists(c / "ro")) fs::permissions(c / "ro", fs::perms::owner_all);
  // 7 GiB: f0 stays and frees nothing, so f1, f2 and f3 go to get below 4.8 GiB.
  EXPECT_TRUE(fs::exists(c / "f0") || fs::exists(c / "ro" / "f0"));
  for (const char* gone : {"f1", "f2", "f3"}) EXPECT_FALSE(fs::exists(c / gone)) << gone;
  // Three removals bring 7 GiB down to 4, so trimming stops here; had f0 been counted as freed, f3
  // would still be there.
  for (const char* kept : {"f4", "f5", "f6"}) EXPECT_TRUE(fs::exists(c / kept)) << kept;
}

}  // namespace
