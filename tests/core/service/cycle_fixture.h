// The update cycle's fixture: a store, the other modules' services played in-process, the
// catalogue handed over directly; and a catalogue of small models on the mirror double.
#pragma once

#include <gtest/gtest.h>

#include "core/install_job/fixture.h"
#include "log/event_log.h"
#include "service_host/activity.h"
#include "service_host/cycle.h"
#include "util/json_io.h"

namespace zyv::service {

namespace fs = std::filesystem;
using zyv::testing::log_lines;
using zyv::testing::read_text;
using zyv::testing::write_text;

// A process of the table: its program's file name and its short name.
inline platform::ProcEntry process(std::string exe_name, std::string comm) {
  platform::ProcEntry e;
  e.pid = 1000;
  e.exe_name = std::move(exe_name);
  e.comm = std::move(comm);
  return e;
}

class Cycle : public ::testing::Test {
 protected:
  void SetUp() override {
    zyv::testing::isolate_job(env_, tmp_);
    auto s = store::Store::open((tmp_ / "root").string());
    ASSERT_TRUE(s) << s.error().full();
    store_ = std::move(*s);
    saved_ = default_cycle_services();
    services_ = saved_;
    auto& c = services_;
    c.timings.install = zyv::testing::fast_install();
    // Each name stands for a process running a program of that name.
    c.process_table = [this] {
      std::vector<platform::ProcEntry> table;
      for (const auto& name : running_) table.push_back(process(name, name.substr(0, 15)));
      return table;
    };
    c.running_exes_in = [this](const fs::path&) { return under_root_; };
    c.find_manager_exe = [](const fs::path& d) -> std::optional<std::string> {
      std::error_code ec;
      if (fs::is_regular_file(d / "zyvdesk", ec)) return std::string("zyvdesk");
      return std::nullopt;
    };
    c.manifest_manager_version =
        [](const std::optional<catalogue::Catalogue>&) -> std::optional<std::string> {
      return std::nullopt;
    };
    c.fetch_manifest = [this](const store::Store&) -> Result<catalogue::Catalogue> {
      ++fetches_;
      if (!catalogue_) return fail("连不上");
      return catalogue::Catalogue(*catalogue_);
    };
    // The host's log, here in the store's logs folder under the core's name, which the tests
    // read.
    c.events = std::make_shared<const log::EventLog>(store_.logs_dir, log::kManagerLogApp,
                                                     store_.device_id, store_.json_order);
  }
  Json activity() {
    auto v = util::parse_json_strict(read_text(store_.state_dir / "service_activity.json"));
    return v ? *v : Json::object();
  }
  fs::path marker() { return store_.root / "updates" / "pending.json"; }
  void stage(const std::string& text, bool with_exe = true) {
    fs::create_directories(tmp_ / "stage");
    if (with_exe) write_text(tmp_ / "stage" / "zyvdesk", "#!");
    fs::create_directories(marker().parent_path());
    write_text(marker(), text);
  }

  zyv::testing::ScopedEnv env_;
  zyv::testing::TempDir tmp_;
  store::Store store_;
  // The cycle's services as a host's context holds them, and the real ones.
  CycleServices services_, saved_;
  std::vector<std::string> running_, under_root_;
  std::optional<Json> catalogue_;
  int fetches_ = 0;
};

// Nine small models, one application; served by the mirror double.
struct Published {
  doubles::MirrorServer mirror;
  zyv::testing::CatalogueSet set;
  std::vector<std::string> model_bytes;

  Json catalogue(int models, bool corrupt_last = false, bool deps = false) {
    Json cat = set.catalogue(mirror);
    if (!deps) cat.erase("deps");
    cat.erase("small_bundle");
    cat["apps"][0].erase("models");
    cat["layout_rev"] = 2.5;
    Json list = Json::array();
    for (int i = 0; i < models; ++i) {
      std::string bytes = zyv::testing::pattern_bytes(2048 + i, 30 + i);
      const std::string path = "/m" + std::to_string(i) + ".bin";
      std::string served = bytes;
      if (corrupt_last && i == models - 1) served[0] ^= 1;
      mirror.add_file(path, served);
      list.push_back({{"name", "mod" + std::to_string(i)},
                      {"files",
                       {{{"path", "mod" + std::to_string(i) + "/w.bin"},
                         {"url", mirror.url(path)},
                         {"sha256", util::sha256_hex(bytes)},
                         {"size", bytes.size()}}}}});
    }
    cat["models"] = list;
    return cat;
  }
};

}  // namespace zyv::service
