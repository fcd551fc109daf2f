/*
 * Checks the text helpers against small tables of input and expected output, then the reading of
 * environment variables, random hex strings and the joining of error causes. Many rows hold
 * malformed UTF-8, because the helpers must pass such bytes through or reject them and not change
 * them silently. The tests share no state and can run in any order; the environment test leaves
 * its two variables set in the process.
 */
#include <gtest/gtest.h>

#include "zyv/error.h"
#include "zyv/platform/crash.h"
#include "zyv/platform/env.h"
#include "zyv/platform/random.h"
#include "zyv/platform/text.h"

#include <cstdlib>

namespace {

using namespace zyv::platform;

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // clang-format off
      {"  abc  ", "abc"},
      {"\u3000数据\u3000", "数据"},  // full-width space
      {"\u00a0x\u2009", "x"},        // no-break and thin space
      {"\t\r\n", ""},
      {"a b", "a b"},
      {"\xff" " x", "\xff x"},             // invalid bytes are not white space
      // clang-format on
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

// "[" and "{" differ by 0x20, just as "A" and "a" do, so a comparison that merely ignores that bit
// would wrongly match them.
TEST(Text, EqualIgnoringAsciiCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"ABCdef01", "abcDEF01", true},
      {"", "", true},
      {"abc", "abcd", false},  // lengths differ
      {"abc", "abd", false},
      {"ÄB", "äb", false},  // only ASCII letters fold
      {"[", "{", false},    // 0x5B and 0x7B are not a letter pair
  };
  for (const auto& c : cases)
    EXPECT_EQ(eq_ignore_ascii_case(c.a, c.b), c.equal) << c.a << " " << c.b;
}

// A path of slashes alone becomes empty, so the root folder does not survive this call. Slashes
// inside the text, as after "https:", stay.
TEST(Text, TrimsTrailingSlashes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"https://a.example/base//", "https://a.example/base"},
               {"/mnt/b", "/mnt/b"},
               {"/", ""},
               {"///", ""},
               {"", ""},
               {"a/b/", "a/b"}};
  for (const auto& c : cases) EXPECT_EQ(trim_trailing_slashes(c.in), c.out) << c.in;
}

TEST(Text, ValidatesUtf8) {
  EXPECT_TRUE(is_valid_utf8("中文 abc"));
  // The three are a two-byte form of "/", the code point U+D800, and the first two of the three
  // bytes of "中".
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xe4\xb8"));      // cut short
}

TEST(Text, SignalSafeNumbers) {
  SafeBuf b;
  b.add_u64(0);
  b.add(" ");
  b.add_u64(18446744073709551615ull);
  b.add(" ");
  // Written as a subtraction because 9223372036854775808 does not fit a signed literal before the
  // minus is applied.
  b.add_i64(-9223372036854775807ll - 1);
  b.add(" ");
  // The width is a minimum: 7 at width 3 gives 007, while 12345 at width 2 keeps all its digits.
  b.add_padded(7, 3);
  b.add(" ");
  b.add_padded(12345, 2);
  b.add(" ");
  b.add_hex(0xbeef);
  EXPECT_EQ(std::string(b.data, b.len),
            "0 18446744073709551615 -9223372036854775808 007 12345 0xbeef");
}

TEST(Text, EscapesControlCharacters) {
  using namespace std::string_literals;
  // The s suffix keeps the text past the NUL byte; as a plain C string it would end after "a".
  // Slash and backslash are left alone.
  EXPECT_EQ(escape_controls("a\0b\tc\nd\x1f\x7f 名字/\\"s),
            "a\\x00b\\x09c\\x0ad\\x1f\\x7f 名字/\\");
  EXPECT_EQ(escape_controls("\x80\xff"s), "\x80\xff");  // bytes above ASCII stay as they are
}

TEST(Text, UnescapesMountTableOctal) {
  // Three octal digits make one byte: 040 is 4 * 8 = 32, a space, and 134 is 64 + 24 + 4 = 92, a
  // backslash.
  EXPECT_EQ(unescape_octal(R"(/media/u/My\040Disk)"), "/media/u/My Disk");
  EXPECT_EQ(unescape_octal(R"(a\011b\012c\134d)"), "a\tb\nc\\d");
  EXPECT_EQ(unescape_octal(R"(end\04)"), R"(end\04)");      // too short: kept as written
  EXPECT_EQ(unescape_octal(R"(\08x\x41)"), R"(\08x\x41)");  // not octal
}

TEST(Text, UnicodeLowerIsTheFullMapping) {
  // The literal with the invalid byte is split because B is a hex digit and would otherwise be
  // read as part of the \xff escape.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Foo_APP.EXE", "foo_app.exe"},
      {"ÄÖÜ_Straße.EXE", "äöü_straße.exe"},
      {"ΑΒΓ", "αβγ"},
      {"ΟΔΟΣ", "οδος"},      // a final capital sigma becomes the final form
      {"İ", "i\xcc\x87"},    // one code point becomes two
      {"ＡＢＣ", "ａｂｃ"},  // full-width letters
      {"应用.EXE", "应用.exe"},
      {"A\xff"
       "B",
       "a\xff"
       "b"},  // invalid bytes stay where they were
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(Env, InvalidUnicodeCountsAsUnset) {
  ::setenv("ZYV_TEST_ENV_BAD", "\xff\xfe", 1);
  ::setenv("ZYV_TEST_ENV_OK", "  值 ", 1);
  EXPECT_FALSE(env_var("ZYV_TEST_ENV_BAD").has_value());
  EXPECT_EQ(env_trimmed("ZYV_TEST_ENV_OK").value_or(""), "值");
  EXPECT_FALSE(env_var("ZYV_TEST_ENV_UNSET_XYZ").has_value());
}

TEST(Random, HexHasRequestedLengthAndVaries) {
  auto a = secure_random_hex(16), b = secure_random_hex(16);
  // The argument counts bytes, and each byte gives two digits.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(Error, FullShowsCausesAfterColons) {
  zyv::Error e("读取失败", {"打开文件失败", "没有权限"});
  EXPECT_EQ(e.full(), "读取失败: 打开文件失败: 没有权限");
  // The new context goes in front and the former message becomes its first cause.
  EXPECT_EQ(e.context("安装失败").full(), "安装失败: 读取失败: 打开文件失败: 没有权限");
}

}  // namespace
