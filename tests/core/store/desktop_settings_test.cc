// The settings page's pieces in the store: API keys and their status, the GPU facts from a
// stand-in nvidia-smi and the precision advice, service.json's runtime_dir, the download-cache
// clean-up, and the settings file's permissions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/store/store_fixture.h"
#include "service_protocol/service_json.h"
#include "store/ai_keys.h"
#include "store/gpu_precision.h"
#include "store/volumes.h"
#include "util/json.h"
#include "util/json_io.h"
#include "zyv/platform/env.h"

namespace zyv::store {
namespace {

namespace fs = std::filesystem;
using zyv::testing::read_text;
using zyv::testing::write_text;
using StoreTest = zyv::testing::StoreTest;
using zyv::service::write_service_json;

// The status lists the three providers even when no key is set, in a fixed order and as compact
// text, so it can be compared as a string. Spaces around a key are cut off before it is stored.
TEST(ApiKeys, StatusShowsOnlyWhetherAKeyIsSet) {
  Json settings = Json::object();
  EXPECT_EQ(ai_key_status(settings),
            R"({"siliconflow":{"set":false,"mask":""},"telecom":{"set":false,"mask":""},)"
            R"("zhisheng":{"set":false,"mask":""}})");
  set_api_keys(settings, "telecom", "  sk-secret-123  ");
  EXPECT_EQ(settings["keys"]["telecom"], "sk-secret-123");
  const std::string status = ai_key_status(settings);
  EXPECT_EQ(status,
            R"({"siliconflow":{"set":false,"mask":""},"telecom":{"set":true,"mask":"****"},)"
            R"("zhisheng":{"set":false,"mask":""}})");
  // Parts of the key are searched for, so a mask that showed just its beginning would fail as
  // well.
  EXPECT_EQ(status.find("sk-"), std::string::npos);
  EXPECT_EQ(status.find("secret"), std::string::npos);
}

// A blank key removes the provider's entry. A provider name must match exactly, so "openai" and
// "ZhiSheng" change nothing. A "keys" member that is no object is replaced, and even a blank key
// leaves an empty "keys" object behind where there was none.
TEST(ApiKeys, Rows) {
  struct Row {
    const char* name;
    Json before;
    const char* provider;
    const char* key;
    Json after;
  };
  const Row rows[] = {
      {"blank removes", Json{{"keys", {{"zhisheng", "k1"}, {"telecom", "k2"}}}}, "zhisheng", " \t ",
       Json{{"keys", {{"telecom", "k2"}}}}},
      {"replaces", Json{{"keys", {{"zhisheng", "old"}}}}, "zhisheng", "new",
       Json{{"keys", {{"zhisheng", "new"}}}}},
      {"unknown provider", Json{{"keys", {{"zhisheng", "k"}}}}, "openai", "x",
       Json{{"keys", {{"zhisheng", "k"}}}}},
      {"other letter case", Json{{"keys", {{"zhisheng", "k"}}}}, "ZhiSheng", "x",
       Json{{"keys", {{"zhisheng", "k"}}}}},
      {"keys as text", Json{{"keys", "oops"}, {"other", 1}}, "siliconflow", "sf",
       Json{{"keys", {{"siliconflow", "sf"}}}, {"other", 1}}},
      {"blank on missing keys", Json{{"other", 1}}, "telecom", "",
       Json{{"keys", Json::object()}, {"other", 1}}},
  };
  for (const auto& r : rows) {
    Json s = r.before;
    set_api_keys(s, r.provider, r.key);
    // Compared as sorted objects: where "keys" goes is the order of whoever writes it.
    EXPECT_EQ(util::sorted_members(s), util::sorted_members(r.after)) << r.name;
  }
}

TEST(ApiKeys, StoredBlankCountsAsSetAndWrongTypesAsUnset) {
  // The status merely asks whether the stored text is empty, so three spaces count as a key.
  // set_api_keys would have trimmed them away; such a value can come from a file edited by hand.
  Json s = {{"keys", {{"siliconflow", "   "}, {"telecom", 5}, {"zhisheng", ""}}}};
  EXPECT_EQ(ai_key_status(s),
            R"({"siliconflow":{"set":true,"mask":"****"},"telecom":{"set":false,"mask":""},)"
            R"("zhisheng":{"set":false,"mask":""}})");
  // With text in place of the object, no provider has a key, and the text itself must not leak
  // into the status.
  Json text_keys = {{"keys", "sk-abc"}};
  EXPECT_EQ(ai_key_status(text_keys).find("true"), std::string::npos);
  EXPECT_EQ(ai_key_status(text_keys).find("sk-abc"), std::string::npos);
}

// --- GPU facts and advice -------------------------------------------------------------------

class GpuTest : public StoreTest {
 protected:
  // The base class has to run first, since it prepares tmp_ and env_ used below.
  void SetUp() override {
    StoreTest::SetUp();
    bin_ = tmp_.path() / "bin";
    fs::create_directories(bin_);
    env_.set("PATH", bin_.string() + ":/usr/bin:/bin");
  }
  // A stand-in nvidia-smi that checks its arguments, prints `out` and exits with `code`.
  void fake_smi(const std::string& out, int code = 0) {
    // The output goes into a file of its own, which spares quoting it for the shell. Wrong
    // arguments end with code 9, so a changed query shows up as "no card found".
    write_text(bin_ / "out.txt", out);
    write_text(bin_ / "nvidia-smi",
               "#!/bin/sh\n"
               "[ \"$1\" = --query-gpu=name,compute_cap,memory.total ] || exit 9\n"
               "[ \"$2\" = --format=csv,noheader,nounits ] || exit 9\n"
               "cat \"$(dirname \"$0\")/out.txt\"\nexit " +
                   std::to_string(code) + "\n");
    ::chmod((bin_ / "nvidia-smi").c_str(), 0755);
  }
  std::string advice(const std::string& mode = "auto") {
    return precision_json(mode, query_gpu_facts());
  }
  fs::path bin_;
};

// The generation number decides first: 8.6 and 9.0 use fp16. At 7.5 the RTX card does and the GTX
// card does not, even with little memory. An older card uses it just to save memory, up to and
// including 8192 MB: 8192 gives true, 8193 false.
TEST_F(GpuTest, AdviceRows) {
  struct Row {
    const char* smi;
    const char* want;
  };
  // Memory that is missing or unreadable becomes 0 and is not taken for a small card, so fp16
  // stays off. Without a readable generation number the whole line is dropped and the answer is
  // that of a machine with no card.
  const Row rows[] = {
      {"NVIDIA GeForce GTX 1660, 7.5, 6144\n",
       R"({"mode":"auto","effective":false,"gpu":"NVIDIA GeForce GTX 1660","cc":7.5,)"
       R"("vram_mb":6144,"note":"自动：NVIDIA GeForce GTX 1660（7.5）的 fp16 比原精度还慢，已彻底关闭。"})"},
      {"NVIDIA GeForce RTX 3060, 8.6, 12288\n",
       R"({"mode":"auto","effective":true,"gpu":"NVIDIA GeForce RTX 3060","cc":8.6,)"
       R"("vram_mb":12288,"note":"自动：NVIDIA GeForce RTX 3060（8.6）支持 fp16，能用的模型都会用上；少数不支持的模型仍按原精度。"})"},
      {"NVIDIA GeForce RTX 2070, 7.5, 8192\r\n",
       R"({"mode":"auto","effective":true,"gpu":"NVIDIA GeForce RTX 2070","cc":7.5,)"
       R"("vram_mb":8192,"note":"自动：NVIDIA GeForce RTX 2070（7.5）有 Tensor Core，能用的模型都会用上 fp16；少数不支持的模型仍按原精度。"})"},
      {"Tesla P4, 6.1, 8192",
       R"({"mode":"auto","effective":true,"gpu":"Tesla P4","cc":6.1,)"
       R"("vram_mb":8192,"note":"自动：Tesla P4（6.1）没有 fp16 加速，但显存只有 8 GB，像 TTS 这种大模型会用 fp16 省显存。"})"},
      {"Tesla P4, 6.1, 8193",
       R"({"mode":"auto","effective":false,"gpu":"Tesla P4","cc":6.1,)"
       R"("vram_mb":8193,"note":"自动：Tesla P4（6.1）没有 fp16 加速，显存够用，保持原精度。"})"},
      {"Tesla P4, 6.1",
       R"({"mode":"auto","effective":false,"gpu":"Tesla P4","cc":6.1,)"
       R"("vram_mb":0,"note":"自动：Tesla P4（6.1）没有 fp16 加速，显存够用，保持原精度。"})"},
      {"Tesla P4, 6.1, lots",
       R"({"mode":"auto","effective":false,"gpu":"Tesla P4","cc":6.1,)"
       R"("vram_mb":0,"note":"自动：Tesla P4（6.1）没有 fp16 加速，显存够用，保持原精度。"})"},
      // Two cards: the first line counts.
      {"NVIDIA H100, 9.0, 81559\nNVIDIA GeForce GTX 1650, 7.5, 4096\n",
       R"({"mode":"auto","effective":true,"gpu":"NVIDIA H100","cc":9.0,)"
       R"("vram_mb":81559,"note":"自动：NVIDIA H100（9.0）支持 fp16，能用的模型都会用上；少数不支持的模型仍按原精度。"})"},
      {"",
       R"({"mode":"auto","effective":false,"gpu":"","cc":0.0,"vram_mb":0,"note":"没有检测到 N 卡，按原精度运行。"})"},
      {"NVIDIA X, n/a, 100",
       R"({"mode":"auto","effective":false,"gpu":"","cc":0.0,"vram_mb":0,"note":"没有检测到 N 卡，按原精度运行。"})"},
      {"just a name",
       R"({"mode":"auto","effective":false,"gpu":"","cc":0.0,"vram_mb":0,"note":"没有检测到 N 卡，按原精度运行。"})"},
  };
  for (const auto& r : rows) {
    fake_smi(r.smi);
    EXPECT_EQ(advice(), r.want) << r.smi;
  }
}

TEST_F(GpuTest, NoToolFailingToolAndHungTool) {
  const std::string none =
      R"({"mode":"auto","effective":false,"gpu":"","cc":0.0,"vram_mb":0,"note":"没有检测到 N 卡，按原精度运行。"})";
  EXPECT_EQ(advice(), none);  // nothing on PATH
  // The output is good, but the exit code is 1, so it is not used.
  fake_smi("NVIDIA GeForce RTX 3060, 8.6, 12288\n", 1);
  EXPECT_EQ(advice(), none);
  // Replaces the script with one that would run for 30 seconds.
  write_text(bin_ / "nvidia-smi", "#!/bin/sh\nsleep 30\n");
  ::chmod((bin_ / "nvidia-smi").c_str(), 0755);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(query_gpu_facts({std::chrono::milliseconds(300)}));
  // The limit given is 300 ms. Ten seconds leave room for a slow machine and are still far below
  // the 30 the tool would take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// With "on" or "off" the mode alone decides "effective"; the card's facts are merely passed along,
// or left empty when there are none.
TEST_F(GpuTest, ManualModesCarryTheFacts) {
  EXPECT_EQ(precision_json("on", std::nullopt),
            R"({"mode":"on","effective":true,"gpu":"","cc":0.0,"vram_mb":0,)"
            R"("note":"手动选了「快速」：支持 fp16 的模型用 fp16，其余保持原精度。"})");
  fake_smi("NVIDIA GeForce RTX 3060, 8.6, 12288\n");
  EXPECT_EQ(
      advice("off"),
      R"({"mode":"off","effective":false,"gpu":"NVIDIA GeForce RTX 3060","cc":8.6,)"
      R"("vram_mb":12288,"note":"手动选了「稳定」：全部原精度，最稳，显存和速度都按 fp32 算。"})");
  // JSON has no way to write NaN, so the number becomes null and the text stays parseable.
  EXPECT_EQ(precision_json("auto", GpuFacts{"X", std::nan(""), 1}).find(R"("cc":null)") !=
                std::string::npos,
            true);
}

// Reading is stricter than set_precision_mode: that one accepts "fast" and stores "on", while a
// stored "fast" counts as "auto" here. Text in place of the section also gives "auto".
TEST(PrecisionMode, OnlyTheThreeModesCount) {
  EXPECT_EQ(precision_mode(Json::object()), "auto");
  EXPECT_EQ(precision_mode(Json{{"precision", "on"}}), "auto");
  EXPECT_EQ(precision_mode(Json{{"precision", {{"mode", "On"}}}}), "auto");
  EXPECT_EQ(precision_mode(Json{{"precision", {{"mode", "fast"}}}}), "auto");
  EXPECT_EQ(precision_mode(Json{{"precision", {{"mode", "off"}}}}), "off");
  EXPECT_EQ(precision_mode(Json{{"precision", {{"mode", "on"}}}}), "on");
}

// --- service.json ---------------------------------------------------------------------------

TEST_F(StoreTest, ServiceJsonRuntimeDirKeepsOtherMembersInOrder) {
  const fs::path file = tmp_.path() / "machine" / "service.json";
  // With no file there is nothing to update, and neither the file nor its folder is created.
  write_service_json("/new/root");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file.parent_path()));

