/*
 * Runs version_parts over short texts and compares the first dotted number it finds, or none, with
 * the expected one.
 */
#include <gtest/gtest.h>

#include "util/version.h"

namespace {

// Outer dots are trimmed but inner empty parts stay, as in 1..2. "9." holds no version, so the
// search goes on to 10.2.3.
TEST(VersionParts, FirstVersionLikeRun) {
  struct Row {
    const char* text;
    const char* want;  // nullptr: none
  } rows[] = {
      {"新版本 1.0.38 已下好，点界面顶上的「用新版本」就换过去", "1.0.38"},
      {"第 3 步，版本 2.1", "2.1"},
      {"12", nullptr},
      {"", nullptr},
      {"没有数字", nullptr},
      {"1.", nullptr},
      {"v1.0.37.", "1.0.37"},
      {"1..2", "1..2"},
      {"9. 然后 10.2.3", "10.2.3"},
      {".5.", nullptr},
      {"a1.2b", "1.2"},
  };
  for (const auto& r : rows) {
    auto got = zyv::util::version_parts(r.text);
    if (r.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << r.text;
    } else {
      EXPECT_EQ(got, r.want) << r.text;
    }
  }
}

}  // namespace
