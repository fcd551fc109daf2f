#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "log/redact.h"

namespace {

using zyv::log::redact;
using zyv::log::truncate_chars;

TEST(Redact, MasksCredentials) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // key-value rule: name and separators stay, values of six or more characters go
      {R"({"token":"abcdef"})", R"({"token":"***"})"},
      {R"({"token":"abcde"})", R"({"token":"abcde"})"},
      {R"({"api_key":"k123456","n":1})", R"({"api_key":"***","n":1})"},
      {"deepseek-key=abcdefgh&x=1", "deepseek-key=***&x=1"},
      {"monkey: bananas1", "monkey: ***"},
      {"PASSWORD = hunter22", "PASSWORD = ***"},
      {"Authorization: xyz12345}", "Authorization: ***}"},
      {"密码 password：abcdefgh", "密码 password：abcdefgh"},  // full-width colon is no separator
      {"password\u3000abcdefgh", "password\u3000***"},         // full-width space is one
      // access keys
      {"use sk-abcd1234 now", "use *** now"},
      {"use sk-abcd123 now", "use sk-abcd123 now"},
      {"AK-ABCDEFGH12", "***"},
      {"密钥：sk-abcdefgh99", "密钥：***"},
      {"\u3000ak-abcdefgh", "\u3000***"},
      // Unicode word boundary: a Chinese letter right before the key is part of the same word
      {"中文sk-abcdefgh", "中文sk-abcdefgh"},
      // product codes
      {"code ZYV-AB12-CD34", "code ZYV-***"},
      {"code ZYV-AB12", "code ZYV-AB12"},
      {"code zyv-ab12-cd34", "code zyv-ab12-cd34"},
      {"xZYV-AB12-CD34", "xZYV-AB12-CD34"},
      {"产品ZYV-AB12-CD34", "产品ZYV-AB12-CD34"},
      {"产品：ZYV-AB12-CD34", "产品：ZYV-***"},
      // bearer
      {"hdr bearer abc.def-ghi_j", "hdr Bearer ***"},
      {"BEARER\u3000abcdefgh", "Bearer ***"},
      {"bearer abcdefg", "bearer abcdefg"},
      {"令牌 Bearer abcdefgh12 已过期", "令牌 Bearer *** 已过期"},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

TEST(Redact, InvalidUtf8IsReplacedNotDropped) {
  std::string in =
      "token=\xff\xfe"
      "abcdef x";
  std::string out = redact(in);
  EXPECT_EQ(out, "token=*** x");
  EXPECT_EQ(redact("a\xff"
                   "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Truncate, CutsByCharacters) {
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
  EXPECT_EQ(truncate_chars("abcd", 3), "abc\u2026[truncated]");
  EXPECT_EQ(truncate_chars("中文字符", 2), "中文\u2026[truncated]");
  EXPECT_EQ(truncate_chars("", 0), "");
  std::string exact(65536, 'x');
  EXPECT_EQ(truncate_chars(exact, 65536), exact);
  std::string longer(65537, 'x');
  EXPECT_EQ(truncate_chars(longer, 65536), exact + "\u2026[truncated]");
}

// Detached threads (jobs, the self-check, the log shipper) write events while the process
// exits; the compiled rules must still be there for them after the static objects are gone.
TEST(Redact, ThreadsMayRedactWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 10; ++round) {
    EXPECT_EXIT(
        {
          (void)redact("warm");
          std::atomic<bool> running{false};
          std::thread([&running] {
            for (;;) {
              (void)redact("token=abcdefgh Bearer abcdefghijk");
              running = true;
            }
          }).detach();
          while (!running) std::this_thread::yield();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
