// A whole catalogue served from the mirror double: an application packed as one ZIP, a model
// as a multi-file set (a zip pack, a 7z pack and a plain file that only the small bundle
// holds), a runtime dependency with an extract rule, a model the user fetches by hand.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/udp_share/fake_varo.h"
#include "doubles/mirror/mirror.h"
#include "download/engine.h"
#include "download/progress.h"
#include "install/context.h"
#include "install/file_set.h"
#include "log/line_crypto.h"
#include "store/store.h"
#include "support/temp.h"
#include "udp_share/udp_share.h"
#include "util/files.h"
#include "util/json.h"
#include "util/json_io.h"
#include "zyv/platform/process.h"

namespace zyv::testing {

namespace fs = std::filesystem;

// Archives made with python3's zipfile and 7-Zip, from (entry name, bytes) pairs; a name
// ending in "/" is a folder entry.
inline std::string make_zip(const fs::path& work,
                            const std::vector<std::pair<std::string, std::string>>& entries) {
  fs::create_directories(work);
  Json spec = Json::array();
  int n = 0;
  for (const auto& [name, bytes] : entries) {
    fs::path f = work / ("entry" + std::to_string(n++));
    write_text(f, bytes);
    spec.push_back({{"name", name}, {"file", f.string()}});
  }
  write_text(work / "spec.json", spec.dump());
  fs::path out = work / "out.zip";
  platform::SpawnOptions o;
  o.program = "python3";
  o.args = {"-c",
            "import json,sys,zipfile\n"
            "spec=json.load(open(sys.argv[1]))\n"
            "with zipfile.ZipFile(sys.argv[2],'w',zipfile.ZIP_DEFLATED) as z:\n"
            "  for e in spec:\n"
            "    if e['name'].endswith('/'): z.writestr(e['name'],'')\n"
            "    else: z.write(e['file'], e['name'])\n",
            (work / "spec.json").string(), out.string()};
  auto r = platform::run(o);
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().full());
  std::string bytes = read_text(out);
  fs::remove_all(work);
  return bytes;
}

inline std::optional<fs::path> seven_zip_program() {
  for (const char* n : {"7zz", "7z"}) {
    if (auto p = platform::find_program(n)) return p;
  }
  return std::nullopt;
}

// A 7z archive holding one file `name`.
inline std::string make_7z(const fs::path& work, const std::string& name,
                           const std::string& bytes) {
  fs::create_directories(work);
  write_text(work / name, bytes);
  platform::SpawnOptions o;
  o.program = seven_zip_program().value_or("7zz").string();
  o.args = {"a", "-t7z", "-bd", (work / "out.7z").string(), name};
  o.cwd = work;
  o.stdout_spec = platform::OutputSpec::capture();
  o.stderr_spec = platform::OutputSpec::capture();
  auto r = platform::run(o);
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().full());
  std::string out = read_text(work / "out.7z");
  fs::remove_all(work);
  return out;
}

inline std::string pattern_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The published bytes of one catalogue and the catalogue itself.
struct CatalogueSet {
  std::string app_zip, weights_raw, weights_zip, tok_raw, tok_7z, config_raw, bundle_zip,
      ffmpeg_zip;
  std::string app_version = "1.0.0";
  std::string app_exe_bytes;

  static CatalogueSet build(const fs::path& work, const std::string& app_version,
                            std::size_t app_payload = 4096) {
    CatalogueSet c;
    c.app_version = app_version;
    c.app_exe_bytes = "demo program " + app_version;
    c.app_zip = make_zip(work / "app", {{"demo/", ""},
                                        {"demo/demo_app.exe", c.app_exe_bytes},
                                        {"demo/data/blob.bin", pattern_bytes(app_payload, 7)}});
    c.weights_raw = pattern_bytes(2 * 1024 * 1024 + 17, 1);
    c.weights_zip = make_zip(work / "w", {{"weights.bin", c.weights_raw}});
    c.tok_raw = R"({"vocab": ["你", "好"]})";
    c.tok_7z = make_7z(work / "t", "tokenizer.json", c.tok_raw);
    c.config_raw = R"({"hidden": 8})";
    c.bundle_zip =
        make_zip(work / "b", {{"small/" + util::sha256_hex(c.config_raw), c.config_raw}});
    c.ffmpeg_zip = make_zip(work / "f", {{"ffmpeg-7.1/bin/ffmpeg.exe", "ffmpeg!"},
                                         {"ffmpeg-7.1/bin/doc/readme.txt", "docs"},
                                         {"ffmpeg-7.1/LICENSE", "GPL"}});
    return c;
  }

  // The same catalogue with a new version of the application only.
  CatalogueSet with_app(const fs::path& work, const std::string& version,
                        std::size_t app_payload) const {
    CatalogueSet c = *this;
    c.app_version = version;
    c.app_exe_bytes = "demo program " + version;
    c.app_zip = make_zip(work, {{"demo/", ""},
                                {"demo/demo_app.exe", c.app_exe_bytes},
                                {"demo/data/blob.bin", pattern_bytes(app_payload, 9)}});
    return c;
  }

  void serve(doubles::MirrorServer& m) const {
    m.add_file("/apps/demo-" + app_version + ".zip", app_zip);
    m.add_file("/m/weights.zip", weights_zip);
    m.add_file("/m/tok.7z", tok_7z);
    m.add_file("/bundle.zip", bundle_zip);
    m.add_file("/deps/ffmpeg.zip", ffmpeg_zip);
    // "/m/config.json" is deliberately not served: only the small bundle has it.
  }

