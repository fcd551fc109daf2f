// A tracker that answers /manifest with 3 GiB: the fetch reads no more than the reply cap and
// fails with its text. In a test program of its own, so that the largest resident size of all
// waited-for children is the fetch's alone.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "doubles/tracker/fake_tracker.h"
#include "p2p/fetch/test_util.h"
#include "p2p/fetch/varo_process.h"

namespace zyv::varo {
namespace {

TEST(TrackerReplyCap, ThreeGibibyteReplyEndsAtTheCapWithLittleMemory) {
  testing::TempDir dir;
  test::FakeTracker tracker;
  tracker.set_fault(test::FakeTracker::Fault::Huge);
  tracker.set_huge_size(std::uint64_t{3} << 30);
  testing::VaroProcess fetch(
      dir, "fetch",
      {"fetch", (dir.path() / "out").string(), "--id", "unit1", "--tracker", tracker.base()});
  ASSERT_EQ(fetch.wait(std::chrono::seconds(60)), 1) << fetch.out() << fetch.err();
  EXPECT_EQ(fetch.err(), "Error: tracker 返回不是 JSON\n\nCaused by:\n    回复超过 64 MiB\n");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The cap itself holds above; the memory figure does not: a sanitizer's shadow memory and
  // allocator alone take the child near the ceiling (AddressSanitizer: about 85 MiB for
  // `zyv-varo --help`) or past it (ThreadSanitizer).
  GTEST_SKIP() << "resident size is not measurable under a sanitizer";
#endif
  rusage ru{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &ru), 0);
  // ru_maxrss is in KiB.
  EXPECT_LT(ru.ru_maxrss, 100 * 1024) << "peak resident size " << ru.ru_maxrss / 1024 << " MiB";
  RecordProperty("peak_rss_kib", static_cast<int>(ru.ru_maxrss));
}

}  // namespace
}  // namespace zyv::varo
