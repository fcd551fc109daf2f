// Programs the application tests run: copies of /bin/sleep and small scripts under chosen
// names, started and ended by the test; and reading back an event log.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/event_log.h"
#include "log/line_crypto.h"
#include "support/temp.h"
#include "util/json_io.h"
#include "zyv/platform/proc_table.h"
#include "zyv/platform/process.h"

namespace zyv::testing {

namespace fs = std::filesystem;

// A copy of /bin/sleep at `path` (folders made, execute bits set).
inline void copy_sleep(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
}

// A "#!/bin/sh" script at `path` with `body`, executable.
inline void write_script(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A running program, killed with its session when the test ends.
class Running {
 public:
  explicit Running(const fs::path& program, std::vector<std::string> args = {"60"}) {
    platform::SpawnOptions o;
    o.program = program.string();
    o.args = std::move(args);
    o.new_session = true;
    auto c = platform::spawn(o);
    EXPECT_TRUE(c) << (c ? "" : c.error().full());
    if (c) child_ = std::move(*c);
    // Until exec has happened the process still carries the test's own name.
    const std::string comm = program.filename().string().substr(0, 15);
    for (int i = 0; i < 300 && child_.valid(); ++i) {
      bool seen = false;
      for (const auto& e : platform::process_table())
        seen = seen || (e.pid == child_.pid() && e.comm == comm);
      if (seen) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Running() {
    if (child_.valid()) {
      child_.kill();
      child_.wait();
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  pid_t pid() const { return child_.pid(); }

 private:
  platform::Child child_;
};

// A name no other test process uses at the same time.
inline std::string unique_id(const std::string& prefix) {
  static int n = 0;
  return prefix + std::to_string(::getpid()) + "_" + std::to_string(++n);
}

inline std::vector<Json> logged_events(const log::EventLog& ev) {
  std::string raw = read_text(ev.daily_file(std::chrono::system_clock::now()));
  std::istringstream lines(log::decrypt_log_lines(ev.key(), raw));
  std::vector<Json> out;
  for (std::string line; std::getline(lines, line);) {
    if (auto v = util::parse_json_strict(line)) out.push_back(*v);
  }
  return out;
}

}  // namespace zyv::testing
