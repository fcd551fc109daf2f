/*
 * Exercises peer sharing of distribution files: turning unit names into keys and ports, building
 * want lists, locating the zyv-varo program, probing the NAT type, and starting fetches and seeds.
 * The fixture opens a store and sets a program folder inside a temporary directory, and a fake
 * program placed there records its arguments, so a test can check the returned value, the files
 * left in the store and the command line together. No program is present until a test installs
 * one, which makes the "program missing" answers the default. The test at the end runs the real
 * program against two local STUN doubles.
 */
#include "udp_share/udp_share.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/udp_share/fake_varo.h"
#include "doubles/stun/fake_stun.h"
#include "store/store.h"
#include "support/temp.h"
#include "util/files.h"
#include "util/json_io.h"
#include "util/program_dir.h"

namespace zyv::udp_share {
namespace {

namespace fs = std::filesystem;
using catalogue::DistFile;
using ::testing::ElementsAre;
using zyv::testing::FakeVaro;
using zyv::testing::read_text;
using zyv::testing::write_text;

// Members are destroyed in reverse order of declaration, so the store and the environment changes
// go away before the temporary folder that they point into. Keep `tmp_` first.
class UdpShareTest : public ::testing::Test {
 protected:
  // The environment is isolated before the store opens, so that opening it already sees the
  // isolated settings. The program folder is set through a free function and not held by the
  // fixture, which is why TearDown has to clear it again. A fatal assertion here makes gtest skip
  // the test body, so tests may rely on `store_` being open.
  void SetUp() override {
    zyv::testing::isolate(env_, tmp_.path());
    auto s = store::Store::open((tmp_ / "data").string());
    ASSERT_TRUE(s) << s.error().full();
    store_ = std::move(*s);
    util::set_program_dir(tmp_ / "prog");
  }
  void TearDown() override { util::set_program_dir({}); }

  // Installs a fake program in `dir` and keeps it alive for the rest of the test. A second call
  // destroys the earlier fake, so references from before that call must not be used afterwards.
  FakeVaro& varo(const fs::path& dir) {
    fake_ = std::make_unique<FakeVaro>(dir);
    return *fake_;
  }

  // A file of the set whose pack-cache copy holds `bytes` when `cached`.
  DistFile file(const std::string& path, const std::string& bytes, bool cached) {
    // Digest and size come from `bytes` even when nothing is cached. A test can therefore write
    // other contents to the same cache path later and get a copy that fails verification.
    DistFile f;
    f.path = path;
    f.url = "http://127.0.0.1:9/" + path;
    f.sha256 = util::sha256_hex(bytes);
    f.size = static_cast<std::int64_t>(bytes.size());
    if (cached) write_text(catalogue::pack_cache_path(store_, f), bytes);
    return f;
  }

