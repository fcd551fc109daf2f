// The host's pure parts: the control handler, the runtime folder, the banner, the time stamps;
// and how the running host ends and writes its files.
#include <atomic>
#include <ctime>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "service_host/host.h"
#include "service_host/pipe_server.h"
#include "store/store.h"
#include "support/deep_json.h"
#include "support/temp.h"
#include "util/clock.h"
#include "zyv/platform/service_control.h"

namespace zyv::service {
namespace {

using zyv::testing::ScopedEnv;
using zyv::testing::TempDir;
namespace fs = std::filesystem;

// The handler does two things per call: it returns a status and, for stop and shutdown, sets the
// caller's flag. The rows check both, since an accepted control such as interrogate answers 0 yet
// must leave the host running.
TEST(ServiceControlHandler, StopAndShutdownStopInterrogateAnswersTheRestIsRefused) {
  struct Case {
    std::uint32_t control;
    std::uint32_t answer;
    bool stops;
  };
  // Refused controls answer 120 and leave the flag alone. The last two rows take the ends of the
  // 32-bit range, so a code outside the named ones must fall through to the same refusal.
  const Case cases[] = {
      {1, 0, true},      // stop
      {5, 0, true},      // shutdown
      {4, 0, false},     // interrogate
      {2, 120, false},   // pause
      {3, 120, false},   // continue
      {6, 120, false},   // parameter change
      {15, 120, false},  // preshutdown
      {0, 120, false},  {0xFFFFFFFF, 120, false},
  };
  for (const auto& c : cases) {
    // A fresh flag per row keeps an earlier stop from making a later row look as if it had
    // stopped.
    std::atomic<bool> stop{false};
    EXPECT_EQ(service_control_handler(c.control, stop), c.answer) << c.control;
    EXPECT_EQ(stop.load(), c.stops) << c.control;
  }
  std::atomic<bool> stop{true};
  EXPECT_EQ(service_control_handler(4, stop), 0u);
  EXPECT_TRUE(stop.load());  // nothing resets it
}

// The numbers are the control codes of the handler table above, so a signal ends up on the same
// path: SIGTERM and SIGINT become 1 and stop, SIGPWR becomes 5 and shuts down, while SIGHUP
// becomes 6, which the handler refuses. A signal with no mapping gives an empty result rather than
// code 0.
TEST(ServiceControlSignals, EachSignalStandsForItsControl) {
  EXPECT_EQ(platform::service::control_for_signal(SIGTERM), 1u);
  EXPECT_EQ(platform::service::control_for_signal(SIGINT), 1u);
  EXPECT_EQ(platform::service::control_for_signal(SIGPWR), 5u);
  EXPECT_EQ(platform::service::control_for_signal(SIGUSR1), 4u);
  EXPECT_EQ(platform::service::control_for_signal(SIGHUP), 6u);
  EXPECT_FALSE(platform::service::control_for_signal(SIGUSR2));
}

TEST(ServiceRuntimeDir, ServiceJsonThenEnvironmentThenMachineFolder) {
  TempDir tmp;
  ScopedEnv env;
  zyv::testing::isolate(env, tmp.path());
  const fs::path machine = tmp / "machine";
  const fs::path json = machine / "service.json";
  struct Case {
    std::optional<std::string> service_json;
    std::optional<std::string> zyv_runtime;
    std::string want;  // "" = the machine folder
  };
  // A source counts only if it yields a non-blank string; otherwise the next one is tried.
  // Blankness is judged ignoring spaces, but an accepted path keeps its spaces. A wrong type, a
  // non-object, a byte order mark or broken JSON also falls through. For nesting, the outer object
  // is one level: 63 arrays make 64 and are read, 64 make 65 and give way to the environment.
  const std::vector<Case> cases = {
      {R"({"runtime_dir":"/data/zyv","version":"1.0.37"})", "/env", "/data/zyv"},
      {"{\n  \"runtime_dir\": \"/data/pretty\"\n}", std::nullopt, "/data/pretty"},
      {R"({"runtime_dir":"  /data/spaced  "})", std::nullopt, "  /data/spaced  "},
      {R"({"runtime_dir":"   "})", "/env", "/env"},
      {R"({"runtime_dir":""})", std::nullopt, ""},
      {R"({"runtime_dir":42})", "/env", "/env"},
      {R"({"other":"/x"})", "/env", "/env"},
      {R"(["runtime_dir"])", "/env", "/env"},
      {"not json", "/env", "/env"},
      {"\xEF\xBB\xBF{\"runtime_dir\":\"/bom\"}", "/env", "/env"},
      {R"({"runtime_dir":"/deep","x":)" + zyv::testing::nested_arrays(64) + "}", "/env", "/env"},
      {R"({"runtime_dir":"/deep","x":)" + zyv::testing::nested_arrays(63) + "}", "/env", "/deep"},
      {std::nullopt, "/env", "/env"},
      {std::nullopt, "  /env spaced ", "  /env spaced "},
      {std::nullopt, "   ", ""},
      {std::nullopt, "", ""},
      {std::nullopt, "\xff\xfe", ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // The previous row may have left its file behind; removing a missing one is not an error.
    fs::remove(json);
    if (c.service_json) zyv::testing::write_text(json, *c.service_json);
    // Unset and empty are separate rows, so the variable has to be really removed here, not set to
    // an empty string.
    if (c.zyv_runtime) {
      env.set("ZYV_RUNTIME", *c.zyv_runtime);
    } else {
      env.unset("ZYV_RUNTIME");
    }
    fs::path want = c.want.empty() ? machine : fs::path(c.want);
    EXPECT_EQ(service_runtime_dir(), want)
        << c.service_json.value_or("(none)") << " / " << c.zyv_runtime.value_or("(unset)");
  }
}

TEST(RunHost, ASocketServerThatThrowsIsAFailure) {
  TempDir tmp;
  ScopedEnv env;
  zyv::testing::isolate(env, tmp.path());
  HostOptions options;
  options.update_body = [](store::Store, StopFlag, ServiceContextPtr) {};
  options.pipe.path = tmp / "run" / "zyvnet.sock";
  // The factory could report failure through its Result; throwing instead exercises the path where
  // an exception has to be turned into run_host's error.
  options.pipe.listener_factory = [](const asio::any_io_executor&,
                                     const fs::path&) -> Result<std::unique_ptr<Listener>> {
    throw std::runtime_error("listener exploded");
  };
  // Nobody sets this stop flag, so run_host must return because of the failure itself; otherwise
  // the test would hang.
  auto r = run_host(std::make_shared<std::atomic<bool>>(false), options);
  ASSERT_FALSE(r);
  // The returned error joins its parts with an ASCII colon and a space, the boot log below with a
  // full-width colon, so the two texts are compared separately.
  EXPECT_EQ(r.error().full(), "管道服务异常结束: listener exploded");
  const std::string boot = zyv::testing::read_text(tmp / "crash" / "service_boot.log");
  EXPECT_NE(boot.find("管道服务异常结束：listener exploded"), std::string::npos) << boot;
}

// The host's end waits for the updater thread after the stop, up to its limit: one that ends
// within it has ended when run_host returns; one that does not is left behind after the limit.
TEST(RunHost, TheEndWaitsForTheUpdaterUpToItsLimit) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    // The stop comes at about 300 ms and the limit is 1500 ms more. An updater taking 600 ms ends
    // near 900 ms, well inside it; one taking 5000 ms is still asleep when the limit passes at
    // about 1800 ms.
    std::chrono::milliseconds updater_takes;  // from the stop to its end
    bool waited;
  } cases[] = {
      {"an updater that ends in time", 600ms, true},
      {"an updater still busy", 5000ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    ScopedEnv env;
    zyv::testing::isolate(env, tmp.path());
    // Shared ownership matters in the second case: the updater left behind outlives this loop pass
    // and still stores into the flag later. For the same reason the lambda copies its duration
    // instead of referring to the row.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    HostOptions options;
    options.update_stop_wait = 1500ms;
    options.update_body = [ended, takes = c.updater_takes](store::Store, StopFlag stop,
                                                           ServiceContextPtr) {
      while (!stop->load()) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(takes);
      ended->store(true);
    };
    options.pipe.path = tmp / "run" / "zyvnet.sock";
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // run_host blocks this thread, so the stop has to come from another one.
    std::thread stopper([stop] {
      std::this_thread::sleep_for(300ms);
      stop->store(true);
    });
    const auto begun = std::chrono::steady_clock::now();
    auto r = run_host(stop, options);
    const auto took = std::chrono::steady_clock::now() - begun;
    // Joined before the ASSERT, which may return early: destroying a joinable std::thread
    // terminates the process.
    stopper.join();
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(ended->load(), c.waited);
    const std::string boot = zyv::testing::read_text(tmp / "crash" / "service_boot.log");
    if (c.waited) {
      // Finishing before 300 + 1500 ms shows that the wait ends with the updater and does not sit
      // out the whole limit.
      EXPECT_LT(took, 1500ms + 300ms);
      EXPECT_EQ(boot.find("更新线程"), std::string::npos) << boot;
    } else {
      EXPECT_GE(took, 1500ms + 300ms);
      // Well short of the roughly 5300 ms the updater needs, so the host did give up on it.
      EXPECT_LT(took, 4000ms);
      EXPECT_NE(boot.find("更新线程 1500 毫秒内没停下，随进程结束"), std::string::npos) << boot;
    }
  }
}

// The service writes its files with sorted keys, whatever order the settings file holds and
// the code adds members in: the settings after a change, the consent record of a new root.
TEST(RunHost, TheServiceWritesItsFilesWithSortedKeys) {
  TempDir tmp;
  ScopedEnv env;
  zyv::testing::isolate(env, tmp.path());
  const fs::path root = service_runtime_dir();
  // The keys start out unsorted, so a writer that merely kept the order it read would fail the
  // comparison below.
  zyv::testing::write_text(root / "config" / "zyv_config.json",
                           R"({"schema":1,"website":"http://127.0.0.1:9","apps":{"z":{}}})");
  HostOptions options;
  options.pipe.path = tmp / "run" / "zyvnet.sock";
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The updater body drives the whole run: it changes and saves the settings, then sets the stop.
  // Saving first guarantees the file is complete before the host is told to end.
  options.update_body = [stop](store::Store s, StopFlag, ServiceContextPtr) {
    s.set_precision_mode("fast");
    s.record_dep_installed("ffmpeg", "7", "ab");
    EXPECT_TRUE(s.save_config());
    stop->store(true);
  };
  auto r = run_host(stop, options);
  ASSERT_TRUE(r) << r.error().full();
  // Comparing the full text also fixes the two-space indent, the absence of a final newline, the
  // survival of the existing "z" entry, and what mode "fast" expands to under "precision".
  EXPECT_EQ(zyv::testing::read_text(root / "config" / "zyv_config.json"),
            "{\n"
            "  \"apps\": {\n"
            "    \"z\": {}\n"
            "  },\n"
            "  \"deps\": {\n"
            "    \"ffmpeg\": {\n"
            "      \"installed\": true,\n"
            "      \"sha256\": \"ab\",\n"
            "      \"version\": \"7\"\n"
            "    }\n"
            "  },\n"
            "  \"precision\": {\n"
            "    \"default\": \"fp16\",\n"
            "    \"fp16\": true,\n"
            "    \"mode\": \"on\"\n"
            "  },\n"
            "  \"schema\": 1,\n"
            "  \"website\": \"http://127.0.0.1:9\"\n"
            "}");
  const std::string consent = zyv::testing::read_text(root / "state" / "consent.json");
  // The closing quote in the search text keeps "accepted" from matching the beginning of
  // "accepted_at".
  EXPECT_LT(consent.find("\"accepted\""), consent.find("\"accepted_at\"")) << consent;
  EXPECT_LT(consent.find("\"accepted_at\""), consent.find("\"version\"")) << consent;
}

TEST(ConsoleBanner, SortedKeysWithTheSocketPath) {
  TempDir tmp;
  ScopedEnv env;
  zyv::testing::isolate(env, tmp.path());
  const std::string m = (tmp / "machine").string();
  EXPECT_EQ(console_banner("/data/运行"),
            R"({"mode":"console","pipe":")" + m +
                R"(/run/zyvnet.sock","runtime":"/data/运行","svc":"ZyvNet"})");
}

TEST(Rfc3339Local, WholeSecondsAndANumericOffset) {
  ScopedEnv env;
  const std::chrono::system_clock::time_point t{
      std::chrono::seconds(1767294245)};  // 2026-01-01T19:04:05Z
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX TZ strings count hours west of UTC, so their sign is the reverse of the printed offset:
  // CST-8 gives +08:00 and moves 19:04:05 to 03:04:05 the next day, while NST+3:30 gives -03:30
  // and 15:34:05. UTC is written +00:00, not Z.
  for (const auto& c :
       {Case{"UTC0", "2026-01-01T19:04:05+00:00"}, Case{"CST-8", "2026-01-02T03:04:05+08:00"},
        Case{"NST+3:30", "2026-01-01T15:34:05-03:30"}}) {
    // Changing the variable alone may leave the C library on its cached zone; tzset makes it read
    // TZ again.
    env.set("TZ", c.tz);
    ::tzset();
    EXPECT_EQ(util::rfc3339_local(t), c.want) << c.tz;
  }
  // The zone is process-wide state, so it is reloaded after the unset too; otherwise the last
  // row's offset could carry over into later tests.
  env.unset("TZ");
  ::tzset();
}

}  // namespace
}  // namespace zyv::service
