// The file-set download on its own: sources in order, the small bundle, the raw cache, the
// fetch wind-down and the peer offer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/install_job/fixture.h"
#include "install/file_set.h"
#include "store/volumes.h"
#include "util/program_dir.h"

namespace zyv::testing {
namespace {

using catalogue::DistFile;
using ::testing::Contains;
using ::testing::HasSubstr;

// Calls the file-set download without a job around it and checks which source gave each file: the
// pack cache, another data root, the small bundle or the mirror. The mirror's request log shows
// what was fetched, udp.log and download.log show the way taken, and `dest_` shows what was
// placed. The `store_` held here is passed in, not the one in the job record, so a test can move
// to another data root by replacing it. Between two runs a test empties the places that would
// answer first, so that one source is left to prove.
class FileSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate_job(env_, tmp_);
    // Tests that need the helper program put a FakeVaro into this folder; for the others it stays
    // empty.
    util::set_program_dir(tmp_ / "prog");
    core_ = open_core(tmp_ / "data", Json::object());
    store_ = core_->with([](install::JobRecord& s) { return s.store.clone(); });
    dest_ = tmp_ / "dest";
    fs::create_directories(dest_);
  }
  // The program folder is set for the whole process, so it is reset before the next test.
  void TearDown() override { util::set_program_dir({}); }

  // A plain (unpacked) file served by the mirror.
  DistFile served(const std::string& path, const std::string& bytes) {
    // `path` serves twice: as the address on the mirror and as the place below `dest_`.
    mirror_.add_file("/" + path, bytes);
    DistFile f;
    f.path = path;
    f.url = mirror_.url("/" + path);
    f.sha256 = util::sha256_hex(bytes);
    f.size = static_cast<std::int64_t>(bytes.size());
    return f;
  }

  // The configuration is read at each call, so a test may change `core_->config().file_set` right
  // up to the run.
  Result<void> run(const std::vector<DistFile>& files, const std::string& unit = "u1") {
    return install::download_file_set(dest_, files, store_, *core_, "标签", unit,
                                      core_->config().file_set);
  }

  // The small bundle is looked up in this catalogue; the empty one from SetUp names none.
  void set_catalogue(Json c) {
    core_->with([&](install::JobRecord& s) { s.catalogue = catalogue::Catalogue(c); });
  }

  std::vector<std::string> udp_log() { return log_lines(store_.logs_dir, "udp.log"); }

  TempDir tmp_;
  ScopedEnv env_;
  doubles::MirrorServer mirror_;
  InstallCore core_;
  store::Store store_;
  fs::path dest_;
};

// The fake program is in place, so the absence of a fetch comes from the empty list and not from a
// missing program.
TEST_F(FileSetTest, EmptyListStartsNoFetchButStillOffersTheUnit) {
  FakeVaro varo(tmp_ / "prog");
  ASSERT_TRUE(run({}));
  EXPECT_TRUE(varo.calls_of("fetch").empty());
  EXPECT_TRUE(mirror_.requests().empty());
  EXPECT_THAT(udp_log(), Contains(HasSubstr("标签: 暂不做供源（没有任何可分享的打包文件")));
}

TEST_F(FileSetTest, CachedFilesNeedNoCatalogueAndNoRequest) {
  DistFile a = served("a/x.bin", "xxxx");
  ASSERT_TRUE(run({a}));
  EXPECT_EQ(mirror_.requests().size(), 1u);
  EXPECT_EQ(read_text(dest_ / "a" / "x.bin"), "xxxx");
  mirror_.clear_log();
  // A catalogue whose bundle would fail is never looked at.
  set_catalogue({{"small_bundle", {{"url", mirror_.url("/nope.zip")}, {"sha256", "00"}}}});
  // Only the destination is emptied. The copy under the downloads folder stays and is what the
  // second run must use.
  fs::remove_all(dest_);
  fs::create_directories(dest_);
  ASSERT_TRUE(run({a}));
  EXPECT_TRUE(mirror_.requests().empty());
  EXPECT_EQ(read_text(dest_ / "a" / "x.bin"), "xxxx");
  // A failed bundle would leave a line in this log, so its absence shows that the bundle was not
  // tried.
  EXPECT_TRUE(log_lines(store_.logs_dir, "download.log").empty());
}