  zyv::testing::TempDir tmp_;
  zyv::testing::ScopedEnv env_;
  store::Store store_;
  std::unique_ptr<FakeVaro> fake_;
};

// Replacement counts characters, not bytes: "é" is two bytes in UTF-8 but gives one underscore,
// while a lone invalid byte also gives one. Names that are empty or made of dots alone become
// "unit", so a key cannot name the current or parent folder, yet "..a" stays as it is. The
// 100-character name shows that long keys are not shortened.
TEST(UdpUnitKey, ReplacesEveryOtherCharacterAndNeverCuts) {
  struct Case {
    std::string name, key;
  } cases[] = {
      {"", "unit"},
      {"...", "unit"},
      {".", "unit"},
      {"中文A", "__A"},
      {"ffmpeg-7.1_x", "ffmpeg-7.1_x"},
      {"a/b\\c d", "a_b_c_d"},
      {"..a", "..a"},
      {std::string(100, 'x'), std::string(100, 'x')},
      {"é", "_"},
      {std::string("\xff", 1) + "a", "_a"},
  };
  for (const auto& c : cases) EXPECT_EQ(udp_unit_key(c.name), c.key) << c.name;
}

// The port is derived from the key and has to fall within 49000 to 49099. The value for "unit" is
// pinned exactly because an empty unit name maps to that key, and the seed test below expects the
// same 49028 on the command line.
TEST(UdpSeedPort, UnitSeedsOn49028AndEveryKeyStaysInRange) {
  EXPECT_EQ(udp_seed_port("unit"), 49028);
  for (const char* k : {"a", "qwen-7b", "manager", "ffmpeg"}) {
    auto p = udp_seed_port(k);
    EXPECT_GE(p, 49000);
    EXPECT_LE(p, 49099);
  }
}

TEST(WantFileEntries, PathsSlashesDigestLowerSizeZeroWhenUnknown) {
  // Three inputs for three size cases: `a` has a known size, `b` has none set and `c` has a
  // negative one. The last two are written as 0, so the manifest total is 10 + 0 + 0 = 10.
  DistFile a;
  a.path = "dir\\a.bin";
  a.sha256 = "ABCDEF";
  a.size = 10;
  DistFile b;
  b.path = "b.bin";
  b.sha256 = "00";
  DistFile c;
  c.path = "c.bin";
  c.size = -5;
  auto entries = want_file_entries({a, b, c});
  ASSERT_EQ(entries.size(), 3u);
  // Dumping in document order pins the member order as well as the values: path, sha256, size.
  EXPECT_EQ(util::dump_compact(entries[0], JsonOrder::document),
            R"({"path":"dir/a.bin","sha256":"abcdef","size":10})");
  EXPECT_EQ(entries[1]["size"], 0);
  EXPECT_EQ(entries[2]["size"], 0);
  // The id is the unit key of the name: two Chinese characters and a space become three
  // underscores, giving "___x", while `name` keeps the original text.
  Json m = want_manifest("模型 x", {a, b, c});
  EXPECT_EQ(m["total"], 10);
  EXPECT_EQ(m["id"], "___x");
  EXPECT_EQ(m["name"], "模型 x");
  EXPECT_EQ(m["cert_fp"], "");
}

// The fakes are installed from lowest to highest precedence, so each new one has to win over those
// already present. Installing them the other way round would prove nothing about the order.
TEST_F(UdpShareTest, FindsTheProgramBesideThenInServiceThenInTools) {
  EXPECT_FALSE(find_varo_exe());
  fs::create_directories(tmp_ / "prog" / "tools");
  FakeVaro tools(tmp_ / "prog" / "tools");
  EXPECT_EQ(find_varo_exe(), tmp_ / "prog" / "tools" / "zyv-varo");
  FakeVaro service(tmp_ / "prog" / "service");
  EXPECT_EQ(find_varo_exe(), tmp_ / "prog" / "service" / "zyv-varo");
  FakeVaro beside(tmp_ / "prog");
  EXPECT_EQ(find_varo_exe(), tmp_ / "prog" / "zyv-varo");
  // A folder of that name is no program.
  fs::remove(tmp_ / "prog" / "zyv-varo");
  // With a folder now at the preferred place, the search has to go on to the service folder
  // instead of stopping at a name that merely exists.
  fs::create_directories(tmp_ / "prog" / "zyv-varo");
  EXPECT_EQ(find_varo_exe(), tmp_ / "prog" / "service" / "zyv-varo");
}

// A core loaded as a library from <prefix>/lib by a program that lives elsewhere finds the
// program installed in <prefix>/bin.
TEST_F(UdpShareTest, ACoreLoadedAsALibraryFindsTheProgramInstalledBesideIt) {
  // Reproduces an installed layout with lib and bin side by side. The probe library is copied into
  // lib because the search depends on where the loaded library file lies.
  const fs::path lib = tmp_ / "prefix" / "lib";
  const fs::path bin = tmp_ / "prefix" / "bin";
  fs::create_directories(lib);
  fs::copy_file(UDP_SHARE_PROBE_PATH, lib / "libprobe.so");
  void* handle = ::dlopen((lib / "libprobe.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  auto find = reinterpret_cast<const char* (*)()>(::dlsym(handle, "probe_find_varo"));
  ASSERT_NE(find, nullptr);
  // Nothing is installed in bin yet, so the answer is empty. The same handle finds the program
  // after it is added below, so an unsuccessful search is not remembered. The result is copied
  // into a string because the probe returns a pointer into a static that its next call overwrites.
  EXPECT_EQ(std::string(find()), "");
  FakeVaro installed(bin);
  // The expected path is canonical, with symbolic links and ".." resolved, so a result such as
  // lib/../bin/zyv-varo would not match.
  EXPECT_EQ(fs::path(find()), fs::canonical(bin / "zyv-varo"));
  // This program's core is part of it: nothing beside a library.
  EXPECT_EQ(varo_beside_library(), std::nullopt);
  ::dlclose(handle);
}

TEST_F(UdpShareTest, NatProbeWithoutProgramAnswersTheFallbackAndCachesNothing) {
  Json cap = udp_nat_probe(store_);
  EXPECT_EQ(util::dump_compact(cap, JsonOrder::document),
            R"({"can_upload":false,"nat":"unknown","reason":"缺少 zyv-varo.exe"})");
  // Had the fallback been cached, a program installed shortly afterwards would stay unused until
  // that entry became too old.
  EXPECT_FALSE(fs::exists(store_.state_dir / "nat.json"));
}

TEST_F(UdpShareTest, NatProbeRunsTheProgramOnceAndReusesTheFreshCache) {
  auto& v = varo(tmp_ / "prog");
  // The program's output ends in a newline, but the cache file checked below holds the JSON text
  // without it.
  v.set_nat(R"({"can_upload":true,"detail":"ok","mapped":["1.2.3.4:5"],"nat":"cone"})"
            "\n");
  Json cap = udp_nat_probe(store_);
  EXPECT_EQ(cap["nat"], "cone");
  EXPECT_EQ(read_text(store_.state_dir / "nat.json"),
            R"({"can_upload":true,"detail":"ok","mapped":["1.2.3.4:5"],"nat":"cone"})");
  // The second answer comes from the file written by the first call, as the unchanged count of one
  // run shows.
  EXPECT_EQ(udp_nat_probe(store_), cap);
  EXPECT_EQ(v.calls_of("nat").size(), 1u);
  EXPECT_THAT(v.calls_of("nat")[0], ElementsAre("nat"));
}

TEST_F(UdpShareTest, NatCacheAgeLimitIsExclusive) {
  auto& v = varo(tmp_ / "prog");
  v.set_nat(R"({"nat":"symmetric"})");
  const fs::path cache = store_.state_dir / "nat.json";
  // Any JSON value is answered unchanged while fresh, also one that is no object.
  write_text(cache, "[1,2]");
  // Both ages are set relative to this one moment, and real time keeps adding to them. The
  // 3599-second case therefore has to be answered within a second to stay below the default limit
  // of an hour.
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(cache, now - std::chrono::seconds(3599));
  EXPECT_EQ(udp_nat_probe(store_), Json::parse("[1,2]"));
  EXPECT_TRUE(v.calls_of("nat").empty());
  // The age limit is the caller's.
  EXPECT_EQ(udp_nat_probe(store_, {.nat_fresh = std::chrono::seconds(3600)}), Json::parse("[1,2]"));
  // The file is now at least 3599 seconds old. With a limit of 3600 it was still fresh, but with
  // 3599 the age is no longer below the limit, so the program runs for the first time.
  EXPECT_EQ(udp_nat_probe(store_, {.nat_fresh = std::chrono::seconds(3599)})["nat"], "symmetric");
  EXPECT_EQ(v.calls_of("nat").size(), 1u);
  // The probe just made replaced the cache with its own result, so the old value has to be written
  // again before its age is set.
  write_text(cache, "[1,2]");
  fs::last_write_time(cache, now - std::chrono::seconds(3600));
  EXPECT_EQ(udp_nat_probe(store_)["nat"], "symmetric");
  EXPECT_EQ(v.calls_of("nat").size(), 2u);
  // A fresh cache that does not parse is probed again.
  write_text(cache, "{broken");
  // The broken file was written a moment ago, so its age alone would make it fresh; only the
  // failed parse leads to the third run.
  EXPECT_EQ(udp_nat_probe(store_)["nat"], "symmetric");
  EXPECT_EQ(v.calls_of("nat").size(), 3u);
}

TEST_F(UdpShareTest, NatProbeFailuresAreCachedFallbacks) {
  auto& v = varo(tmp_ / "prog");
  const fs::path cache = store_.state_dir / "nat.json";
  // With a failing exit code the reason is the program's error output, trimmed of surrounding
  // whitespace. With exit code 0, output that is empty or not JSON gives the fixed "cannot be
  // parsed" reason.
  struct Case {
    std::string out, err;
    int code;
    std::string reason;
  } cases[] = {
      {"", "  Error: no socket\n", 1, "Error: no socket"},
      {"not json\n", "", 0, "探测输出无法解析"},
      {"", "", 0, "探测输出无法解析"},
  };
  for (const auto& c : cases) {
    // Without this, the fallback stored in the previous round would be only moments old and would
    // be answered instead of a new probe.
    fs::remove(cache);
    v.set_nat(c.out, c.err, c.code);
    Json cap = udp_nat_probe(store_);
    EXPECT_EQ(cap["reason"], c.reason);
    EXPECT_EQ(cap["can_upload"], false);
    EXPECT_EQ(cap["nat"], "unknown");
    EXPECT_EQ(util::parse_json_strict(read_text(cache)), cap);
  }
  // A program that cannot be started: the reason is the system's error text.
  fs::remove(cache);
  ::chmod(v.program().c_str(), 0644);
  // The file is still there but no longer executable, so it is found and then fails to start.
  // Unlike a missing program, this failure is cached.
  Json cap = udp_nat_probe(store_);
  EXPECT_THAT(cap["reason"].get<std::string>(), ::testing::HasSubstr("zyv-varo"));
  EXPECT_TRUE(fs::exists(cache));
}

TEST_F(UdpShareTest, FetchStartWritesTheWantListAndRunsTheProgram) {
  auto& v = varo(tmp_ / "prog");
  store_.config["udp.tracker"] = "http://127.0.0.1:1/p2p";
  std::string bytes = "hello peer";
  DistFile f = file("sub/a.bin", bytes, false);
  v.add_peer_file(f.sha256, bytes);
  // An empty file list gives no handle even though the program is installed. The later count of
  // one "fetch" call confirms that nothing was started.
  EXPECT_FALSE(udp_fetch_start(store_, "unit one", {}, "dev-1"));
  auto h = udp_fetch_start(store_, "unit one", {f}, "dev-1");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->key, "unit_one");
  EXPECT_EQ(h->folder, store_.downloads_dir / ".udp" / "unit_one");
  auto st = h->child.wait(std::chrono::seconds(20));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  auto calls = v.calls_of("fetch");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0],
              ElementsAre("fetch", h->folder.string(), "--id", "unit_one", "--manifest",
                          (h->folder / ".want.json").string(), "--tracker",
                          "http://127.0.0.1:1/p2p", "--src-port", "49000", "--me", "dev-1"));
  // The want list is compact JSON in a fixed member order. Size and total are both 10, the length
  // of "hello peer".
  EXPECT_EQ(read_text(h->folder / ".want.json"),
            R"({"cert_fp":"","files":[{"path":"sub/a.bin","sha256":")" + f.sha256 +
                R"(","size":10}],"id":"unit_one","name":"unit one","total":10})");
  EXPECT_EQ(read_text(store_.logs_dir / "udp_fetch_unit_one.log"), "fetch done\n");
  EXPECT_EQ(read_text(h->folder / "sub" / "a.bin"), bytes);

  // Adopting it into the pack cache; the fetched file stays.
  fs::path target = catalogue::pack_cache_path(store_, f);
  EXPECT_TRUE(adopt_fetched_file(h->folder, f.path, f.size, f.sha256, target));
  EXPECT_EQ(read_text(target), bytes);
  EXPECT_TRUE(fs::exists(h->folder / "sub" / "a.bin"));

  // One fetch at a time holds the source port: a second one is refused until the first
  // handle is gone, whatever its unit.
  EXPECT_FALSE(udp_fetch_start(store_, "unit two", {f}, "dev-1"));
  // The count is still one, so the refusal happened before any program was started.
  EXPECT_EQ(v.calls_of("fetch").size(), 1u);
  // The first child has already exited, yet the second fetch was refused. What holds the port is
  // the handle and not the running process, so callers must drop the handle to allow the next
  // fetch.
  h.reset();

  // No device id: no --me; the port setting is passed as text.
  store_.config["udp.port"] = "50123";
  auto h2 = udp_fetch_start(store_, "unit one", {f}, "");
  ASSERT_TRUE(h2);
  ASSERT_TRUE(h2->child.wait(std::chrono::seconds(20)));
  auto last = v.calls_of("fetch").back();
  // Ten arguments are the "fetch" word, the folder and four option pairs: --id, --manifest,
  // --tracker and --src-port. The port is therefore the last one, at index 9; with --me there
  // would be twelve.
  EXPECT_EQ(last.size(), 10u);
  EXPECT_EQ(last[9], "50123");
}