  // An existing member is changed where it stands, and the file is rewritten with indentation.
  write_text(file, "{\"version\": \"1.0.37\", \"runtime_dir\": \"/old\", \"exe\": \"/x/zyvnet\"}");
  write_service_json("/new/root");
  EXPECT_EQ(read_text(file),
            "{\n  \"version\": \"1.0.37\",\n  \"runtime_dir\": \"/new/root\",\n  \"exe\": "
            "\"/x/zyvnet\"\n}");

  // Where the member is missing it goes last. The others keep the file's order, "zeta" before
  // "alpha", whichever order the store uses.
  write_text(file, "{\"zeta\": 1, \"alpha\": [1, 2]}");
  write_service_json("/r");
  EXPECT_EQ(read_text(file),
            "{\n  \"zeta\": 1,\n  \"alpha\": [\n    1,\n    2\n  ],\n  \"runtime_dir\": \"/r\"\n}");

  // Content that is not a plain JSON object, including one behind a byte order mark and an empty
  // file, is left byte for byte.
  for (const std::string bad : {"not json", "[1,2]", "\xEF\xBB\xBF{\"a\":1}", ""}) {
    write_text(file, bad);
    write_service_json("/r");
    EXPECT_EQ(read_text(file), bad);
  }
}

// --- clean-up -------------------------------------------------------------------------------

TEST_F(StoreTest, RemoteStagingCleanUp) {
  const fs::path r = tmp_.path() / "data";
  // The sizes differ so that the total shows what was counted: 1000 + 10 + 5 + 7 makes 1022.
  write_text(r / "downloads" / "a" / "pack.zip", std::string(1000, 'a'));
  write_text(r / ".zyvtmp" / "t", std::string(10, 'b'));
  write_text(r / ".install_x" / "f", std::string(5, 'c'));
  write_text(r / "big.bin.zyvpart", std::string(7, 'd'));
  write_text(r / "models" / "m.bin", "keep");
  write_text(r / "config" / "zyv_config.json", "{}");
  write_text(tmp_.path() / "outside" / "precious", "keep");
  // The link's name matches the install leftovers, so it is removed. Following it would delete
  // files outside the data folder.
  fs::create_symlink(tmp_.path() / "outside", r / ".install_link");

  StagingCleanReport rep = remove_remote_staging(r);
  // The link goes as a link (its own size: the length of its target), never what it points at.
  EXPECT_EQ(rep.freed, 1022u + (tmp_.path() / "outside").string().size());
  EXPECT_EQ(rep.blocked, 0u);
  EXPECT_EQ(rep.error, "");
  // This list is fixed and also names folders that do not exist here, such as "logs".
  EXPECT_EQ(rep.kept,
            (std::vector<std::string>{"config", "state", "logs", "apps", "deps", "models"}));
  EXPECT_FALSE(fs::exists(r / "downloads"));
  EXPECT_FALSE(fs::exists(r / ".zyvtmp"));
  EXPECT_FALSE(fs::exists(r / ".install_x"));
  EXPECT_FALSE(fs::exists(r / "big.bin.zyvpart"));
  EXPECT_FALSE(fs::is_symlink(r / ".install_link"));
  EXPECT_EQ(read_text(tmp_.path() / "outside" / "precious"), "keep");
  EXPECT_EQ(read_text(r / "models" / "m.bin"), "keep");
  // Three folders, the partial download and the link make five entries, with "downloads" first.
  EXPECT_EQ(rep.removed.size(), 5u);
  EXPECT_EQ(rep.removed.front(), (r / "downloads").string());
}

// --- the settings file ----------------------------------------------------------------------

TEST_F(StoreTest, SettingsFileIsReadableByItsOwnerOnly) {
  Store s = open_store();
  // The function changes its argument, so it gets the writable object from edit().
  set_api_keys(s.config.edit(), "telecom", "sk-1");
  ASSERT_TRUE(s.save_config());
  struct stat st {};
  ASSERT_EQ(::stat(config_file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An older file with group access loses it at the next save.
  ::chmod(config_file().c_str(), 0660);
  // The settings have not changed since the last save, yet this one still has to put the
  // permissions right.
  ASSERT_TRUE(s.save_config());
  ASSERT_EQ(::stat(config_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace zyv::store
