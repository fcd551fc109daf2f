// The desktop's catalogue fetch with its speed sample against the mirror double, the cached
// catalogue as text, and the folder dialog through stand-in zenity and kdialog.
#include <sys/stat.h>

#include <algorithm>

#include "api/core/desktop_catalogue.h"
#include "core/api/desktop_fixture.h"
#include "doubles/mirror/mirror.h"
#include "util/files.h"
#include "util/json.h"
#include "util/json_io.h"

namespace zyv::api::testing {
namespace {

// Drives the catalogue fetch end to end: catalogue() builds the JSON, publish() writes it to disk,
// and core_on() starts a core whose "website" setting names that file. The manifest thus comes
// from a local path, and the only traffic the mirror sees is the speed sample of the dependency's
// archive.
class CatalogueTest : public DesktopApiTest {
 protected:
  void SetUp() override {
    DesktopApiTest::SetUp();
    // Both spellings are set so that a proxy configured in the environment does not come between
    // the sample and the loopback mirror.
    env_.set("no_proxy", "127.0.0.1");
    env_.set("NO_PROXY", "127.0.0.1");
    // 9 MiB is one more than the 8 MiB sample, so the ranged request asks for a real part of the
    // file.
    payload_ = doubles::pattern_bytes(9 << 20, 3);
    mirror_.add_file("/deps/ffmpeg.zip", payload_);
  }

  // A catalogue with one dependency of the given size served by the mirror, written where the
  // core's "website" setting points.
  Json catalogue(std::uint64_t size, bool with_dep = true) {
    Json deps = Json::array();
    if (with_dep) {
      // The declared size is independent of the payload the mirror serves. Tests can therefore
      // claim 10 GiB pending, or 10 bytes, without changing the served file.
      deps.push_back({{"name", "ffmpeg"},
                      {"version", "7.1"},
                      {"files",
                       {{{"path", "deps/ffmpeg/ffmpeg.zip"},
                         {"url", mirror_.url("/deps/ffmpeg.zip")},
                         {"sha256", util::sha256_hex(payload_)},
                         {"size", size}}}}});
    }
    return {{"version", "c1"}, {"apps", Json::array()}, {"deps", deps}};
  }
  fs::path publish(const Json& cat) {
    const fs::path file = tmp_.path() / "site" / "manifest.json";
    write_text(file, cat.dump());
    return file;
  }
  state::CoreHandlePtr core_on(const fs::path& manifest) {
    auto core = start_core();
    core->with([&](state::CoreState& s) { s.store.config["website"] = manifest.string(); });
    return core;
  }