TEST_F(UdpShareTest, FetchStartWithoutProgramIsAbsent) {
  DistFile f = file("a.bin", "x", false);
  EXPECT_FALSE(udp_fetch_start(store_, "u", {f}, "dev"));
}

TEST_F(UdpShareTest, AdoptChecksSizeAndDigest) {
  fs::path folder = tmp_ / "fetch";
  write_text(folder / "d" / "f.bin", "right bytes");
  std::string sha = util::sha256_hex("right bytes");
  fs::path target = tmp_ / "cache" / "x" / "f";
  // "right bytes" is 11 bytes long. An absent size or an empty digest switches off that check
  // alone, so the last case accepts the file on its existence.
  struct Case {
    std::optional<std::int64_t> size;
    std::string sha;
    bool ok;
  } cases[] = {
      {11, sha, true},          {std::nullopt, sha, true},
      {12, sha, false},         {11, std::string(64, '0'), false},
      {std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    // An accepted case leaves the target behind, which would make the existence check of a
    // following rejected case fail.
    fs::remove(target);
    EXPECT_EQ(adopt_fetched_file(folder, "d/f.bin", c.size, c.sha, target), c.ok);
    EXPECT_EQ(fs::exists(target), c.ok);
  }
  // Upper-case digests match.
  std::string upper = sha;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // The target still exists from the last accepted case, so this also shows that adopting over an
  // existing file succeeds.
  EXPECT_TRUE(adopt_fetched_file(folder, "d/f.bin", 11, upper, target));
  EXPECT_FALSE(adopt_fetched_file(folder, "d/missing.bin", std::nullopt, "", target));
}

TEST_F(UdpShareTest, SeedNeedsAVerifiedCacheCopyThenAProgram) {
  // No program is installed in this test, yet the first error is about the cache. The cached files
  // are checked before the program is looked for.
  DistFile missing = file("a.bin", "aaaa", false);
  auto r = udp_seed_start(store_, "u", {missing}, "dev");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "没有任何可分享的打包文件（缓存不全），本单元暂不做供源");
  // A cache copy with the wrong bytes does not count either.
  write_text(catalogue::pack_cache_path(store_, missing), "bbbb");
  // "bbbb" is as long as the expected "aaaa", so the size matches and only the digest can reject
  // this copy.
  EXPECT_FALSE(udp_seed_start(store_, "u", {missing}, "dev"));

  // One verified file is enough to go on, even with an unusable one beside it in the list. The
  // error then moves on to the missing program.
  DistFile ok = file("d/b.bin", "bbbb", true);
  r = udp_seed_start(store_, "u", {missing, ok}, "dev");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "找不到 zyv-varo.exe");
}

