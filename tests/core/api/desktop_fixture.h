// What the desktop API tests share: outside locations in a temporary folder, two folders that
// play two drives (kinds and sizes chosen by the test), and a core in the process slot over a
// data root on the first drive.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/core/core_api.h"
#include "api/core/data_root.h"
#include "api/core/keys_precision.h"
#include "api/core/storage.h"
#include "state/core_state.h"
#include "store/gpu_precision.h"
#include "store/store.h"
#include "store/volumes.h"
#include "support/temp.h"

namespace zyv::api::testing {

namespace fs = std::filesystem;
using zyv::testing::read_text;
using zyv::testing::write_text;

inline constexpr std::uint64_t kGiB = 1ull << 30;

// Polls `done` every 20 ms until it is true or `limit` has passed.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One drive as the drive list reports it.
inline store::VolumeInfo drive(const fs::path& mount, std::string kind, std::uint64_t free,
                               bool usable = true, std::int64_t score = 100) {
  store::VolumeInfo v;
  v.letter = mount.string();
  v.root = mount.string();
  v.kind = std::move(kind);
  v.fs_name = "ext4";
  v.total_bytes = free * 2;
  v.free_bytes = free;
  v.score = score;
  v.suitable = usable;
  v.advice = usable ? "" : "剩余 1.0 GB ，不足最低 25.0 GB";
  return v;
}

class DesktopApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    zyv::testing::isolate(env_, tmp_.path());
    fs::create_directories(drive_a());
    fs::create_directories(drive_b());
    drives_ = std::make_shared<std::vector<store::VolumeInfo>>(
        std::vector<store::VolumeInfo>{drive(drive_a(), "fixed", 100 * kGiB, true, 200),
                                       drive(drive_b(), "fixed", 80 * kGiB, true, 150)});
    sort();
    auto shared = drives_;
    auto mu = mu_;
    services_.list_volumes = [shared, mu] {
      std::lock_guard lock(*mu);
      return *shared;
    };
    // For the calls made before a core exists; a core started here takes its own copy.
    set_core_services(services_);
  }
  void TearDown() override {
    state::core_slot_set(nullptr);
    set_core_services({});
    // Each test plays a machine of its own: the next one asks for the GPU facts again.
    store::reset_gpu_facts();
  }

  fs::path drive_a() const { return tmp_.path() / "drive_a"; }
  fs::path drive_b() const { return tmp_.path() / "drive_b"; }
  fs::path root_a() const { return drive_a() / "qormel_ZYV"; }
  fs::path root_b() const { return drive_b() / "qormel_ZYV"; }
  fs::path location_json() const { return tmp_.path() / "localappdata" / "ZYV" / "location.json"; }
  fs::path service_json() const { return tmp_.path() / "machine" / "service.json"; }

  void set_drives(std::vector<store::VolumeInfo> v) {
    std::lock_guard lock(*mu_);
    *drives_ = std::move(v);
    store::sort_volumes(*drives_);
  }
  void set_free(const fs::path& mount, std::uint64_t free) {
    std::lock_guard lock(*mu_);
    for (auto& v : *drives_)
      if (v.letter == mount.string()) v.free_bytes = free;
  }
  void sort() {
    std::lock_guard lock(*mu_);
    store::sort_volumes(*drives_);
  }

  // A core in the slot over `root` (root_a by default).
  state::CoreHandlePtr start_core(const fs::path& root = {}) {
    auto s = store::Store::open((root.empty() ? root_a() : root).string());
    EXPECT_TRUE(s) << s.error().full();
    auto core = core_handle_new(std::move(*s), services_);
    state::core_slot_set(core);
    return core;
  }

  zyv::testing::TempDir tmp_;
  zyv::testing::ScopedEnv env_;
  // What the tests' moves run with: without the service take-over unless a test asks for it.
  MoveOptions move_options_{nullptr};
  // The drive list of the two drives above.
  CoreServices services_;
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<store::VolumeInfo>> drives_;
};

}  // namespace zyv::api::testing
