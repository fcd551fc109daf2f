/*
 * Checks thread naming on a new thread, reading names back through the library and once from the
 * kernel, then compares the elevation flag and process id with the system's own calls.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include "zyv/platform/system.h"
#include "zyv/platform/thread.h"

namespace {

using namespace zyv::platform;

TEST(ThreadName, UnnamedUntilNamedAndCutAtCharacterBoundary) {
  // The first checks need a thread on which no name has been set.
  std::thread([] {
    EXPECT_FALSE(current_thread_name());
    EXPECT_EQ(current_thread_name_raw(), nullptr);
    set_current_thread_name("log-shipper");
    EXPECT_EQ(current_thread_name(), "log-shipper");
    char kernel[32] = {};
    pthread_getname_np(pthread_self(), kernel, sizeof kernel);
    EXPECT_STREQ(kernel, "log-shipper");

    // 16 bytes: the kernel keeps 15; a three-byte character is not split.
    set_current_thread_name("abcdefghijklm下载");
    EXPECT_EQ(current_thread_name(), "abcdefghijklm");
    // 12 + 3 = 15 bytes fit exactly, so only the second character is dropped.
    set_current_thread_name("abcdefghijkl下载");
    EXPECT_EQ(current_thread_name(), "abcdefghijkl下");
  }).join();
  // 下 takes 3 of the 4 bytes, and the one left can't hold 载.
  EXPECT_EQ(cut_utf8_bytes("下载器", 4), "下");
}

TEST(System, ProcessFacts) {
  EXPECT_EQ(is_elevated(), geteuid() == 0);
  EXPECT_EQ(process_id(), getpid());
  auto args = process_args();
  ASSERT_FALSE(args.empty());
  auto exe = current_exe_path();
  ASSERT_TRUE(exe);
  EXPECT_NE(exe->find("log_tests"), std::string::npos);
  EXPECT_TRUE(current_dir());
}

}  // namespace