  Json catalogue(const doubles::MirrorServer& m) const {
    auto sha = [](const std::string& b) { return util::sha256_hex(b); };
    auto sz = [](const std::string& b) { return static_cast<std::int64_t>(b.size()); };
    Json app = {{"id", "demo"},
                {"title", "演示"},
                {"install_dir", "demo"},
                {"exe", "demo_app.exe"},
                {"version", app_version},
                {"url", m.url("/apps/demo-" + app_version + ".zip")},
                {"sha256", sha(app_zip)},
                {"size", sz(app_zip)},
                {"models", Json::array({"m1", "manual1"})},
                {"some_future_key", {{"nested", true}}}};
    Json model = {{"id", "m1"},
                  {"version", "2.0"},
                  {"files",
                   {{{"path", "m1/weights.bin"},
                     {"url", m.url("/m/weights.zip")},
                     {"sha256", sha(weights_zip)},
                     {"size", sz(weights_zip)},
                     {"pack", "ZIP"},
                     {"raw_sha256", sha(weights_raw)},
                     {"raw_size", sz(weights_raw)}},
                    {{"path", "m1/tokenizer.json"},
                     {"url", m.url("/m/tok.7z")},
                     {"sha256", sha(tok_7z)},
                     {"size", sz(tok_7z)},
                     {"pack", "7z"},
                     {"raw_sha256", sha(tok_raw)},
                     {"raw_size", sz(tok_raw)}},
                    {{"path", "m1/config.json"},
                     {"url", m.url("/m/config.json")},
                     {"sha256", sha(config_raw)},
                     {"size", sz(config_raw)}}}}};
    Json manual = {{"id", "manual1"}, {"license", "MIT"}, {"download_url", "https://x.example/m"}};
    Json ffmpeg = {
        {"name", "ffmpeg"},
        {"version", "7.1"},
        {"url", m.url("/deps/ffmpeg.zip")},
        {"sha256", sha(ffmpeg_zip)},
        {"size", sz(ffmpeg_zip)},
        {"extract", {{"from", "ffmpeg-7.1/bin"}, {"to", "deps/ffmpeg"}, {"drop", "doc"}}}};
    return {
        {"version", "c-" + app_version},
        {"apps", Json::array({app})},
        {"models", Json::array({model, manual})},
        {"deps", Json::array({ffmpeg})},
        {"small_bundle",
         {{"url", m.url("/bundle.zip")}, {"sha256", sha(bundle_zip)}, {"size", sz(bundle_zip)}}}};
  }
};

// Short engine pauses (for a core's engine configuration).
inline void fast_engine(download::EngineConfig& e) {
  e.short_pause = std::chrono::milliseconds(1);
  e.short_pause_jitter_ms = 1;
  e.long_pause_unit = std::chrono::milliseconds(5);
  e.long_pause_cap = std::chrono::milliseconds(10);
  e.attempt_limit = 3;
}

// The install's times for tests: a short wind-down, no machine-wide search for other data
// roots.
inline install::InstallConfig fast_install() {
  install::InstallConfig c;
  c.file_set.fetch_wind_down = std::chrono::milliseconds(5000);
  c.file_set.fetch_poll = std::chrono::milliseconds(50);
  c.file_set.other_roots = std::vector<fs::path>{};
  return c;
}

// What every install test starts from: outside locations and TMPDIR inside `tmp`.
inline void isolate_job(ScopedEnv& env, const TempDir& tmp) {
  isolate(env, tmp.path());
  env.set("TMPDIR", (tmp / "tmp").string());
  fs::create_directories(tmp / "tmp");
}

// An install context of its own over the data root `root`, holding `catalogue` (none when
// absent), with short engine pauses and the times of `config`; its event log is the core's
// ("manager-*.jsonl").
using InstallCore = std::shared_ptr<install::InstallContext>;
inline InstallCore open_core(const fs::path& root, const std::optional<Json>& catalogue,
                             install::InstallConfig config = fast_install()) {
  auto s = store::Store::open(root.string());
  EXPECT_TRUE(s) << (s ? "" : s.error().full());
  if (!s) return nullptr;
  // The core's own log, which events() reads.
  auto events =
      std::make_shared<const log::EventLog>(s->logs_dir, "manager", s->device_id, s->json_order);
  std::optional<catalogue::Catalogue> cat;
  if (catalogue) cat.emplace(*catalogue);
  auto core = std::make_shared<install::InstallContext>(install::own_install_context(
      std::move(*s), std::move(cat), std::move(events), std::move(config)));
  fast_engine(core->downloads().config);
  return core;
}

// Every line of the files in `folder` whose names start with `prefix`, decrypted.
inline std::vector<std::string> log_lines(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> out;
  if (!fs::is_directory(folder)) return out;
  auto key = log::load_or_create_log_key(folder);
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(prefix)) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (auto& f : files) {
    std::string text = log::decrypt_log_lines(key, read_text(f));
    std::size_t at = 0;
    while (at < text.size()) {
      auto nl = text.find('\n', at);
      out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
  }
  return out;
}

// The event records of the core's log ("manager-*.jsonl").
inline std::vector<Json> events(const fs::path& logs) {
  std::vector<Json> out;
  for (auto& l : log_lines(logs, "manager-")) {
    if (auto v = util::parse_json_strict(l)) out.push_back(*v);
  }
  return out;
}

}  // namespace zyv::testing
