// The self-check report of a fresh temporary data root: facts, summary, checks and their
// line, dependencies only with a catalogue, the service-sync record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diag/selfcheck.h"
#include "doubles/mirror/mirror.h"
#include "store/store.h"
#include "support/temp.h"

namespace zyv::diag {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the whole self-check against a store in a temporary folder and a mirror server on this
// machine, so which network checks pass is settled by the setup. Each test changes the store's
// config or passes a catalogue, then reads the resulting JSON or address. The members are
// destroyed in reverse order, so the store and the mirror go before the environment and the folder
// they were set up with.
class SelfcheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is redirected before the store is opened, so that opening it already runs
    // under the isolated settings.
    testing::isolate(env_, tmp_.path());
    auto s = store::Store::open((tmp_ / "data").string());
    ASSERT_TRUE(s) << s.error().full();
    store_ = std::move(*s);
    store_.config["website"] = mirror_.base() + "/";
    // Port 1 on loopback normally has no listener, so the upload check fails without leaving the
    // machine.
    store_.config["log_endpoint"] = "127.0.0.1:1";
  }

  testing::TempDir tmp_;
  testing::ScopedEnv env_;
  doubles::MirrorServer mirror_;
  store::Store store_;
};

TEST_F(SelfcheckTest, ReportOfAFreshRootWithoutCatalogue) {
  const Json r = selfcheck_snapshot(store_, std::nullopt, "boot");
  ASSERT_TRUE(r.is_object());
  for (const char* key : {"argv", "cwd", "dirs", "elevated", "exe", "exe_sha256", "free_gb", "os",
                          "pid", "root", "extra", "checks", "checks_line", "sync"})
    EXPECT_TRUE(r.contains(key)) << key;
  EXPECT_FALSE(r.contains("deps"));
  EXPECT_FALSE(r.contains("deps_status"));
  EXPECT_EQ(r["root"], store_.root.string());

  const Json& extra = r["extra"];
  EXPECT_EQ(extra["tag"], "boot");
  EXPECT_EQ(extra["manager_version"], "1.0.37");
  EXPECT_EQ(extra["service_version"], "");
  EXPECT_EQ(extra["deployed_service_version"], "");
  EXPECT_EQ(extra["service_home"], (tmp_ / "machine" / "service").string());
  EXPECT_EQ(extra["device"], store_.device_id);
  EXPECT_EQ(extra["consent"], store_.consent);
  EXPECT_EQ(extra["layout_rev"], 0);
  EXPECT_EQ(extra["manifest_version"], "");

  // The number of checks is fixed, and the two network checks are read below by position, so a
  // check added or moved ahead of them shifts indexes 10 and 11.
  ASSERT_EQ(r["checks"].size(), 18u);
  for (const auto& c : r["checks"]) {
    EXPECT_EQ(c.size(), 3u);
    EXPECT_TRUE(c["id"].is_string() && c["ok"].is_boolean() && c["detail"].is_string());
  }
  const std::string line = r["checks_line"];
  // The match stops after "disk_free=" because that result depends on the machine's disk.
  EXPECT_THAT(line, StartsWith("root_writable=ok disk_free="));
  EXPECT_THAT(line, HasSubstr("dir_models=FAIL dir_apps=FAIL scm_query=FAIL"));
  // The mirror has no manifest.json and answers 404, yet net_manifest is ok: an answer from the
  // server is enough for this check, and the detail keeps the status.
  EXPECT_THAT(line, HasSubstr("net_manifest=ok net_upload=FAIL"));
  EXPECT_THAT(line, EndsWith("scm_recovery=FAIL"));
  EXPECT_EQ(r["checks"][10]["detail"].get<std::string>().find("HTTP 404"), 0u);
  EXPECT_THAT(r["checks"][10]["detail"].get<std::string>(),
              EndsWith(" · " + mirror_.base() + "/manifest.json"));
  EXPECT_THAT(r["checks"][11]["detail"].get<std::string>(),
              EndsWith(" · http://127.0.0.1:1/zyv/log/upload"));

  // With no sync recorded yet, the record still has all four keys, holding zeros and empty
  // strings.
  EXPECT_EQ(r["sync"], Json::parse(R"({"at":0,"detail":"","started_at":0,"state":""})"));
}

TEST_F(SelfcheckTest, ACatalogueAddsItsVersionAndTheDependencies) {
  const Json catalogue = Json::parse(R"({"version":"c-7","deps":[
      {"name":"ffmpeg","version":"7.1","url":"http://127.0.0.1:1/f.zip","sha256":"ab"}]})");
  const Json r = selfcheck_snapshot(store_, catalogue::Catalogue(catalogue), "upload");
  EXPECT_EQ(r["extra"]["manifest_version"], "c-7");
  EXPECT_EQ(r["extra"]["tag"], "upload");
  ASSERT_TRUE(r["deps"].is_array());
  ASSERT_EQ(r["deps_status"].size(), 1u);
  // Comparing the whole object also shows that the url and sha256 of the catalogue entry are not
  // carried into the status.
  EXPECT_EQ(r["deps_status"][0],
            Json::parse(R"({"installed":false,"name":"ffmpeg","version":"7.1"})"));
}

TEST_F(SelfcheckTest, AddressesHandedToTheChecks) {
  // Outer spaces go first, then all trailing slashes, and the file name is added unless the
  // address already ends in .json. So " / " shrinks to "/", then to nothing, and ends as
  // "/manifest.json".
  const std::pair<const char*, const char*> cases[] = {
      {"http://site.example/a///", "http://site.example/a/manifest.json"},
      {"  http://site.example/c.json  ", "http://site.example/c.json"},
      {"/srv/catalogue/", "/srv/catalogue/manifest.json"},
      {" / ", "/manifest.json"},
  };
  for (const auto& [website, want] : cases) {
    store_.config["website"] = website;
    EXPECT_EQ(selfcheck_manifest_url(store_), want) << website;
  }
  EXPECT_EQ(selfcheck_upload_url(store_), "http://127.0.0.1:1/zyv/log/upload");
  // With the key gone, the built-in endpoint is used instead of an empty address.
  store_.config.erase("log_endpoint");
  EXPECT_EQ(selfcheck_upload_url(store_), "http://log.zyv.example:14448/zyv/log/upload");
}

}  // namespace
}  // namespace zyv::diag
