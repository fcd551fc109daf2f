/*
 * Checks the plain records that describe an installation: progress, outcome, the licence details
 * of a manually fetched model, and the units to install. The records are built in memory from
 * literal JSON, so no store or file is involved. The unit cases run the same entries through the
 * model and the dependency builder, which shows where the two differ.
 */
#include <gtest/gtest.h>

#include "records/dep_entry.h"
#include "records/records.h"

namespace {

using namespace zyv::records;
using zyv::Json;

TEST(InstallRecords, EmptyProgressRecord) {
  InstallProgress p;
  EXPECT_EQ(p.label, "");
  EXPECT_EQ(p.received, 0u);
  EXPECT_FALSE(p.total);
  EXPECT_FALSE(p.eta_seconds);
  EXPECT_EQ(p.speed_bps, 0.0);
  EXPECT_TRUE(p.files.empty());
  EXPECT_EQ(DownloadFileProgress{}.stage, "downloading");
}

TEST(InstallRecords, OutcomeForms) {
  InstallOutcome ok = InstallOutcome::success();
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.status, "done");
  EXPECT_EQ(ok.message, "");
  InstallOutcome bad = InstallOutcome::failed("下载失败");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.status, "failed");
  EXPECT_EQ(bad.message, "下载失败");
  EXPECT_TRUE(bad.manual_models.empty() && bad.manual_model_infos.empty());
}

TEST(InstallRecords, ManualModelInfoTakesNonEmptyTexts) {
  // Each member covers one rule: an empty text counts as absent, a real text is taken, and a
  // number is dropped rather than converted to text.
  Json entry = Json::parse(R"({"license": "", "license_url": "https://l.example",
                               "download_url": 5, "manual": 3})");
  ManualModelInfo m = ManualModelInfo::from_entry("whisper", entry);
  EXPECT_EQ(m.id, "whisper");
  EXPECT_EQ(m.license, std::nullopt);
  EXPECT_EQ(m.license_url, "https://l.example");
  EXPECT_EQ(m.download_url, std::nullopt);
  EXPECT_EQ(m.manual, std::nullopt);
  // An entry that is a JSON string instead of an object must still give a record without a
  // licence, not an exception.
  EXPECT_EQ(ManualModelInfo::from_entry("x", Json("text")).license, std::nullopt);
}

TEST(InstallRecords, Units) {
  struct Case {
    Json entry;
    const char* model_version;
    const char* dep_version;
  } cases[] = {
      {Json::object(), "1.0", ""},
      {Json{{"version", ""}}, "1.0", ""},
      {Json{{"version", 2}}, "1.0", ""},
      {Json{{"version", "3.1"}}, "3.1", "3.1"},
  };
  // An empty, numeric or missing version falls back to "1.0" for a model but to an empty text for
  // a dependency. The dependency label then ends in the space after the name, as in "依赖 ffmpeg ".
  for (const auto& c : cases) {
    InstallUnit m = model_unit("m1", c.entry, "/root");
    EXPECT_EQ(m.kind, "model");
    EXPECT_EQ(m.version, c.model_version) << c.entry;
    EXPECT_EQ(m.label, std::string("模型 m1 ") + c.model_version);
    EXPECT_EQ(m.target, std::filesystem::path("/root/models"));
    EXPECT_EQ(m.entry, c.entry);
    EXPECT_EQ(m.install_dir, "");

    InstallUnit d = dep_unit("ffmpeg", c.entry, "/root");
    EXPECT_EQ(d.kind, "dep");
    EXPECT_EQ(d.version, c.dep_version) << c.entry;
    EXPECT_EQ(d.label, std::string("依赖 ffmpeg ") + c.dep_version);
    EXPECT_EQ(d.target, std::filesystem::path("/root"));
  }
  InstallUnit a = InstallUnit::create("app", "tts", "1.2", "配音 1.2", Json{{"id", "tts"}},
                                      "/g/tts/1.2", "tts", "tts-app");
  InstallUnit copy = a;
  // The unit owns its entry, so editing the copy must not reach the original.
  copy.entry["id"] = "changed";
  EXPECT_EQ(a.entry["id"], "tts");
  EXPECT_EQ(a.exe, "tts-app");
}

}  // namespace
