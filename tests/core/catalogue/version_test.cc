#include <gtest/gtest.h>

#include "util/version.h"

using zyv::util::parse_version;
using V = zyv::util::VersionTriple;

TEST(ParseVersion, Table) {
  struct Case {
    const char* text;
    V want;
  } cases[] = {
      {"1.0.37", {1, 0, 37}},
      {"1.0.38-beta", {1, 0, 38}},
      {"", {0, 0, 0}},
      // Only the digits of a piece count; the other characters are dropped.
      {"v1.2.3", {1, 2, 3}},
      {"v2.0", {2, 0, 0}},
      {"abc2", {2, 0, 0}},
      {"v1.0.38", {1, 0, 38}},
      {"1a2.b3c.x", {12, 3, 0}},
      {"1.0.37-rc1", {1, 0, 37}},
      {"2_3+4", {2, 3, 4}},
      {"1.2", {1, 2, 0}},
      {"1.2.3.4", {1, 2, 3}},
      {"10.20x.3", {10, 20, 3}},
      {"x1y8446744073709551615z.1", {18446744073709551615ull, 1, 0}},
      {"1x8446744073709551616.1", {0, 1, 0}},
      {"99999999999999999999.1.1", {0, 1, 1}},
      {"18446744073709551615.1", {18446744073709551615ull, 1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
  EXPECT_LT(parse_version("1.0.37"), parse_version("1.0.38"));
  EXPECT_LT(parse_version("1.0.37"), parse_version("1.1"));
}

// The deployed service's version from service.json in the machine folder.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "service_protocol/service_json.h"
#include "support/temp.h"

TEST(ServiceJson, DeployedVersion) {
  namespace fs = std::filesystem;
  zyv::testing::TempDir tmp;
  const fs::path& dir = tmp.path();
  zyv::testing::ScopedEnv env;
  env.set("ZYV_MACHINE_DIR", dir.string());
  auto put = [&](const std::string& s) { zyv::testing::write_text(dir / "service.json", s); };
  EXPECT_EQ(zyv::service::read_deployed_service_version(), "");
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"version":" 1.2.3 ","runtime_dir":"x"})", " 1.2.3 "},
      {R"({"version":5})", ""},
      {"\xEF\xBB\xBF{\"version\":\"1\"}", ""},
      {R"({"version":"1"} x)", ""},
      {R"(["version"])", ""},
  };
  for (const auto& c : cases) {
    put(c.text);
    EXPECT_EQ(zyv::service::read_deployed_service_version(), c.want) << c.text;
  }
  fs::remove_all(dir);
}
