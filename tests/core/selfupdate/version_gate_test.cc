// The running manager (1.0.37) against the catalogue's manager version and its minimum.
#include <gtest/gtest.h>

#include "selfupdate/version_gate.h"

namespace zyv::selfupdate {
namespace {

using catalogue::Catalogue;

// Takes Json instead of a string so that a table row can also hold a value of the wrong type, such
// as the number 38.
Catalogue with_manager_version(const Json& version) {
  return Catalogue(Json{{"manager", {{"version", version}}}});
}

TEST(ManifestManagerVersion, OnlyAStrictlyHigherTripleCounts) {
  struct Case {
    Json version;
    std::optional<std::string> want;
  };
  // Only the leading numbers are compared with 1.0.37, yet an accepted version is returned in
  // full, as 1.0.38-beta shows. Shorter texts count too: 1.1 wins on its second number, 2 on its
  // first.
  const Case cases[] = {
      {"1.0.37", std::nullopt},
      {"1.0.37-1", std::nullopt},
      {"1.0.37+b", std::nullopt},
      {"1.0.36", std::nullopt},
      {"v1.0.37", std::nullopt},
      {"", std::nullopt},
      {38, std::nullopt},
      {"1.0.38", "1.0.38"},
      {"1.0.38-beta", "1.0.38-beta"},
      {"1.1", "1.1"},
      {"2", "2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manifest_manager_version(with_manager_version(c.version)), c.want) << c.version;
  }
  // No catalogue, a manager that is not an object and a catalogue that is an array are all treated
  // as no newer version.
  EXPECT_EQ(manifest_manager_version(std::nullopt), std::nullopt);
  EXPECT_EQ(manifest_manager_version(Catalogue(Json{{"manager", "1.0.38"}})), std::nullopt);
  EXPECT_EQ(manifest_manager_version(Catalogue(Json::array())), std::nullopt);
}

TEST(RequiredManagerVersion, TheMinimumWhenItIsAboveTheLowest) {
  // The floor is 1.0.0. Missing, empty, non-text and lower minimums give the floor, and so does
  // 1.0.0-rc, whose numbers are no higher.
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "1.0.0"},
      {Json{{"min_manager_version", ""}}, "1.0.0"},
      {Json{{"min_manager_version", 2}}, "1.0.0"},
      {Json{{"min_manager_version", "0.9"}}, "1.0.0"},
      {Json{{"min_manager_version", "1.0.0-rc"}}, "1.0.0"},
      {Json{{"min_manager_version", "1.0.1"}}, "1.0.1"},
      {Json{{"min_manager_version", "1.0.38"}}, "1.0.38"},
  };
  for (const auto& [catalogue, want] : cases)
    EXPECT_EQ(required_manager_version(Catalogue(catalogue)), want) << catalogue.dump();
  EXPECT_EQ(required_manager_version(std::nullopt), "1.0.0");
}

TEST(ManagerVersionGate, RefusesOnlyBelowTheMinimum) {
  // None of these demands more than 1.0.37, so the gate stays open. The second argument, a failed
  // update, does not close it by itself.
  for (const char* min : {"1.0.37", "1.0.37+b", "1.0.36", ""}) {
    EXPECT_EQ(manager_version_gate(Catalogue(Json{{"min_manager_version", min}}), false),
              std::nullopt)
        << min;
    EXPECT_EQ(manager_version_gate(Catalogue(Json{{"min_manager_version", min}}), true),
              std::nullopt)
        << min;
  }
  EXPECT_EQ(manager_version_gate(Catalogue(), true), std::nullopt);
  EXPECT_EQ(manager_version_gate(std::nullopt, true), std::nullopt);

  // One step above the running version closes the gate. The flag then only picks the advice:
  // update from within the program, or fetch the manager from the website because the automatic
  // road has failed.
  const Catalogue demanding(Json{{"min_manager_version", "1.0.38"}});
  EXPECT_EQ(manager_version_gate(demanding, false),
            "当前管理器 1.0.37 低于服务器要求的最低版本 1.0.38，已禁止使用：点「检查并更新」"
            "升级后才能继续");
  EXPECT_EQ(manager_version_gate(demanding, true),
            "当前管理器 1.0.37 低于服务器要求的最低版本 1.0.38，已禁止使用；自动更新失败，"
            "请到官网 https://zyv.example 下载最新管理器覆盖安装");
}

}  // namespace
}  // namespace zyv::selfupdate
