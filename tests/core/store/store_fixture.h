// A data root in a fresh temporary folder, with every outside location pointed into it.
#pragma once

#include <gtest/gtest.h>

#include "store/store.h"
#include "support/temp.h"

namespace zyv::testing {

// The order the store tests open their stores in: the library's sorted one, or the desktop
// program's document order for the binary built with ZYV_TEST_DOCUMENT_ORDER.
#ifdef ZYV_TEST_DOCUMENT_ORDER
inline constexpr JsonOrder kStoreOrder = JsonOrder::document;
#else
inline constexpr JsonOrder kStoreOrder = JsonOrder::sorted;
#endif

// "dev-" followed by 16 lower-case hex digits.
inline bool is_device_id(const std::string& s) {
  if (s.size() != 20 || !s.starts_with("dev-")) return false;
  for (char c : s.substr(4)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    isolate(env_, tmp_.path());
  }

  std::filesystem::path root() const { return tmp_ / "root"; }
  std::filesystem::path config_file() const { return root() / "config" / "zyv_config.json"; }
  std::filesystem::path crash_file(const char* name) const { return tmp_ / "crash" / name; }

  store::Store open_store() {
    auto s = store::Store::open(root().string(), kStoreOrder);
    EXPECT_TRUE(s) << s.error().full();
    return s ? std::move(*s) : store::Store{};
  }

  // Opens a store whose settings file starts out as `bytes`.
  store::Store open_with_config(const std::string& bytes) {
    write_text(config_file(), bytes);
    return open_store();
  }

  TempDir tmp_;
  ScopedEnv env_;
};

}  // namespace zyv::testing
