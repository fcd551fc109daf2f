// The settings file as the window and the service change it at once: two processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "core/store/store_fixture.h"
#include "store/store.h"
#include "util/json_io.h"
#include "zyv/platform/file_lock.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zyv::store;
using zyv::Json;
using zyv::testing::read_text;
using zyv::testing::write_text;

using SharedConfig = zyv::testing::StoreTest;

constexpr int kChanges = 1000;

TEST_F(SharedConfig, TwoProcessesChangingDifferentKeysKeepEveryChangeOfBoth) {
  open_with_config(R"({"schema":1,"website":"w"})");
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  // Each process holds its own copy for the whole run, as the window and the service do, and
  // saves after every change.
  auto start = [&](const char* key) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::close(go[1]);
    char c;
    (void)!::read(go[0], &c, 1);  // both start at once
    auto s = Store::open(root().string());
    if (!s) ::_exit(2);
    for (int i = 0; i < kChanges; ++i) {
      s->config[key][std::to_string(i)] = i;
      if (!s->save_config()) ::_exit(3);
    }
    ::_exit(0);
  };
  const pid_t a = start("a");
  const pid_t b = start("b");
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto file = zyv::util::parse_json_strict(read_text(config_file()));
  ASSERT_TRUE(file && file->is_object());
  for (const char* key : {"a", "b"}) {
    ASSERT_TRUE((*file)[key].is_object()) << key;
    int missing = 0;
    for (int i = 0; i < kChanges; ++i)
      if ((*file)[key].value(std::to_string(i), -1) != i) ++missing;
    EXPECT_EQ(missing, 0) << key;
  }
  EXPECT_EQ((*file)["website"], "w");
}

TEST_F(SharedConfig, ADamagedFileIsKeptAsideOnlyWhenStillDamagedUnderTheLock) {
  write_text(config_file(), "{broken");
  std::optional<Store> opened;
  {
    auto taken = zyv::platform::FileLock::take(config_file());
    ASSERT_TRUE(taken);
    std::optional<zyv::platform::FileLock> lock(std::move(*taken));
    std::thread t([&] {
      auto s = Store::open(root().string());
      if (s) opened = std::move(*s);
    });
    std::this_thread::sleep_for(200ms);
    // The other process saves a good file while this one waits.
    write_text(config_file(), R"({"schema":1,"website":"good"})");
    lock.reset();
    t.join();
  }
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->config["website"], "good");
  for (const auto& e : fs::directory_iterator(root() / "config"))
    EXPECT_EQ(e.path().filename().string().find(".bad-"), std::string::npos) << e.path();
}

}  // namespace
