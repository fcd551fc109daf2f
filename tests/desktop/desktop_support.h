// What the desktop tests share: the process's real event log on a temporary data root, and a
// fixture with a fake core, a manual clock and executor, and the one exit path.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/manager_app.h"
#include "desktop/fake_core.h"
#include "desktop/manual_runtime.h"
#include "log/crash.h"
#include "log/line_crypto.h"
#include "store/volumes.h"
#include "support/temp.h"

namespace zyv::desktop::testing {

inline constexpr std::uint64_t kGiB = 1ull << 30;

// A drive the picker may offer: mounted at `mount` with `free` bytes free.
inline store::VolumeInfo drive_with_free(const std::string& mount, std::uint64_t free,
                                         bool recommended = false, const std::string& label = "") {
  store::VolumeInfo v;
  v.letter = mount;
  v.root = mount;
  v.label = label;
  v.free_bytes = free;
  v.recommended = recommended;
  v.suitable = true;
  return v;
}

// Installed once per test process, like the core does at start-up (the panic hook's "panic"
// events go there); panic.log goes to its crash folder. A test hands the same log to the window
// as its core's. Tests read the records written after their own mark.
class ProcessLog {
 public:
  static ProcessLog& get() {
    static ProcessLog* p = new ProcessLog;
    return *p;
  }

  std::filesystem::path root() const { return dir_.path(); }
  // The log, which a test hands the window as its core's (FakeCore::events).
  const log::EventLogPtr& log() const { return log_; }
  void set_mark() { mark_ = all().size(); }

  std::vector<Json> all() const {
    std::vector<Json> out;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "logs", ec)) {
      if (e.path().extension() == ".jsonl") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      const std::string plain = log::decrypt_log_lines(log_->key(), zyv::testing::read_text(f));
      std::size_t pos = 0;
      while (pos < plain.size()) {
        const auto nl = plain.find('\n', pos);
        out.push_back(Json::parse(plain.substr(pos, nl - pos)));
        pos = nl == std::string::npos ? plain.size() : nl + 1;
      }
    }
    return out;
  }
  // Records after the mark, optionally only those of one event name.
  std::vector<Json> events(std::string_view ev = {}) const {
    auto every = all();
    std::vector<Json> out;
    for (std::size_t i = mark_; i < every.size(); ++i) {
      if (ev.empty() || every[i].value("ev", "") == ev) out.push_back(every[i]);
    }
    return out;
  }
  std::string panic_log() const {
    std::error_code ec;
    const auto p = dir_.path() / "crash" / "panic.log";
    return std::filesystem::exists(p, ec) ? zyv::testing::read_text(p) : std::string();
  }

 private:
  ProcessLog() {
    ::setenv("ZYV_CRASH_DIR", (dir_.path() / "crash").c_str(), 1);
    log_ = std::make_shared<const log::EventLog>(dir_.path() / "logs", "manager",
                                                 "dev-0123456789abcdef", JsonOrder::document);
    log::install_global_log(log_, nullptr);
  }
  const zyv::testing::TempDir& dir_ = zyv::testing::process_temp_dir();
  log::EventLogPtr log_;
  std::size_t mark_ = 0;
};

// A world in which everything is installed, the catalogue has nothing pending and the service
// runs this version.
inline void make_ready(FakeCore& core) {
  catalogue::AppInfo a;
  a.id = "a";
  a.install_dir = "a@1.0";
  core.apps = {a};
  core.app_statuses = {AppStatus{"a", "1.0", false}};
  core.deps = {install::DepEntry{"torch", "2", true, ""}};
  core.catalogue = CatalogueSummary{100, 0, true};
  core.service_state_json = R"({"installed":true,"version":"1.0.37","manager_version":"1.0.37"})";
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plog.set_mark();
    set_log_throttle_clock({});
    core.events = plog.log();
  }
  void make(std::uint64_t page = 0, CoreInitView init = {}) {
    AppDeps deps{core, clock, exec, exit, [this] { ++redraws; }};
    deps.screen_changed = [this](Screen s) { shown.push_back(s); };
    deps.board = board ? *board : offline_board();
    app = ManagerApp::create(deps, init, "/data", page, false, timings);
  }
  // Collects a snapshot from the fake now and applies it, outside the poll loop.
  void apply_now(bool data_dirs = false) {
    app->apply_snapshot(collect_snapshot(core, clock), data_dirs);
  }

  ProcessLog& plog = ProcessLog::get();
  FakeCore core;
  ManualClock clock;
  ManualExecutor exec{clock};
  std::optional<int> exit_code;
  ExitPath exit{[this](int code) { exit_code = code; }};
  int redraws = 0;
  std::vector<Screen> shown;  // the screens handed to the window, in order
  PollTimings timings;
  // The Help page's board; unset, every request fails at once without leaving the process.
  std::optional<BoardApi> board;
  std::shared_ptr<ManagerApp> app;

  static BoardApi offline_board() {
    const auto no = [] { return std::unexpected(std::string("这个测试没有问题区")); };
    BoardApi b;
    b.list_issues = [no](std::uint64_t, const std::string&) -> BoardApi::R<Json> { return no(); };
    b.read_issue = [no](std::int64_t) -> BoardApi::R<Json> { return no(); };
    b.ask = [no](const std::string&) -> BoardApi::R<Json> { return no(); };
    b.new_issue = [no](const std::string&, const std::string&, const std::vector<std::string>&,
                       const std::string&,
                       const std::string&) -> BoardApi::R<std::int64_t> { return no(); };
    b.reply = [no](std::int64_t, const std::string&, const std::vector<std::string>&,
                   const std::string&) -> BoardApi::R<void> { return no(); };
    b.upload_image = [no](const std::string&) -> BoardApi::R<std::string> { return no(); };
    b.image_url = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    b.pick_image_file = [no]() -> BoardApi::R<std::string> { return no(); };
    return b;
  }
};

}  // namespace zyv::desktop::testing