// The bundle's digest is well formed but its address is not served, so it fails at the download.
// The set must still succeed, with the failure logged once.
TEST_F(FileSetTest, AFailedBundleFallsBackToSingleFiles) {
  DistFile a = served("a.bin", "aaaa");
  set_catalogue(
      {{"small_bundle", {{"url", mirror_.url("/nope.zip")}, {"sha256", std::string(64, 'a')}}}});
  ASSERT_TRUE(run({a}));
  auto lines = log_lines(store_.logs_dir, "download.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("small_bundle 下载失败，退回逐文件："));
  EXPECT_EQ(read_text(dest_ / "a.bin"), "aaaa");
}

TEST_F(FileSetTest, BundleDigestCaseDoesNotMatterAndItsMarkerMakesItReusable) {
  std::string bytes = "small file";
  // The catalogue writes the digest in capitals; the bundle names the file the same way.
  std::string sha = util::sha256_hex(bytes);
  for (char& c : sha) c = static_cast<char>(std::toupper(c));
  // The entry sits in a folder and is named by the digest in capitals. It has to be found all the
  // same, so neither the folder nor the case counts.
  std::string bundle = make_zip(tmp_ / "w", {{"x/" + sha, bytes}});
  mirror_.add_file("/b.zip", bundle);
  set_catalogue(
      {{"small_bundle", {{"url", mirror_.url("/b.zip")}, {"sha256", util::sha256_hex(bundle)}}}});
  DistFile f;
  f.path = "s.txt";
  f.url = mirror_.url("/s.txt");  // not served
  f.sha256 = sha;
  ASSERT_TRUE(run({f}));
  EXPECT_EQ(read_text(dest_ / "s.txt"), bytes);
  // The unpacked bundle lives in a folder named by its own lower-case digest, and the marker in it
  // lets a later run reuse it.
  EXPECT_TRUE(fs::exists(store_.downloads_dir / "bundle" / util::sha256_hex(bundle) / ".ok"));
  EXPECT_THAT(udp_log(), Contains("标签: s.txt 从小文件小包里取出（sha256 一致）"));
  // A second set with another file of the bundle: no second bundle download.
  mirror_.clear_log();
  // Without this the pack cache would answer, and the run would prove nothing about the unpacked
  // bundle.
  fs::remove_all(store_.downloads_dir / ".cache");
  ASSERT_TRUE(run({f}));
  EXPECT_TRUE(mirror_.requests().empty());
}

TEST_F(FileSetTest, ZipPacksMustHoldExactlyOneFile) {
  std::string two = make_zip(tmp_ / "w2", {{"a", "1"}, {"b", "2"}});
  mirror_.add_file("/two.zip", two);
  DistFile f;
  f.path = "t.bin";
  f.url = mirror_.url("/two.zip");
  // `sha256` covers the archive as downloaded and `raw_sha256` the file inside it. The download
  // therefore passes here, and the set fails only when the archive is unpacked.
  f.sha256 = util::sha256_hex(two);
  f.pack = "zip";
  auto r = run({f});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "单文件压缩包条目数应为 1，实际 2: " + catalogue::pack_cache_path(store_, f).string());
  // One file inside a folder is fine: folder entries do not count.
  std::string one = make_zip(tmp_ / "w1", {{"d/", ""}, {"d/inner.bin", "inner"}});
  mirror_.add_file("/one.zip", one);
  f.url = mirror_.url("/one.zip");
  f.sha256 = util::sha256_hex(one);
  f.raw_sha256 = util::sha256_hex("inner");
  ASSERT_TRUE(run({f}));
  // The placed file is named by `path`, not by the archive entry: d/inner.bin becomes t.bin.
  EXPECT_EQ(read_text(dest_ / "t.bin"), "inner");
  // A raw digest that does not match fails the set.
  f.raw_sha256 = std::string(64, '0');
  r = run({f});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "缓存解包校验失败 t.bin");
}

// The limit is 1048576 bytes: a file one byte below it is copied, a file of exactly that size is
// linked.
TEST_F(FileSetTest, LargeRawFilesAreHardLinkedSmallerOnesCopied) {
  DistFile below = served("below.bin", pattern_bytes(1048575, 3));
  DistFile at = served("at.bin", pattern_bytes(1048576, 4));
  ASSERT_TRUE(run({below, at}));
  // Counts the names of one file on disk. A copy has 1; a hard link shares its file with the
  // cached pack and has at least 2. This works because cache and destination lie in the same
  // temporary folder.
  auto links = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_nlink;
  };
  EXPECT_EQ(links(dest_ / "below.bin"), 1u);
  EXPECT_GE(links(dest_ / "at.bin"), 2u);
}

// Placing starts only when every download has succeeded. The good file stays in the pack cache, so
// its download is not lost.
TEST_F(FileSetTest, AFailingDownloadFailsTheSetAfterTheOthersEnd) {
  DistFile ok = served("ok.bin", "fine");
  DistFile bad;
  bad.path = "bad.bin";
  bad.url = mirror_.url("/missing.bin");
  bad.sha256 = std::string(64, '1');
  auto r = run({ok, bad});
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dest_ / "ok.bin"));  // nothing is placed after a failed download
  EXPECT_TRUE(fs::exists(catalogue::pack_cache_path(store_, ok)));
}

