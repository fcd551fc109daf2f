// Option lookup, the error report and whole-line output, in-process.
#include <gtest/gtest.h>

#include <thread>

#include "base/output.h"
#include "main/args.h"
#include "main/verbs.h"

namespace zyv::varo {
namespace {

// Checks the command-line helpers by calling them directly and comparing exact strings, escapes
// and padding included. arg_value gets its list as a parameter, while bind_option reads arguments
// that set_args stored for the whole process, so that test has to set them before each lookup. The
// LogLine tests put log_line between CaptureStdout and GetCapturedStdout to see the bytes that
// reach stdout.
TEST(ArgValue, FirstOccurrenceAndRawValues) {
  const std::vector<std::string> a{"zyv-varo", "fetch", "--id", "X",     "--tracker",
                                   "--me",     "--id",  "Y",    "--last"};
  EXPECT_EQ(arg_value(a, "--id"), "X");
  // The value is simply the next element, even one that looks like an option: "--me" is the value
  // here and still matches as a name below.
  EXPECT_EQ(arg_value(a, "--tracker"), "--me");
  EXPECT_EQ(arg_value(a, "--me"), "--id");
  EXPECT_EQ(arg_value(a, "--last"), std::nullopt);
  EXPECT_EQ(arg_value(a, "--nope"), std::nullopt);
  EXPECT_EQ(arg_value(a, "--ID"), std::nullopt);
  EXPECT_EQ(arg_value(a, "fetch"), "--id");  // the verb is part of the list
}

TEST(BindOption, OnlyAddressLiterals) {
  set_args({"zyv-varo", "nat", "--bind", "127.0.0.1"});
  ASSERT_TRUE(bind_option());
  EXPECT_EQ(bind_option()->to_string(), "127.0.0.1");
  set_args({"zyv-varo", "nat", "--bind", "::1"});
  EXPECT_TRUE(bind_option()->is_v6());
  for (const char* bad : {"localhost", "127.0.0.1:80", "", "1.2.3"}) {
    set_args({"zyv-varo", "nat", "--bind", bad});
    EXPECT_FALSE(bind_option()) << bad;
  }
  set_args({"zyv-varo", "nat", "--bind"});
  EXPECT_FALSE(bind_option());
  // The stored arguments outlive this test, so they are emptied for whatever runs next.
  set_args({});
}

TEST(ErrorReport, Forms) {
  EXPECT_EQ(format_error_report(Error("top")), "Error: top\n");
  EXPECT_EQ(format_error_report(Error("top", {"inner"})), "Error: top\n\nCaused by:\n    inner\n");
  // Two causes get numbers, and the continuation is indented by seven, the width of "    0: ", to
  // line up with the text. A single cause has no number and four spaces.
  EXPECT_EQ(format_error_report(Error("top", {"a", "b\nmore"})),
            "Error: top\n\nCaused by:\n    0: a\n    1: b\n       more\n");
  EXPECT_EQ(format_error_report(Error("top", {"x\ny"})),
            "Error: top\n\nCaused by:\n    x\n    y\n");
}

using namespace std::string_literals;

TEST(ErrorReport, TextsOfOthersCannotAddLines) {
  // A tracker's refusal text with a line break and a NUL: the first line stays one line; a
  // cause keeps its breaks only as indented continuations.
  EXPECT_EQ(format_error_report(Error("tracker 拒绝: a\nError: forged\0x"s, {"c\rd\ne\x7f"s})),
            "Error: tracker 拒绝: a\\x0aError: forged\\x00x\n\nCaused by:\n    c\\x0dd\n    "
            "e\\x7f\n");
}

TEST(LogLine, ControlCharactersAreEscaped) {
  testing::internal::CaptureStdout();
  log_line("GOT [1.2.3.4:5] x\nDONE 0 B ok");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "GOT [1.2.3.4:5] x\\x0aDONE 0 B ok\n");
}

TEST(LogLine, WholeLinesFromManyThreads) {
  testing::internal::CaptureStdout();
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([t] {
      // One letter per thread, so a line mixed from two threads shows a second letter; 8 threads
      // with 200 lines give the 1600 below.
      for (int i = 0; i < 200; ++i) log_line(std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& t : ts) t.join();
  const std::string out = testing::internal::GetCapturedStdout();
  std::istringstream in(out);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    ASSERT_EQ(line.size(), 100u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  EXPECT_EQ(n, 1600);
}

TEST(FolderName, LastComponent) {
  EXPECT_EQ(folder_display_name("/a/b"), "b");
  EXPECT_EQ(folder_display_name("/a/b/"), "b");
  EXPECT_EQ(folder_display_name("b"), "b");
  EXPECT_EQ(folder_display_name("/"), "");
  EXPECT_EQ(folder_display_name("a/.."), "");
  EXPECT_EQ(folder_display_name("."), "");
}

TEST(Pad, CountsCharacters) {
  // The two characters take six bytes in UTF-8; counting bytes would add no padding at all.
  EXPECT_EQ(pad_right("模型", 4), "模型  ");
  EXPECT_EQ(pad_right("abcdef", 3), "abcdef");
  EXPECT_EQ(pad_left("7", 3), "  7");
}

}  // namespace
}  // namespace zyv::varo