TEST_F(UdpShareTest, SeedLinksTheCacheIntoTheShareFolderAndStartsTheProgram) {
  auto& v = varo(tmp_ / "prog");
  DistFile big = file("d/b.bin", "bbbb", true);
  DistFile kept = file("c.bin", "cccc", true);
  fs::path share = store_.group_root / ".share" / "unit";
  // This text differs from the cached "cccc" on purpose: a file already in the share folder must
  // be left as it is and not be linked again.
  write_text(share / "c.bin", "already here");
  auto r = udp_seed_start(store_, "", {big, kept}, "dev-9");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, "unit");
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat((share / "d" / "b.bin").c_str(), &a), 0);
  ASSERT_EQ(::stat(catalogue::pack_cache_path(store_, big).c_str(), &b), 0);
  // Equal inode numbers mean that the share entry leads to the cache copy itself and the bytes
  // were not duplicated. stat follows symbolic links, so this does not tell a hard link from a
  // symbolic one.
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(read_text(share / "c.bin"), "already here");
  // The seed is detached: wait for the script to have recorded its call.
  for (int i = 0; i < 200 && v.calls_of("seed").empty(); ++i) {
    // Waits at most 200 times 25 ms, or 5 seconds, and stops as soon as the call has been
    // recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  auto calls = v.calls_of("seed");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0], ElementsAre("seed", share.string(), "--id", "unit", "--name", "",
                                    "--tracker", std::string(store::kDefaultTracker), "--port",
                                    "49028", "--dev", "dev-9"));
  EXPECT_TRUE(fs::exists(store_.logs_dir / "udp_seed_unit.log"));
}

}  // namespace
}  // namespace zyv::udp_share

