/*
 * Pins the self-test's fixed outputs, its payload bytes and one-line report, and the rules for
 * creating a private folder. The tests share no state; the last one works on the real file system.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/selftest.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zyv::varo {
namespace {

using ::testing::ElementsAre;

TEST(Selftest, Payload) {
  auto p = selftest_payload();
  ASSERT_EQ(p.size(), 262144u);
  EXPECT_THAT(std::vector<std::uint8_t>(p.begin(), p.begin() + 8),
              ElementsAre(0x00, 0xBB, 0x77, 0x33, 0xEF, 0xAB, 0x66, 0x22));
  EXPECT_EQ(p.back(), 0x64);
}

TEST(Selftest, Lines) {
  SelftestResult r;
  EXPECT_EQ(selftest_line(r), "SELFTEST local=FAIL nat=UNKNOWN relay=SKIP can_upload=false");
  r.local = true;
  r.nat_item = nat_item_of({"cone", {"1.2.3.4:5", "1.2.3.4:5"}, ""});
  r.can_upload = true;
  EXPECT_EQ(selftest_line(r),
            "SELFTEST local=PASS nat=CONE mapped=1.2.3.4:5,1.2.3.4:5 relay=SKIP can_upload=true");
  // An empty address list still prints `mapped=-`, while the untouched result above has a bare
  // UNKNOWN.
  EXPECT_EQ(nat_item_of({"unknown", {}, ""}), "UNKNOWN mapped=-");
}

TEST(Selftest, PrivateDirRefusesWhatIsAlreadyThere) {
  auto base =
      std::filesystem::temp_directory_path() / ("zyv_privdir_" + std::to_string(::getpid()));
  // A folder left by an earlier process with the same pid would make the first call fail.
  std::filesystem::remove_all(base);
  ASSERT_TRUE(make_private_dir(base));
  EXPECT_EQ(std::filesystem::status(base).permissions(), std::filesystem::perms::owner_all);
  EXPECT_FALSE(make_private_dir(base));  // never reused
  auto link = base / "link";
  std::filesystem::create_directory_symlink(base, link);
  // The link leads to an existing private folder and is refused all the same.
  EXPECT_FALSE(make_private_dir(link));
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace zyv::varo
