// What the core API tests share: outside locations inside a temporary folder, a data root
// whose settings point the log upload at the intake double and the tracker at a closed port,
// the services the tests stand in for, and the core's events.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/core/core_api.h"
#include "core/install_job/fixture.h"
#include "doubles/log_intake/log_intake.h"
#include "store/store.h"
#include "util/json.h"

namespace zyv::testing {

namespace fs = std::filesystem;

// Polls `done` every 20 ms until it is true or `limit` has passed.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate_job(env_, tmp_);
    env_.set("no_proxy", "127.0.0.1");
    env_.set("NO_PROXY", "127.0.0.1");
    services_.state_options.shipper.public_key_pem = doubles::LogIntake::public_key_pem();
    services_.shutdown_retry_wait = std::chrono::milliseconds(10);
    services_.install = fast_install();
    // The self-check runs on a detached thread that may outlive this fixture: it holds the
    // record it writes to.
    services_.selfcheck_thread = [seen = selfchecks_](store::Store,
                                                      std::optional<catalogue::Catalogue>,
                                                      std::string tag, log::EventLogPtr) {
      std::lock_guard lock(seen->mu);
      seen->tags.push_back(tag);
    };
    // The real report probes the default website; the tests that look at it set their own.
    services_.selfcheck_snapshot = [](const store::Store&,
                                      const std::optional<catalogue::Catalogue>&,
                                      std::string_view) { return Json::object(); };
    // The real post-update jobs, with word of their end: they take the state lock, and a call
    // that only tries the lock (an event logged only when it is free) must not meet them.
    services_.post_update = [this, real = services_.post_update](const state::CoreHandlePtr& c) {
      real(c);
      post_update_ended_ = true;
    };
  }
  void TearDown() override {
    // The next test starts a core of its own over its own data root.
    state::core_slot_set(nullptr);
    api::set_core_services({});
  }

  fs::path root() const { return tmp_ / "data"; }

  // Prepares the data root (so that the core finds its device id: no tracker reset) with
  // these settings added.
  void prepare_root(const Json& settings = Json::object()) {
    auto s = store::Store::open(root().string());
    ASSERT_TRUE(s) << s.error().full();
    s->config["log_endpoint"] = intake_.endpoint();
    s->config["udp.tracker"] = "http://127.0.0.1:9/p2p";
    for (auto& [k, v] : settings.items()) s->config[k] = v;
    ASSERT_TRUE(s->save_config());
  }

  // core_init, returning once its post-update jobs have ended.
  api::CoreInit init() {
    api::set_core_services(services_);
    api::CoreInit r = api::core_init(root().string());
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(eventually([this] { return post_update_ended_.load(); }));
    return r;
  }

  fs::path logs() const { return root() / "logs"; }
  std::vector<Json> core_events() const { return events(logs()); }
  std::vector<Json> named(const std::string& ev) const {
    std::vector<Json> out;
    for (auto& e : core_events())
      if (e.value("ev", "") == ev) out.push_back(e);
    return out;
  }
  std::vector<std::string> selfcheck_tags() {
    std::lock_guard lock(selfchecks_->mu);
    return selfchecks_->tags;
  }

  TempDir tmp_;
  ScopedEnv env_;
  doubles::LogIntake intake_;
  api::CoreServices services_;
  struct SelfChecks {
    std::mutex mu;
    std::vector<std::string> tags;
  };
  std::shared_ptr<SelfChecks> selfchecks_ = std::make_shared<SelfChecks>();
  std::atomic<bool> post_update_ended_{false};
};

}  // namespace zyv::testing
