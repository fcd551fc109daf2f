// zyv-varo as a child process for the two-process tests: output into files, lines waited for,
// killed at the end of the test.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/fetch/test_util.h"
#include "zyv/platform/process.h"

namespace zyv::varo::testing {

inline std::filesystem::path varo_exe() {
  const char* dir = std::getenv("ZYV_TEST_BIN_DIR");
  return std::filesystem::path(dir ? dir : ".") / "p2p_udp" / "zyv-varo";
}

class VaroProcess {
 public:
  // `env` on top of the test's environment; every run gets a STUN server that never answers
  // and its own temporary folder.
  VaroProcess(const TempDir& dir, std::string name, std::vector<std::string> args,
              std::vector<std::pair<std::string, std::string>> env = {},
              std::vector<std::string> prefix = {})
      : out_(dir.path() / (name + ".out")), err_(dir.path() / (name + ".err")) {
    platform::SpawnOptions so;
    if (prefix.empty()) {
      so.program = varo_exe().string();
      so.args = std::move(args);
    } else {
      so.program = prefix.front();
      so.args.assign(prefix.begin() + 1, prefix.end());
      so.args.push_back(varo_exe().string());
      so.args.insert(so.args.end(), args.begin(), args.end());
    }
    so.env_set = {{"ZYVUDPX_STUN", "127.0.0.1:9"}};
    for (auto& e : env) so.env_set.push_back(std::move(e));
    so.stdout_spec = platform::OutputSpec::to_file(out_);
    so.stderr_spec = platform::OutputSpec::to_file(err_);
    auto c = platform::spawn(so);
    if (!c) {
      ADD_FAILURE() << "spawn: " << c.error().full();
      return;
    }
    child_ = std::move(*c);
  }
  ~VaroProcess() { kill(); }

  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  pid_t pid() const { return child_.pid(); }

  // Waits until standard output has a line matching `re`; its first group (or the line).
  std::optional<std::string> wait_for(const std::string& re,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const std::regex rx(re);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::stringstream ss(out());
      std::string line;
      while (std::getline(ss, line)) {
        std::smatch m;
        if (std::regex_search(line, m, rx)) return m.size() > 1 ? m[1].str() : line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // The exit code, or -1 when it did not end within `limit` (it is then killed).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (!child_.valid()) return -1;
    auto st = child_.wait(limit);
    if (!st) {
      child_.kill();
      child_.wait();
      return -1;
    }
    return st->code();
  }

  void kill() {
    if (child_.valid() && !child_.try_wait()) {
      child_.kill();
      child_.wait();
    }
  }

 private:
  std::filesystem::path out_, err_;
  platform::Child child_;
};

}  // namespace zyv::varo::testing
