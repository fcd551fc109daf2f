// Ordinary accounts that a test makes for itself: `useradd` with a fresh name (no home, no
// login shell) and `userdel` at the end. Only root can make them; `make` answers nothing
// otherwise, and a test run by an ordinary account runs its programs as that account instead.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zyv/platform/process.h"
#include "zyv/platform/random.h"

namespace zyv::testing {

class TestAccount {
 public:
  // A new account, or nothing when this process is not root or the account cannot be made.
  static std::unique_ptr<TestAccount> make() {
    if (::geteuid() != 0) return nullptr;
    const std::string name = "zyvt" + platform::secure_random_hex(6);
    // Other processes may be changing the account files at the same moment: useradd then
    // fails with "cannot lock" (1) or "cannot update" (10); it is tried again.
    for (int attempt = 0; attempt < 10; ++attempt) {
      auto r =
          tool("/usr/sbin/useradd", {"-M", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", name});
      if (r && r->status.success()) {
        auto account = std::unique_ptr<TestAccount>(new TestAccount(name));
        if (account->uid_ == 0) return nullptr;
        return account;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return nullptr;
  }
  // The test stops the account's processes first; one that is still ending is waited for.
  ~TestAccount() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto r = tool("/usr/sbin/userdel", {name_});
      if (r && r->status.success()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Makes `o` run its program as this account (setpriv: its user, group and groups), with the
  // environment `o` gives, nothing of root's rights left.
  void run_as(platform::SpawnOptions& o) const {
    std::vector<std::string> args = {"--reuid=" + std::to_string(uid_),
                                     "--regid=" + std::to_string(gid_), "--init-groups", "--",
                                     o.program};
    args.insert(args.end(), o.args.begin(), o.args.end());
    o.program = "setpriv";
    o.args = std::move(args);
  }

 private:
  explicit TestAccount(std::string name) : name_(std::move(name)) {
    uid_ = static_cast<uid_t>(std::stoul(id_of("-u")));
    gid_ = static_cast<gid_t>(std::stoul(id_of("-g")));
  }
  std::string id_of(const char* which) const {
    auto r = tool("id", {which, name_});
    if (!r || !r->status.success()) return "0";
    return r->out;
  }
  static Result<platform::RunResult> tool(const std::string& program,
                                          std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    o.stdout_spec = platform::OutputSpec::capture();
    o.stderr_spec = platform::OutputSpec::capture();
    return platform::run(std::move(o), std::chrono::seconds(60));
  }

  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Runs `o` as `account` when there is one; unchanged (as this ordinary process) otherwise.
inline void run_as(const TestAccount* account, platform::SpawnOptions& o) {
  if (account) account->run_as(o);
}

}  // namespace zyv::testing