namespace zyv::udp_share {
namespace {

// The real peer transfer program, probing two STUN doubles on loopback.
TEST_F(UdpShareTest, NatProbeWithTheRealProgram) {
  const char* bin = std::getenv("ZYV_TEST_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  fs::path program_dir = fs::path(bin) / "p2p_udp";
  // An unset build folder is a failure, but a program that was not built skips the test.
  if (!fs::exists(program_dir / "zyv-varo")) GTEST_SKIP() << "zyv-varo is not built";
  zyv::test::FakeStun a("127.0.0.2"), b("127.0.0.3");
  // Must be set before the probe, because the program receives its environment when it is started.
  env_.set("ZYVUDPX_STUN", a.address() + "," + b.address());
  util::set_program_dir(program_dir);
  Json cap = udp_nat_probe(store_);
  ASSERT_TRUE(cap.is_object()) << cap.dump();
  EXPECT_TRUE(cap.contains("nat")) << cap.dump();
  EXPECT_TRUE(cap["can_upload"].is_boolean()) << cap.dump();
  // The fallback answers carry a "reason", so its absence shows that the result came from the
  // program's own output.
  EXPECT_FALSE(cap.contains("reason")) << cap.dump();
  EXPECT_GE(a.requests() + b.requests(), 1);
  EXPECT_EQ(util::parse_json_strict(read_text(store_.state_dir / "nat.json")), cap);
}

}  // namespace
}  // namespace zyv::udp_share
