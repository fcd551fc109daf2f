/*
 * Checks how the libtorch variant is chosen from the GPU tool's output and how that variant, the
 * catalogue and the store decide which dependencies get planned. Parsing and the rules are tested
 * on plain values first. Fake nvidia-smi scripts on PATH then drive the real query, and a
 * hand-filled store drives planning and the status report. PATH is shared by the whole process, so
 * these tests must not run in parallel threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "install/deps.h"
#include "test_util.h"
#include "util/json_io.h"

namespace {

namespace fs = std::filesystem;
using namespace zyv::install;
using namespace zyv::test;
using namespace zyv::testing;
using zyv::Json;
namespace catalogue = zyv::catalogue;

// The second field decides when it is a number: 9.0 still gives cu126 and 10.0 gives cu128. When
// it is text such as [N/A], the GPU name decides instead. Without a comma there is no second
// field, and the answer is cu126 even for a name that would otherwise give cu128.
TEST(TorchVariant, FromQueryOutput) {
  struct Case {
    const char* out;
    const char* want;
  } cases[] = {
      {"NVIDIA GeForce RTX 4090, 12.0\n", "libtorch_cu128"},
      {"NVIDIA GeForce RTX 4090, 8.9\n", "libtorch_cu126"},
      {"NVIDIA GeForce RTX 5090, 8.9\r\n", "libtorch_cu126"},  // a number wins over the name
      {"nvidia geforce rtx 5080, [N/A]\n", "libtorch_cu128"},
      {"NVIDIA B200, 9.0\n", "libtorch_cu126"},
      {"NVIDIA B200\n", "libtorch_cu126"},  // no comma
      {"NVIDIA B100, n/a", "libtorch_cu128"},
      {"Tesla T4,  7.5 \nNVIDIA B200, 10.0\n", "libtorch_cu126"},  // only the first GPU
      {"", "libtorch_cu126"},
      {"\n", "libtorch_cu126"},
      {"X, 10.0, extra", "libtorch_cu128"},
      {"\xff\xfe RTX 50, bad", "libtorch_cu128"},  // invalid bytes are replaced, not fatal
  };
  for (const auto& c : cases) EXPECT_EQ(torch_variant_from_output(c.out), c.want) << c.out;
}

// Puts a fake nvidia-smi first on PATH for this test process.
class FakeGpuTool : public ::testing::Test {
 protected:
  void install(const std::string& body) {
    write_text(dir_.path() / "nvidia-smi", "#!/bin/sh\n" + body);
    fs::permissions(dir_.path() / "nvidia-smi", fs::perms::owner_all);
    // The new value is built in full before setenv runs, because the pointer from getenv may not
    // survive the change. The old PATH stays behind the fake folder, so the script still finds
    // sleep.
    const char* old = std::getenv("PATH");
    ::setenv("PATH", (dir_.path().string() + ":" + (old ? old : "/usr/bin:/bin")).c_str(), 1);
  }
  TempDir dir_;
};

TEST_F(FakeGpuTool, Cu126Driver) {
  install("echo 'NVIDIA GeForce RTX 3060, 8.6'\n");
  EXPECT_EQ(torch_variant(), "libtorch_cu126");
}

TEST_F(FakeGpuTool, Cu128Driver) {
  // The script exits with 9 unless both arguments match in this order. A failed query gives cu126,
  // so getting cu128 also proves the command line. The second GPU's 8.6 must not count.
  install(
      "[ \"$1\" = --query-gpu=name,compute_cap ] && [ \"$2\" = --format=csv,noheader,nounits ] "
      "|| exit 9\n"
      "echo 'NVIDIA GeForce RTX 5090, 12.0'\necho 'NVIDIA GeForce RTX 3060, 8.6'\n");
  EXPECT_EQ(torch_variant(), "libtorch_cu128");
}

TEST_F(FakeGpuTool, FailingDriver) {
  // The output alone would give cu128; the exit status 6 must make it worthless.
  install("echo 'NVIDIA GeForce RTX 5090, 12.0'\necho 'NVIDIA-SMI has failed' >&2\nexit 6\n");
  EXPECT_EQ(torch_variant(), "libtorch_cu126");
}

TEST_F(FakeGpuTool, HangingDriverIsCutOff) {
  install("read x\nsleep 30\necho 'X, 12.0'\n");  // stdin is /dev/null: read returns at once
  auto t0 = std::chrono::steady_clock::now();
  // The limit of 300 ms ends the query long before the 30 s sleep does. The script's late 12.0
  // would give cu128, so cu126 shows that it was not waited for.
  EXPECT_EQ(torch_variant({.gpu_query_timeout = std::chrono::milliseconds(300)}), "libtorch_cu126");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST(TorchVariant, NoToolAtAll) {
  const char* old = std::getenv("PATH");
  // Copied into a string, since the pointer from getenv may be invalid once setenv has replaced
  // the value.
  std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent-zyv", 1);
  EXPECT_EQ(torch_variant(), "libtorch_cu126");
  ::setenv("PATH", saved.c_str(), 1);
}

// A rule that is missing, empty or of the wrong type does not restrict anything, so the entry
// applies. Names in a string are separated by commas or spaces and compared with case. A semicolon
// does not end a name: "libtorch_cu126;" fails to match libtorch_cu126, while the name after the
// space in the next row matches. In an array, names are trimmed and the number 5 is passed over.
TEST(DepApplies, TorchRules) {
  struct Case {
    Json entry;
    const char* variant;
    bool want;
  } cases[] = {
      {Json::object(), "libtorch_cu126", true},
      {{{"when", "x"}}, "libtorch_cu126", true},
      {{{"when", Json::object()}}, "libtorch_cu126", true},
      {{{"when", {{"os", "win"}}}}, "libtorch_cu126", true},
      {{{"when", {{"torch", "libtorch_cu128"}}}}, "libtorch_cu126", false},
      {{{"when", {{"torch", " libtorch_cu126,libtorch_cu128 "}}}}, "libtorch_cu126", true},
      {{{"when", {{"torch", "libtorch_cu126;\tlibtorch_cu128"}}}}, "libtorch_cu126", false},
      {{{"when", {{"torch", "libtorch_cu126; libtorch_cu128"}}}}, "libtorch_cu128", true},
      {{{"when", {{"torch", Json::array({" libtorch_cu128 ", 5, ""})}}}}, "libtorch_cu128", true},
      {{{"when", {{"torch", Json::array({"libtorch_cu128"})}}}}, "libtorch_cu126", false},
      {{{"when", {{"torch", Json::array()}}}}, "libtorch_cu126", true},
      {{{"when", {{"torch", ""}}}}, "libtorch_cu126", true},
      {{{"when", {{"torch", 12}}}}, "libtorch_cu126", true},
      {{{"when", {{"torch", "LIBTORCH_CU126"}}}}, "libtorch_cu126", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dep_applies(c.entry, c.variant), c.want) << c.entry.dump();
}

// Names starting with libtorch are accepted by prefix, so libtorchX passes; the others must match
// exactly. Case matters in both.
TEST(KnownDeps, Names) {
  for (const char* n : {"ffmpeg", "ort_cuda", "runtime", "libtorch", "libtorch_cu126", "libtorchX"})
    EXPECT_TRUE(is_known_dep(n)) << n;
  for (const char* n : {"", "FFMPEG", "ffmpeg2", "libtorc", "LIBTORCH_cu126", "Runtime"})
    EXPECT_FALSE(is_known_dep(n)) << n;
}

struct DepsFixture : ::testing::Test {
  TempDir t;
  zyv::store::Store store;
  std::string sha = std::string(64, 'c');
  // The store is not opened from disk: a root and an empty config object are all these tests give
  // it.
  DepsFixture() {
    store.root = t.path();
    store.config = Json::object();
  }
  void record(const std::string& name, const std::string& version, const std::string& digest) {
    store.record_dep_installed(name, version, digest);
  }
};

TEST_F(DepsFixture, PlansWhatIsNotInPlace) {
  Json cat = {
      {"deps",
       Json::array({
           {{"name", "ffmpeg"},
            {"version", "7.1"},
            {"url", "http://m/ff.zip"},
            {"sha256", sha},
            {"extract", {{"from", "ff"}, {"to", "deps/ffmpeg"}}}},
           {{"name", "runtime"},
            {"version", "2"},
            {"url", "http://m/rt.zip"},
            {"extract", {{"from", "rt"}, {"to", "deps/runtime"}}}},
           {{"name", "libtorch_cu128"},
            {"url", "http://m/t.7z"},
            {"when", {{"torch", "libtorch_cu126"}}},
            {"extract", {{"from", "t"}, {"to", "deps/torch"}}}},
           {{"name", "ort_cuda"}},  // nothing to download
           {{"name", "extra"}, {"url", "http://m/e.zip"}, {"when", {{"torch", "libtorch_cu128"}}}},
           {{"name", "extra2"}, {"url", "http://m/e2.zip"}},
           {{"name", 5}, {"url", "http://m/n.zip"}},
       })}};
  // ffmpeg: recorded and on disk; runtime: recorded but its files are gone.
  write_text(t.path() / "deps" / "ffmpeg" / "ffmpeg", "x");
  record("ffmpeg", "7.1", sha);
  // The catalogue entry for runtime has no sha256, so the record carries an empty digest to agree
  // with it. Only the missing files then keep it from counting as installed.
  record("runtime", "2", "");

  // ffmpeg drops out as in place, ort_cuda for having no url, and the entry named 5 because its
  // name is not a string. The two extra entries are not known names and were not asked for.
  auto units = pending_deps_for(store, catalogue::Catalogue(cat), {}, "libtorch_cu126");
  std::vector<std::string> ids;
  for (const auto& u : units) ids.push_back(u.id);
  // A known dependency is planned whatever its "when" says.
  EXPECT_EQ(ids, (std::vector<std::string>{"runtime", "libtorch_cu128"}));
  EXPECT_EQ(units[0].kind, "dep");
  EXPECT_EQ(units[0].label, "依赖 runtime 2");
  EXPECT_EQ(units[0].version, "2");
  EXPECT_EQ(units[0].target, t.path());
  // The trailing space stays because this entry has no version to follow the name.
  EXPECT_EQ(units[1].label, "依赖 libtorch_cu128 ");
  EXPECT_EQ(units[0].entry, zyv::util::sorted_members(cat["deps"][1]));  // read in sorted order

  // Wanted names beyond the known set, when their rule applies.
  units = pending_deps_for(store, catalogue::Catalogue(cat), {"extra", "extra2"}, "libtorch_cu126");
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[2].id, "extra2");
  units = pending_deps_for(store, catalogue::Catalogue(cat), {"extra", "extra2"}, "libtorch_cu128");
  // Now extra applies too. The fourth unit also shows that libtorch_cu128 is still planned,
  // although its own rule names cu126. Units keep catalogue order, which puts extra third.
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[2].id, "extra");

  EXPECT_EQ(deps_without_payload(catalogue::Catalogue(cat)), std::vector<std::string>{"ort_cuda"});

  auto entries = dep_entries(store, catalogue::Catalogue(cat));
  // Only known names are listed, with or without a url: ffmpeg, runtime, libtorch_cu128 and
  // ort_cuda.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (DepEntry{"ffmpeg", "7.1", true, sha}));
  EXPECT_EQ(entries[1].name, "runtime");
  // A record alone is not enough: runtime is recorded, but its files are gone.
  EXPECT_FALSE(entries[1].installed);
  EXPECT_EQ(entries[3].name, "ort_cuda");
  EXPECT_TRUE(dep_entries(store, std::nullopt).empty());
  EXPECT_TRUE(dep_entries(store, catalogue::Catalogue(Json{{"deps", "x"}})).empty());

  // The report keeps the two facts apart: mark tells whether an install is recorded, disk what the
  // files show. So runtime has mark true beside a message about its empty folder, and ort_cuda,
  // with no extract target, cannot be checked.
  auto report = deps_status_report(store, catalogue::Catalogue(cat));
  ASSERT_EQ(report.size(), 4u);
  EXPECT_EQ(report[0].dump(), R"({"disk":"ok","mark":true,"name":"ffmpeg","version":"7.1"})");
  EXPECT_EQ(report[1]["disk"], (t.path() / "deps" / "runtime").string() + " 里没有文件");
  EXPECT_EQ(report[1]["mark"], true);
  EXPECT_EQ(report[2]["version"], "");
  EXPECT_EQ(report[3]["disk"], "清单里没有 files 明细，无法核对");
}

TEST_F(DepsFixture, PendingDepsAsksTheGpuToolOnce) {
  TempDir tool;
  // Each run of the script appends one line to calls, so the file's text counts the queries.
  write_text(tool.path() / "nvidia-smi",
             "#!/bin/sh\necho x >> '" + (tool.path() / "calls").string() + "'\necho 'G, 12.0'\n");
  fs::permissions(tool.path() / "nvidia-smi", fs::perms::owner_all);
  const char* old = std::getenv("PATH");
  ::setenv("PATH", (tool.path().string() + ":" + (old ? old : "/usr/bin:/bin")).c_str(), 1);
  Json cat = {{"deps", Json::array({{{"name", "extra"},
                                     {"url", "http://m/e.zip"},
                                     {"when", {{"torch", "libtorch_cu128"}}}},
                                    {{"name", "ffmpeg"}, {"url", "http://m/f.zip"}}})}};
  auto units = pending_deps(store, catalogue::Catalogue(cat), {"extra"});
  // The reported 12.0 gives cu128, which lets extra through its rule; ffmpeg is planned as a known
  // name.
  EXPECT_EQ(units.size(), 2u);
  EXPECT_EQ(read_text(tool.path() / "calls"), "x\n");
  pending_deps(store, catalogue::Catalogue(), {});  // asked even when there is nothing to plan
  EXPECT_EQ(read_text(tool.path() / "calls"), "x\nx\n");
}

}  // namespace