  doubles::MirrorServer mirror_;
  std::string payload_;
};

TEST_F(CatalogueTest, WithoutCore) {
  EXPECT_EQ(core_fetch_catalogue(), PendingSummary{});
  EXPECT_EQ(core_catalogue(), PendingSummary{});
  EXPECT_EQ(core_manifest_value(), "");
}

TEST_F(CatalogueTest, FetchSamplesTheSpeed) {
  const std::uint64_t pending = 10ull << 30;
  auto core = core_on(publish(catalogue(pending)));
  const PendingSummary s = core_fetch_catalogue();
  EXPECT_EQ(s.pending, pending);
  EXPECT_GT(s.speed, 512.0);
  EXPECT_GE(s.remaining_seconds, 1);
  // The estimate is truncated, not rounded: 10737418240 bytes at 104857600 bytes per second is
  // 102.4, which gives 102.
  EXPECT_EQ(s.remaining_seconds, static_cast<std::int32_t>(static_cast<double>(pending) / s.speed));
  const auto reqs = mirror_.requests_for("/deps/ffmpeg.zip");
  ASSERT_EQ(reqs.size(), 1u);
  // Range ends are inclusive, so 0 to 8388607 is exactly 8388608 bytes, or 8 MiB.
  EXPECT_EQ(reqs[0].range, "bytes=0-8388607");
  EXPECT_EQ(reqs[0].status, 206);
  EXPECT_EQ(reqs[0].headers.at("cache-control"), "no-cache, no-store");
  EXPECT_EQ(reqs[0].headers.at("accept-encoding"), "identity");
  // An upper bound only, because a slow transfer may stop on time before the whole range has
  // arrived.
  EXPECT_LE(reqs[0].body_bytes, 8u << 20);
  // The catalogue is cached; the summary of the cache has no estimate.
  EXPECT_EQ(Json::parse(core_manifest_value()), util::sorted_members(catalogue(pending)));
  const PendingSummary cached = core_catalogue();
  EXPECT_EQ(cached.pending, pending);
  EXPECT_EQ(cached.speed, 0.0);
  EXPECT_EQ(cached.remaining_seconds, 0);
  EXPECT_TRUE(core->with([](state::CoreState& st) { return st.catalogue.has_value(); }));
}

TEST_F(CatalogueTest, SmallPendingGetsOneSecond) {
  core_on(publish(catalogue(10)));
  const PendingSummary s = core_fetch_catalogue();
  EXPECT_GT(s.speed, 512.0);
  // 10 bytes at more than 512 bytes per second is under 0.02 s, which would truncate to 0. Pending
  // work with a measured speed reports at least one second.
  EXPECT_EQ(s.remaining_seconds, 1);
}

TEST_F(CatalogueTest, FailedSampleStatusesGiveNoSpeed) {
  for (int status : {416, 404}) {
    mirror_.clear_faults();
    mirror_.set_fault("/deps/ffmpeg.zip", {.status = status});
    EXPECT_EQ(probe_download_speed(catalogue::Catalogue(catalogue(100))), 0.0) << status;
  }
  // The remaining cases offer nothing to sample: an empty catalogue, a dependency without files,
  // and a root that is an array instead of an object. Each must give zero and not throw.
  EXPECT_EQ(probe_download_speed(catalogue::Catalogue()), 0.0);
  EXPECT_EQ(probe_download_speed(
                catalogue::Catalogue(Json{{"deps", Json::array({Json{{"name", "x"}}})}})),
            0.0);
  EXPECT_EQ(probe_download_speed(catalogue::Catalogue(Json::array())), 0.0);
}

TEST_F(CatalogueTest, NothingPendingSendsNoRequest) {
  core_on(publish(catalogue(0, false)));
  const PendingSummary s = core_fetch_catalogue();
  EXPECT_EQ(s.pending, 0u);
  EXPECT_EQ(s.speed, 0.0);
  EXPECT_EQ(s.remaining_seconds, 0);
  EXPECT_TRUE(mirror_.requests().empty());
}

TEST_F(CatalogueTest, ThrottledBodyStopsAfterAboutThreeSeconds) {
  // At 256 KiB per second the 8 MiB range would take 32 s, so ending within 6 s shows that the
  // time limit stopped it. The speed bounds sit loosely around 256 KiB to tolerate scheduling
  // noise.
  mirror_.set_throttle(256 * 1024);
  const auto t0 = std::chrono::steady_clock::now();
  const double speed = probe_download_speed(catalogue::Catalogue(catalogue(100)));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(6000));
  EXPECT_GT(speed, 100.0 * 1024);
  EXPECT_LT(speed, 400.0 * 1024);
}

TEST_F(CatalogueTest, FailedFetchKeepsTheCachedCatalogue) {
  const fs::path site = publish(catalogue(1000));
  core_on(site);
  ASSERT_EQ(core_fetch_catalogue().pending, 1000u);
  const std::string before = core_manifest_value();
  // With the manifest gone the second fetch fails, and its summary has to come from the catalogue
  // cached by the first.
  fs::remove(site);
  const PendingSummary again = core_fetch_catalogue();
  EXPECT_EQ(again.pending, 1000u);
  EXPECT_EQ(core_manifest_value(), before);
}

TEST_F(CatalogueTest, FirstFetchFailingGivesZeros) {
  core_on(tmp_.path() / "missing" / "manifest.json");
  EXPECT_EQ(core_fetch_catalogue(), PendingSummary{});
  EXPECT_EQ(core_manifest_value(), "");
}

// The summary is asked every poll: the GPU tool behind the torch build runs at most once per
// process (earlier tests of this binary may already have asked it), never once per summary.
TEST_F(CatalogueTest, TheSummaryAsksTheGpuToolAtMostOncePerProcess) {
  const fs::path bin = tmp_.path() / "bin";
  fs::create_directories(bin);
  // Each run appends one line to "runs", so counting newlines counts invocations.
  write_text(bin / "nvidia-smi", R"(#!/bin/sh
echo run >> "$(dirname "$0")/runs"
echo 'NVIDIA X, 12.0'
)");
  ::chmod((bin / "nvidia-smi").c_str(), 0755);
  env_.set("PATH", bin.string() + ":/usr/bin:/bin");
  core_on(publish(catalogue(1000)));
  ASSERT_EQ(core_fetch_catalogue().pending, 1000u);
  const auto runs = [&] {
    std::error_code ec;
    // No file means no run yet. The zero is spelled as ptrdiff_t because both returns must deduce
    // the same type as std::count.
    if (!fs::exists(bin / "runs", ec)) return std::ptrdiff_t{0};
    const std::string text = read_text(bin / "runs");
    return std::count(text.begin(), text.end(), '\n');
  };
  const auto before = runs();
  EXPECT_GE(before, 1);  // the fetch's own summary asked the stand-in
  for (int i = 0; i < 3; ++i) EXPECT_EQ(core_catalogue().pending, 1000u);
  EXPECT_LE(runs() - before, 1);
}

// --- folder dialog --------------------------------------------------------------------------

class PickerTest : public DesktopApiTest {
 protected:
  void SetUp() override {
    DesktopApiTest::SetUp();
    bin_ = tmp_.path() / "bin";
    fs::create_directories(bin_);
    env_.set("PATH", bin_.string() + ":/usr/bin:/bin");
  }
  // A dialog stand-in: writes its arguments one per line to <name>.args, prints `out`, exits
  // with `code`.
  void tool(const std::string& name, const std::string& out, int code = 0) {
    // The output is kept in its own file and printed with cat, so quotes, blanks and newlines in
    // it need no shell escaping.
    write_text(bin_ / (name + ".out"), out);
    // The arguments file is overwritten on each run, so args() shows the latest call only.
    write_text(bin_ / name, "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" > \"$d/" + name +
                                ".args\"\ncat \"$d/" + name + ".out\"\nexit " +
                                std::to_string(code) + "\n");
    ::chmod((bin_ / name).c_str(), 0755);
  }
  std::string args(const std::string& name) { return read_text(bin_ / (name + ".args")); }
  fs::path bin_;
};

TEST_F(PickerTest, Zenity) {
  tool("zenity", "  /home/u/草稿 it's\n");
  // Both tools are present here; a result of "/never" would mean kdialog was preferred over
  // zenity.
  tool("kdialog", "/never");
  // The blanks and newline around the printed path are trimmed, while the inner space and
  // apostrophe survive.
  EXPECT_EQ(core_pick_folder("/home/u/it's"), "/home/u/草稿 it's");
  EXPECT_EQ(args("zenity"),
            "--file-selection\n--directory\n--title=选择剪映草稿目录\n--filename=/home/u/it's/\n");
  // An empty start folder drops the --filename argument altogether.
  EXPECT_EQ(core_pick_folder(""), "/home/u/草稿 it's");
  EXPECT_EQ(args("zenity"), "--file-selection\n--directory\n--title=选择剪映草稿目录\n");
  // A non-zero exit discards the output, even though a path was printed.
  tool("zenity", "/x", 1);
  EXPECT_EQ(core_pick_folder("/a"), "");
}

TEST_F(PickerTest, KdialogAndNeither) {
  tool("kdialog", "/home/u/drafts\n");
  EXPECT_EQ(core_pick_folder("/start 'q'"), "/home/u/drafts");
  // Unlike with zenity, the start folder is passed without an added slash, and its space and
  // quotes stay within one argument.
  EXPECT_EQ(args("kdialog"), "--getexistingdirectory\n/start 'q'\n--title\n选择剪映草稿目录\n");
  // A successful exit with empty output also counts as no choice.
  tool("kdialog", "", 0);
  EXPECT_EQ(core_pick_folder("/s"), "");
  fs::remove(bin_ / "kdialog");
  EXPECT_EQ(core_pick_folder("/s"), "");
}

}  // namespace
}  // namespace zyv::api::testing
