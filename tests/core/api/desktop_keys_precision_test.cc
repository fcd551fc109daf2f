// The key status and the precision advice on the core in the process slot.
#include <sys/stat.h>

#include "api/core/keys_precision.h"
#include "core/api/desktop_fixture.h"
#include "util/json.h"

namespace zyv::api::testing {
namespace {

// Checks that the key status tells whether a key is set without showing it, and that the precision
// advice follows the chosen mode and what nvidia-smi prints. The key tests compare the status text
// with the settings in memory and the files on disk. The precision tests put a shell script in the
// tool's place; its answer is kept for the process, so it must be written before the first
// question.
TEST_F(DesktopApiTest, KeysWithoutCore) {
  EXPECT_EQ(core_keys_json(), "{}");
  EXPECT_EQ(core_key_status().dump(), "{}");
  core_set_api_keys("telecom", "k");  // nothing to change, nothing fails
  EXPECT_EQ(core_keys_json(), "{}");
}

TEST_F(DesktopApiTest, KeysOnTheCoreNeverLeaveIt) {
  auto core = start_core();
  core_set_api_keys("siliconflow", "sk-SECRET-one");
  // The name is matched by case, so "Telecom" changes nothing: telecom stays unset and the
  // settings hold one key.
  core_set_api_keys("Telecom", "sk-SECRET-two");
  const std::string status = core_keys_json();
  EXPECT_EQ(status,
            R"({"siliconflow":{"set":true,"mask":"****"},"telecom":{"set":false,"mask":""},)"
            R"("zhisheng":{"set":false,"mask":""}})");
  EXPECT_TRUE(core->with([](state::CoreState& s) {
    return s.store.config["keys"] == Json{{"siliconflow", "sk-SECRET-one"}};
  }));
  EXPECT_EQ(core_key_status().dump(), status);  // the value the text is written from
  // A key of blanks clears the stored one.
  core_set_api_keys("siliconflow", "   ");
  EXPECT_EQ(core_keys_json().find("true"), std::string::npos);
  // No key character in any file of the data root but the settings file once saved.
  core_set_api_keys("zhisheng", "sk-SECRET-three");
  core->with([](state::CoreState& s) { ASSERT_TRUE(s.store.save_config()); });
  for (auto& e : fs::recursive_directory_iterator(root_a())) {
    if (!e.is_regular_file() || e.path().filename() == "zyv_config.json") continue;
    EXPECT_EQ(read_text(e.path()).find("SECRET"), std::string::npos) << e.path();
  }
  struct stat st {};
  ASSERT_EQ(::stat((root_a() / "config" / "zyv_config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

class PrecisionTest : public DesktopApiTest {
 protected:
  // The base sets up the temporary folder and the environment first. The bin folder leads PATH,
  // and the system folders stay for the commands the scripts use.
  void SetUp() override {
    DesktopApiTest::SetUp();
    bin_ = tmp_.path() / "bin";
    fs::create_directories(bin_);
    env_.set("PATH", bin_.string() + ":/usr/bin:/bin");
  }
  void smi(const std::string& body) {
    write_text(bin_ / "nvidia-smi", "#!/bin/sh\n" + body + "\n");
    ::chmod((bin_ / "nvidia-smi").c_str(), 0755);
  }
  fs::path bin_;
};

TEST_F(PrecisionTest, OnWithoutACardAndWithoutCore) {
  EXPECT_EQ(
      core_precision_json(),
      R"({"mode":"auto","effective":false,"gpu":"","cc":0.0,"vram_mb":0,"note":"没有检测到 N 卡，按原精度运行。"})");
  auto core = start_core();
  core->with([](state::CoreState& s) { s.store.set_precision_mode("fast"); });
  // The stored mode "fast" is reported as "on" and takes effect even without a card.
  EXPECT_EQ(core_precision_json(),
            R"({"mode":"on","effective":true,"gpu":"","cc":0.0,"vram_mb":0,)"
            R"("note":"手动选了「快速」：支持 fp16 的模型用 fp16，其余保持原精度。"})");
}

TEST_F(PrecisionTest, FactsAreAskedOncePerProcess) {
  // The script adds a line to runs at each start, so the file counts how often the tool was asked.
  smi("echo run >> \"$(dirname \"$0\")/runs\"\necho 'NVIDIA GeForce RTX 3060, 8.6, 12288'");
  start_core();
  const std::string first = core_precision_json();
  EXPECT_NE(first.find(R"("effective":true,"gpu":"NVIDIA GeForce RTX 3060","cc":8.6)"),
            std::string::npos)
      << first;
  smi("echo 'Other, 6.1, 100'");
  EXPECT_EQ(core_precision_json(), first);
  EXPECT_EQ(report_text(core_precision_advice()), first);  // the value the text is written from
  EXPECT_EQ(read_text(bin_ / "runs"), "run\n");
}

TEST_F(PrecisionTest, AHungToolIsKilledAndGivesNoFacts) {
  smi("sleep 60");
  // The limit is 300 ms against a sleep of 60 s. The 10 s bound below leaves room for a slow
  // machine but fails if the sleep is waited out.
  start_core()->with([](state::CoreState& s) { s.gpu_query = {std::chrono::milliseconds(300)}; });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_NE(core_precision_json().find("没有检测到 N 卡"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

}  // namespace
}  // namespace zyv::api::testing
