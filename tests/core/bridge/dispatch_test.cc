#include "bridge/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bridge/runtime.h"
#include "log/crash.h"
#include "support/temp.h"
#include "util/crash_log.h"

namespace zyv::bridge {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::atomic<int> g_runs{0};

// A recorded panic writes panic.log: keep it inside a temporary folder.
class Isolated : public ::testing::Environment {
 public:
  void SetUp() override { zyv::testing::isolate(env_, dir_.path()); }

 private:
  zyv::testing::TempDir dir_;
  zyv::testing::ScopedEnv env_;
};
const auto* const g_isolated = ::testing::AddGlobalTestEnvironment(new Isolated);

Bytes ok_unit(WireReader& r) {
  r.finish();
  ++g_runs;
  return {0};
}

Table fault_table() {
  Table t;
  t.emplace(1, Entry{"throws_runtime_error",
                     [](WireReader& r) -> Bytes {
                       r.finish();
                       throw std::runtime_error("bad");
                     },
                     nullptr});
  t.emplace(2, Entry{"throws_int",
                     [](WireReader& r) -> Bytes {
                       r.finish();
                       throw 7;
                     },
                     nullptr});
  t.emplace(3, Entry{"panics",
                     [](WireReader& r) -> Bytes {
                       r.finish();
                       log::panic("bad panic");
                     },
                     nullptr});
  t.emplace(4, Entry{"unit", &ok_unit, nullptr});
  t.emplace(5, Entry{"async_unit", nullptr, [](WireReader& r) -> AsyncJob {
                       r.finish();
                       return [] { return Bytes{0}; };
                     }});
  t.emplace(6, Entry{"async_throws", nullptr, [](WireReader& r) -> AsyncJob {
                       r.finish();
                       return []() -> Bytes { throw std::runtime_error("late"); };
                     }});
  return t;
}

Bytes take(SyncAnswer a) {
  Bytes b(a.bytes, a.bytes + a.length);
  free_sync_answer(a);
  return b;
}

Bytes call(const Table& t, std::int32_t id, const Bytes& args) {
  std::uint8_t* v = vec_new(static_cast<std::int32_t>(args.size()));
  if (!args.empty()) std::memcpy(v, args.data(), args.size());
  return take(dispatch_sync(t, id, v, static_cast<std::int32_t>(args.size()),
                            static_cast<std::int32_t>(args.size())));
}

std::string fault_text(const Bytes& b) {
  if (b.size() < 5 || b[0] != kStatusFault) return "<not a fault report>";
  return std::string(b.begin() + 5, b.end());
}

// The post hook of these tests: one block per port.
std::mutex g_mu;
std::condition_variable g_cv;
std::map<std::int64_t, Bytes> g_posted;
bool record_post(std::int64_t port, const std::uint8_t* bytes, std::intptr_t len) {
  std::lock_guard lock(g_mu);
  g_posted[port] = Bytes(bytes, bytes + len);
  g_cv.notify_all();
  return true;
}
Bytes wait_post(std::int64_t port) {
  std::unique_lock lock(g_mu);
  g_cv.wait_for(lock, std::chrono::seconds(10), [&] { return g_posted.count(port) > 0; });
  return g_posted.count(port) ? g_posted[port] : Bytes{};
}

TEST(Dispatch, FaultsBecomeFaultReports) {
  const Table t = fault_table();
  // Before diagnostics are on, the report carries the message alone.
  EXPECT_EQ(call(t, 1, {}), (Bytes{3, 3, 0, 0, 0, 'b', 'a', 'd'}));
  EXPECT_NE(fault_text(call(t, 2, {})).find("not a std::exception"), std::string::npos);
  // A panic inside a call is answered and the process goes on.
  EXPECT_EQ(fault_text(call(t, 3, {})), "bad panic");
  EXPECT_FALSE(log::panic_returns_on_this_thread());
  EXPECT_EQ(call(t, 4, {}), (Bytes{0}));
}

TEST(Dispatch, BadBlocksAndUnservedIdsRunNothing) {
  const Table t = fault_table();
  g_runs = 0;
  EXPECT_EQ(fault_text(call(t, 4, {0})).rfind("argument block length 1", 0), 0u);
  EXPECT_EQ(fault_text(call(t, 8, {})), "unknown function id 8");
  EXPECT_EQ(fault_text(call(t, 5, {})), "unknown function id 5");  // the other mode's id
  EXPECT_EQ(g_runs.load(), 0);
  EXPECT_EQ(call(t, 4, {}), (Bytes{0}));
  EXPECT_EQ(g_runs.load(), 1);
}

TEST(Dispatch, AsyncAnswersArriveOnTheirPorts) {
  set_post_hook(&record_post);
  const Table t = fault_table();
  dispatch_async(t, 5, 101, vec_new(0), 0, 0);
  dispatch_async(t, 6, 102, vec_new(0), 0, 0);
  dispatch_async(t, 5, 103, vec_new(1), 1, 1);  // a byte where none is due
  dispatch_async(t, 4, 104, vec_new(0), 0, 0);  // a synchronous id
  EXPECT_EQ(wait_post(101), (Bytes{0}));
  EXPECT_EQ(fault_text(wait_post(102)), "late");
  EXPECT_EQ(fault_text(wait_post(103)).rfind("argument block length 1", 0), 0u);
  EXPECT_EQ(fault_text(wait_post(104)), "unknown function id 4");
  EXPECT_GE(worker_count(), 1u);
}

std::atomic<int> g_refused{0};
bool refuse_post(std::int64_t, const std::uint8_t*, std::intptr_t) {
  ++g_refused;
  return false;
}

// Without a hook, or when it refuses, the answer is dropped with a warning; later calls work.
TEST(Dispatch, UndeliverableAnswersAreDropped) {
  const Table t = fault_table();
  // An unserved id is answered from the calling thread, before the export returns.
  set_post_hook(nullptr);
  dispatch_async(t, 99, 201, vec_new(0), 0, 0);
  set_post_hook(&refuse_post);
  dispatch_async(t, 99, 202, vec_new(0), 0, 0);
  EXPECT_EQ(g_refused.load(), 1);
  dispatch_async(t, 5, 203, vec_new(0), 0, 0);  // refused on a worker
  for (int i = 0; i < 500 && g_refused.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(g_refused.load(), 2);
  set_post_hook(&record_post);
  dispatch_async(t, 5, 204, vec_new(0), 0, 0);
  EXPECT_EQ(wait_post(204), (Bytes{0}));
  std::lock_guard lock(g_mu);
  EXPECT_EQ(g_posted.count(201) + g_posted.count(202) + g_posted.count(203), 0u);
}

// Last: diagnostics stay on for the rest of the process.
TEST(Dispatch, TraceFollowsTheMessageAfterDiagnosticsAreOn) {
  init_fault_diagnostics();
  if (!trace_capture_on()) GTEST_SKIP() << "ZYV_BACKTRACE turns traces off here";
  const Table t = fault_table();
  for (std::int32_t id : {1, 3}) {
    std::string text = fault_text(call(t, id, {}));
    EXPECT_EQ(text.rfind(id == 1 ? "bad\n" : "bad panic\n", 0), 0u) << text;
    EXPECT_GT(text.size(), 20u);
  }
  std::string decode = fault_text(call(t, 4, {0}));
  EXPECT_NE(decode.find('\n'), std::string::npos);
}

// With the process's panic hook installed a panic outside a bridge call ends the process; one
// inside a call is recorded in panic.log and answered, and the host goes on.
TEST(Dispatch, PanicWithTheHookInstalledIsRecordedAndAnswered) {
  log::install_panic_hook();
  const Table t = fault_table();
  std::string text = fault_text(call(t, 3, {}));
  EXPECT_EQ(text.rfind("bad panic", 0), 0u) << text;
  const std::string recorded = zyv::testing::read_text(util::crash_dir() / "panic.log");
  EXPECT_NE(recorded.find("bad panic"), std::string::npos);
  EXPECT_EQ(call(t, 4, {}), (Bytes{0}));
}

}  // namespace
}  // namespace zyv::bridge