TEST_F(FileSetTest, ARunningFetchIsEndedAfterTheWindDown) {
  FakeVaro varo(tmp_ / "prog");
  varo.set_fetch_sleep(30);
  // Shorter than the fixture's 5000 ms, and the lower bound for the time measured below.
  core_->config().file_set.fetch_wind_down = std::chrono::milliseconds(600);
  DistFile a = served("a.bin", "aaaa");
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run({a}, "unit-x"));
  auto took = std::chrono::steady_clock::now() - started;
  // The upper bound shows that the set does not wait for the sleeping fetch, the lower one that
  // the fetch was given its whole wind-down first.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_GE(took, std::chrono::milliseconds(600));
  auto lines = udp_log();
  EXPECT_THAT(lines, Contains("标签: UDP 通道收尾 id=unit-x"));
  EXPECT_THAT(lines, Contains("标签: 已开始供源 unit=unit-x id=unit-x"));
}

TEST_F(FileSetTest, AnotherRootsCopyIsVerifiedExactly) {
  DistFile f = served("m.bin", "model bytes");
  const fs::path other = tmp_ / "other";
  // The cache path relative to the data root, so that the copy can be planted at the same place
  // below another root.
  fs::path rel = catalogue::pack_cache_path(store_, f).lexically_relative(store_.root);
  write_text(other / rel, "model bytes");
  DistFile upper = f;
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(c));
  // Planted under the capital spelling's cache path too, so a miss cannot be blamed on an absent
  // file.
  write_text(other / catalogue::pack_cache_path(store_, upper).lexically_relative(store_.root),
             "model bytes");
  core_->config().file_set.other_roots = std::vector<fs::path>{other};
  // An upper-case catalogue digest: the candidate's digest is lower case, so it is not taken.
  ASSERT_TRUE(run({upper}));
  EXPECT_EQ(mirror_.requests().size(), 1u);
  // The first run left the file in this root's own cache, which would otherwise answer before the
  // other root.
  fs::remove_all(store_.downloads_dir / ".cache");
  mirror_.clear_log();
  ASSERT_TRUE(run({f}));
  EXPECT_TRUE(mirror_.requests().empty());
  EXPECT_THAT(udp_log(), Contains("m.bin 从本地 " + other.string() + " 复用（没有重新下载）"));
}

TEST_F(FileSetTest, AfterAMoveTheOtherRootsAreThoseBesidesTheNewRoot) {
  // Two data roots on this machine as the installs' owner finds them; each holds in its pack
  // cache a file the other lacks.
  const fs::path second = tmp_ / "second";
  auto moved = store::Store::open(second.string());
  ASSERT_TRUE(moved) << moved.error().full();
  // Both roots are reported every time, the current one included, so leaving that one out is up to
  // the code under test. `first` is a copy because `store_` names another root later on.
  auto found = std::make_shared<store::OtherDataRoots>([first = store_.root, second] {
    return std::vector<store::DataRootCandidate>{{first.string(), "", 2, 1},
                                                 {second.string(), "", 1, 1}};
  });
  // The fixture sets an explicit empty list. It is reset so that the roots come from
  // `found_roots`.
  core_->config().file_set.other_roots.reset();
  core_->config().file_set.found_roots = found;
  // The mirror serves both files, so a copy that is not found shows up as a request and not as a
  // failed set.
  DistFile here = served("here.bin", "kept in the first root");
  DistFile there = served("there.bin", "kept in the second root");
  // Taken while `store_` is still the first root; after the move the same call would give a path
  // in the second.
  const fs::path first_copy = catalogue::pack_cache_path(store_, here);
  write_text(first_copy, "kept in the first root");
  write_text(second / catalogue::pack_cache_path(store_, there).lexically_relative(store_.root),
             "kept in the second root");

  ASSERT_TRUE(run({there}));
  EXPECT_TRUE(mirror_.requests().empty());
  EXPECT_THAT(udp_log(), Contains("there.bin 从本地 " + second.string() + " 复用（没有重新下载）"));

  // The data root is now the second one: the first root's copy is found there.
  store_ = std::move(*moved);
  fs::remove_all(dest_);
  fs::create_directories(dest_);
  ASSERT_TRUE(run({here}));
  EXPECT_TRUE(mirror_.requests().empty());
  EXPECT_EQ(read_text(dest_ / "here.bin"), "kept in the first root");
  // Reuse must leave the other root's copy where it was.
  EXPECT_TRUE(fs::exists(first_copy));
}

}  // namespace
}  // namespace zyv::testing
