// Catalogue reading: application cards, the refresh summary and entry lookup.
#include <gtest/gtest.h>

#include "catalogue/reading.h"

using zyv::Json;
using namespace zyv::catalogue;

// An empty id counts as absent and the name takes its place. Title, folder and program name then
// follow from the id: "ffmpeg" gives "ffmpeg_app.exe".
TEST(AppInfo, DefaultsAndFallbacks) {
  auto a = app_info_from_entry(Json::parse(R"({"id":"","name":"ffmpeg"})"));
  EXPECT_EQ(a.id, "ffmpeg");
  EXPECT_EQ(a.title, "ffmpeg");
  EXPECT_EQ(a.install_dir, "ffmpeg");
  EXPECT_EQ(a.exe, "ffmpeg_app.exe");
  EXPECT_TRUE(a.license_safe);
  EXPECT_FALSE(a.downloadable);

  // A title does not stand in for the id, so the values built from the id stay bare.
  auto t = app_info_from_entry(Json::parse(R"({"title":"Only"})"));
  EXPECT_EQ(t.id, "");
  EXPECT_EQ(t.install_dir, "");
  EXPECT_EQ(t.exe, "_app.exe");
  EXPECT_EQ(t.title, "Only");

  // An empty "desc" gives way to "description". A "deps" that is a string yields no list, and
  // "models" drops the number but keeps the empty string.
  auto d = app_info_from_entry(Json::parse(R"({"id":"x","desc":"","description":"long","deps":"a b",
      "models":["m1",2,""],"license_safe":false,"commercial_ok":true,"revoked":true,"exe":"x.exe",
      "install_dir":"xd","icon":"i","homepage_url":"h","docs_url":"d","tagline":" t ","category":"c"})"));
  EXPECT_EQ(d.description, "long");
  EXPECT_TRUE(d.deps.empty());
  EXPECT_EQ(d.models, (std::vector<std::string>{"m1", ""}));
  EXPECT_FALSE(d.license_safe);
  EXPECT_TRUE(d.revoked);
  EXPECT_EQ(d.exe, "x.exe");
  EXPECT_EQ(d.install_dir, "xd");
  EXPECT_EQ(d.tagline, " t ");  // copied, not trimmed

  // Only a real boolean counts: the string "false" is passed over and "commercial_ok" decides.
  // With neither given as a boolean the answer is true.
  EXPECT_TRUE(app_info_from_entry(Json::parse(R"({"license_safe":"false","commercial_ok":false})"))
                  .license_safe == false);
  EXPECT_TRUE(app_info_from_entry(Json::parse(R"({"license_safe":"false"})")).license_safe);
}

// Either a non-empty url or a non-empty array or object of files is enough. The files themselves
// are not examined: one with a path and no checksum counts.
TEST(AppInfo, Downloadable) {
  struct Case {
    const char* entry;
    bool want;
  } cases[] = {
      {R"({"url":"http://x"})", true},
      {R"({"url":""})", false},
      {R"({"files":[]})", false},
      {R"({"files":{"a":"b"}})", true},
      {R"({"files":[{"path":"a"}]})", true},
      {R"({"files":"a"})", false},
      {R"({"files":{}})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app_info_from_entry(Json::parse(c.entry)).downloadable, c.want) << c.entry;
}

// Elements that are not objects keep their place with default values, so positions in the list
// match those in the catalogue.
TEST(AppInfo, NonObjectElementGivesDefaults) {
  auto list = app_infos_from_entries(Json::parse(R"([1, {"id":"a"}, "x"])"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].exe, "_app.exe");
  EXPECT_EQ(list[1].id, "a");
  EXPECT_TRUE(list[2].license_safe);
}

TEST(ManifestResult, WithAndWithoutCatalogue) {
  auto none = manifest_result(std::nullopt);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.error, "清单未拉取");

  // Models are counted whatever their type, so three numbers give 3, while "deps" as an object
  // counts as 0.
  auto r = manifest_result(Catalogue(
      Json::parse(R"({"apps":[{"id":"a"},{"id":"b"}],"models":[1,2,3],"deps":{},"version":"7"})")));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.apps.size(), 2u);
  EXPECT_EQ(r.models, 3u);
  EXPECT_EQ(r.deps, 0u);
  EXPECT_EQ(r.version, "7");
  EXPECT_EQ(r.error, "");

  // A catalogue whose root is an array is still a fetched one: the result is ok, with no apps.
  auto odd = manifest_result(Catalogue(Json::parse("[1,2]")));
  EXPECT_TRUE(odd.ok);
  EXPECT_TRUE(odd.apps.empty());
  EXPECT_EQ(manifest_result(Catalogue(Json::parse(R"({"apps":{"a":{}}})"))).apps.size(), 0u);
}

TEST(FindEntry, ByIdThenName) {
  const Catalogue c(Json::parse(
      R"({"apps":[{"id":"","name":"ffmpeg","n":1},{"id":"tts","n":2},{"name":"tts","n":3}],
                          "deps":[], "models":{}})"));
  EXPECT_EQ((*find_manifest_entry(c, "apps", "ffmpeg"))["n"], 1);
  // "tts" is the id of the second element and the name of the third; the second wins. The lookup
  // below it shows that case matters.
  EXPECT_EQ((*find_manifest_entry(c, "apps", "tts"))["n"], 2);
  EXPECT_FALSE(find_manifest_entry(c, "apps", "TTS").has_value());
  EXPECT_FALSE(find_manifest_entry(c, "deps", "x").has_value());
  EXPECT_FALSE(find_manifest_entry(c, "models", "x").has_value());
  EXPECT_FALSE(find_manifest_entry(Catalogue(Json::parse("[]")), "apps", "x").has_value());
  // An empty key matches the first element without an id.
  EXPECT_EQ((*find_manifest_entry(c, "apps", ""))["n"], 1);
}
