// How zyvdesk ends: a stop signal ends the event loop like a closed window, so the shutdown
// runs (the last upload, bounded) and run.flag goes; the next start finds no crash.
#include <gtest/gtest.h>
#include <signal.h>

#include "desktop/process_support.h"

namespace zyv::desktop::testing {
namespace {

TEST(ZyvdeskExit, EveryStopSignalEndsTheRunCleanly) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    ChildHome home;
    CurrentService service(home);
    ASSERT_TRUE(service.running());
    auto child = platform::spawn(home.options({}, true));
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_TRUE(home.window_up());
    const auto flag = home.data() / "logs" / "run.flag";
    const auto until = steady_clock::now() + seconds(10);
    while (steady_clock::now() < until && !std::filesystem::exists(flag)) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_TRUE(std::filesystem::exists(flag));
    const auto sent = steady_clock::now();
    ::kill(child->pid(), sig);
    auto status = child->wait(milliseconds(15'000));
    ASSERT_TRUE(status) << "still running 15 s after the signal";
    EXPECT_LT(steady_clock::now() - sent, seconds(12));  // the upload is bounded to 10 s
    EXPECT_TRUE(status->success()) << status->term_signal;
    EXPECT_FALSE(std::filesystem::exists(flag));
  }
}

}  // namespace
}  // namespace zyv::desktop::testing
