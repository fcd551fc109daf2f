// The tracker's ban question against the tracker double, and the five-minute cache of the core.
#include <gmock/gmock.h>

#include "api/core/varo_api.h"
#include "doubles/tracker/fake_tracker.h"
#include "support/deep_json.h"
#include "varo/varo.h"
#include "varo_fixture.h"

namespace zyv::varo {
namespace {

namespace fs = std::filesystem;

using api::core_ban_status_at;
using test::FakeTracker;
using ::testing::StartsWith;
using testing::VaroTest;

// The tracker double is a member, so each test starts with its own and the request counts begin at
// zero.
class Ban : public VaroTest {
 protected:
  FakeTracker tracker;
};

// The query's outer result tells whether it worked, the optional inside it whether the device is
// banned. A row with an error text checks the first, the others the second.
TEST_F(Ban, AnswersPerDevice) {
  struct Row {
    std::string device;
    int status;
    std::string body, content_type;
    std::optional<std::string> reason;  // absent: not banned
    std::string error;                  // non-empty: the query fails with it
  };
  // Only a JSON true counts as a ban, so the text "true" of dev-d does not. A ban with an empty,
  // numeric or absent reason gets the stock text. The body decides, not the status: dev-h is
  // banned on a 500. The object itself counts as a level, so 64 arrays inside it pass the limit of
  // 64 and 63 just fit.
  const Row rows[] = {
      {"dev-a", 200, R"({"banned":true,"reason":"刷流量"})", "application/json", "刷流量", ""},
      {"dev-b", 200, R"({"banned":true,"reason":""})", "application/json", "服务器拉黑", ""},
      {"dev-c", 200, R"({"banned":true,"reason":5})", "application/json", "服务器拉黑", ""},
      {"dev-d", 200, R"({"banned":"true","reason":"x"})", "application/json", std::nullopt, ""},
      {"dev-e", 200, R"({"banned":false,"reason":"x"})", "application/json", std::nullopt, ""},
      {"dev-f", 200, R"({"reason":"x"})", "application/json", std::nullopt, ""},
      {"dev-g", 200, R"([true])", "application/json", std::nullopt, ""},
      {"dev-h", 500, R"({"banned":true})", "application/json", "服务器拉黑", ""},
      {"dev-i", 404, "<html><body>404</body></html>", "text/html", std::nullopt,
       "tracker 返回不是 JSON"},
      {"dev-j", 200, "", "application/json", std::nullopt, "tracker 返回不是 JSON"},
      {"dev-k", 200, R"({"banned":true,"x":)" + zyv::testing::nested_arrays(64) + "}",
       "application/json", std::nullopt, "tracker 返回不是 JSON: 嵌套超过 64 层"},
      {"dev-l", 200, R"({"banned":true,"x":)" + zyv::testing::nested_arrays(63) + "}",
       "application/json", "服务器拉黑", ""},
  };
  for (const auto& row : rows) {
    tracker.set_ban_reply(row.device, row.status, row.body, row.content_type);
    auto got = tracker_ban_query(tracker.base(), row.device);
    if (!row.error.empty()) {
      // ASSERT, because the next line reads error(), which a query that worked does not have.
      ASSERT_FALSE(got) << row.device;
      EXPECT_EQ(got.error().full(), row.error);
    } else {
      ASSERT_TRUE(got) << row.device << ": " << got.error().full();
      EXPECT_EQ(*got, row.reason) << row.device;
    }
  }
  // A device the tracker knows nothing of.
  EXPECT_EQ(tracker_ban_query(tracker.base(), "dev-new").value(), std::nullopt);
  const auto sent = tracker.requests_to("/banned");
  // Twelve rows and dev-new make 13 requests: the bare query neither caches nor tries again, not
  // even after a failed reply.
  ASSERT_EQ(sent.size(), std::size(rows) + 1);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/banned?device=dev-a");
  EXPECT_EQ(sent[0].header("User-Agent"), "zyv-manager/1.0.0");
}

TEST_F(Ban, AddressAndDeviceId) {
  // Slashes at the end are dropped before /banned is added, while a path such as /p2p is kept.
  ASSERT_TRUE(tracker_ban_query(tracker.base() + "///", "dev-a"));
  ASSERT_TRUE(tracker_ban_query(tracker.base() + "/p2p/", "dev-a"));
  // The id stays one query value whatever it holds.
  tracker.set_ban_reply("dev a&device=x#y", 200, R"({"banned":true,"reason":"r"})");
  EXPECT_EQ(tracker_ban_query(tracker.base(), "dev a&device=x#y").value(), "r");
  const auto sent = tracker.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/banned?device=dev-a");
  EXPECT_EQ(sent[1].target, "/p2p/banned?device=dev-a");
  // The blank becomes %20, & %26, = %3D and # %23. Left raw, & would start a second parameter and
  // # would end the query.
  EXPECT_EQ(sent[2].target, "/banned?device=dev%20a%26device%3Dx%23y");

  // An empty id is refused before anything is sent, so the count below stays at 3.
  EXPECT_EQ(tracker_ban_query(tracker.base(), "").error().full(),
            "本机没有设备 ID，无法查询拉黑状态");
  EXPECT_EQ(tracker.requests().size(), 3u);
}

TEST_F(Ban, AClosedPort) {
  // Declared outside the block so that the address outlives the double, whose port is closed when
  // the block ends.
  std::string base;
  {
    FakeTracker gone;
    base = gone.base();
  }
  auto got = tracker_ban_query(base, "dev-a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "连不上 tracker " + base + "/banned?device=dev-a");
  EXPECT_FALSE(got.error().causes.empty());
}

TEST_F(Ban, CoreStatusAskedOncePerFiveMinutes) {
  auto store = open_store();
  // The slashes at the end are there to show that the setting is trimmed like a plain address.
  store.config["udp.tracker"] = tracker.base() + "/p2p//";
  // The core asks with the id of its own store, so the reply has to be set for that id.
  const std::string device = store.device_id;
  tracker.set_ban_reply(device, 200, R"({"banned":true,"reason":"多开"})");
  // core_ban_status_at takes only a time and finds the core through this slot.
  state::core_slot_set(std::make_shared<state::CoreHandle>(state::core_state_new(store)));

  // Seconds, handed in by the test so that five minutes pass without waiting.
  const std::int64_t t = 1'800'000'000;
  EXPECT_EQ(core_ban_status_at(t), "多开");
  EXPECT_EQ(tracker.requests().size(), 1u);
  EXPECT_EQ(tracker.requests()[0].target, "/p2p/banned?device=" + device);
  EXPECT_EQ(core_ban_status_at(t), "多开");
  // Age 299 is the last fresh second; at 300 the tracker is asked again.
  EXPECT_EQ(core_ban_status_at(t + 299), "多开");
  EXPECT_EQ(core_ban_status_at(t - 5000), "多开");  // a clock that went back: still fresh
  EXPECT_EQ(tracker.requests().size(), 1u);

  // Five minutes on, asked again; a failed query is an empty answer, cached like any other.
  tracker.set_ban_reply(device, 502, "<html>bad gateway</html>", "text/html");
  // The failure replaces the earlier ban text; the old reason is not kept as a fallback.
  EXPECT_EQ(core_ban_status_at(t + 300), "");
  EXPECT_EQ(core_ban_status_at(t + 301), "");
  EXPECT_EQ(tracker.requests().size(), 2u);

  tracker.set_ban_reply(device, 200, R"({"banned":false})");
  // Counted from the query at t + 300: the cached answer at t + 301 did not extend the time,
  // otherwise 600 would still be fresh.
  EXPECT_EQ(core_ban_status_at(t + 600), "");
  EXPECT_EQ(tracker.requests().size(), 3u);

  // Without a core: empty, and nothing is sent.
  state::core_slot_set(nullptr);
  // 300 seconds after the last query a core would ask again, so the unchanged count comes from the
  // missing core and not from the cache.
  EXPECT_EQ(core_ban_status_at(t + 900), "");
  EXPECT_EQ(tracker.requests().size(), 3u);
}

}  // namespace
}  // namespace zyv::varo
