/*
 * Writes events through EventLog and append_log_line into temporary folders, then decrypts the
 * files and compares the records. The records helper is the common way back: it takes the key from
 * an EventLog, so a second instance or process on the same folder can check what another one
 * wrote. The tests cover the record layout, redaction and truncation, the split by local day, and
 * writers that share a file across threads and processes.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "log/event_log.h"
#include "support/temp.h"

namespace {

using namespace zyv::log;
using zyv::Json;
using zyv::testing::read_text;
using zyv::testing::TempDir;
using Clock = std::chrono::system_clock;

// Relies on decrypt_log_lines ending each line it returns with a newline, so find succeeds for
// each record. For "{}\n[]\n" the first pass takes 2 characters from 0 and goes on at 3. Lines
// that do not decrypt are dropped there, so a damaged line shows up as a lower count, and a
// mangled plain line as a parse error.
std::vector<Json> records(const EventLog& log, const std::filesystem::path& file) {
  std::string plain = decrypt_log_lines(log.key(), read_text(file));
  std::vector<Json> out;
  std::size_t pos = 0;
  while (pos < plain.size()) {
    auto nl = plain.find('\n', pos);
    out.push_back(Json::parse(plain.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  return out;
}

// The logs folder does not exist when a test starts; the code under test has to create it.
class EventLogTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path logs = dir.path() / "logs";
};

TEST_F(EventLogTest, RecordLayoutIsCompactSortedAndFieldsOverride) {
  EventLog log(logs, "manager", "dev-1");
  const auto t = Clock::from_time_t(1700000000);
  EXPECT_EQ(
      log.record_line(t, "install", "install_start", Json{{"unit", "a"}, {"n", 2}}, "debug"),
      R"({"app":"manager","cat":"install","dev":"dev-1","ev":"install_start","level":"debug","n":2,"ts":1700000000,"unit":"a"})");
  // Caller fields win over the standard keys, even with another type: app becomes the number 1.
  // Without a level the key is left out, not written as null.
  EXPECT_EQ(log.record_line(t, "c", "e", Json{{"ts", "x"}, {"app", 1}}, std::nullopt),
            R"({"app":1,"cat":"c","dev":"dev-1","ev":"e","ts":"x"})");
  // Fields that are not an object are ignored, and the standard keys are still written.
  for (const Json& other : {Json::array({1, 2}), Json("text"), Json()}) {
    EXPECT_EQ(log.record_line(t, "c", "e", other, std::nullopt),
              R"({"app":"manager","cat":"c","dev":"dev-1","ev":"e","ts":1700000000})");
  }
}

TEST_F(EventLogTest, EventsAreEncryptedRedactedAndReadableByAnotherInstance) {
  EventLog log(logs, "manager", "dev-1");
  log.event("download", "mirror_try", Json{{"token", "abcdefgh"}, {"url", "http://m/x"}});
  const auto file = log.daily_file(Clock::now());
  EXPECT_EQ(file.filename().string().substr(0, 8), "manager-");
  EXPECT_EQ(file.extension(), ".jsonl");
  std::string raw = read_text(file);
  EXPECT_TRUE(raw.starts_with("zyve1:"));
  // The event name must not be readable in the file as stored.
  EXPECT_EQ(raw.find("mirror_try"), std::string::npos);

  // A second process-like instance loads the same key from the folder.
  EventLog again(logs, "manager", "dev-1");
  auto recs = records(again, file);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["token"], "***");
  EXPECT_EQ(recs[0]["url"], "http://m/x");
  EXPECT_FALSE(recs[0].contains("level"));
}

TEST_F(EventLogTest, ErrorWritesEventAndUrgentRecord) {
  EventLog log(logs, "manager", "dev-1");
  // One character over the limit before the password prefix is even counted, so the text is cut
  // whether the masking shortens it first or not.
  std::string long_text(kMaxErrorChars + 1, 'e');
  log.error("save_failed", "password=abcdefgh " + long_text);
  auto recs = records(log, log.daily_file(Clock::now()));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["cat"], "error");
  EXPECT_EQ(recs[0]["ev"], "save_failed");
  std::string err = recs[0]["err"];
  EXPECT_TRUE(err.starts_with("password=*** eee"));
  EXPECT_TRUE(err.ends_with("e\u2026[truncated]"));

  std::vector<std::filesystem::path> urgent;
  for (auto& e : std::filesystem::directory_iterator(logs / ".urgent")) urgent.push_back(e.path());
  ASSERT_EQ(urgent.size(), 1u);
  std::string name = urgent[0].filename().string();
  EXPECT_TRUE(name.starts_with("urgent-"));
  EXPECT_TRUE(name.ends_with("-manager.jsonl"));
  auto u = records(log, urgent[0]);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0]["urgent"], true);
  EXPECT_EQ(u[0]["cat"], "error");
  // The urgent record nests the fields instead of merging them, and carries the same masked and
  // cut text as the daily one.
  EXPECT_EQ(u[0]["fields"]["err"], err);
  EXPECT_FALSE(u[0].contains("level"));
}

TEST_F(EventLogTest, MidnightSplitsDailyFiles) {
  EventLog log(logs, "manager", "d");
  // Local midnight of some day, found through the local calendar.
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so this is 14 March 2026. tm_isdst of -1 lets
  // mktime work out daylight saving itself. One second earlier belongs to 13 March, which gives
  // the two file names below.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 14;
  tm.tm_isdst = -1;
  const auto midnight = Clock::from_time_t(std::mktime(&tm));
  log.event_at(midnight - std::chrono::seconds(1), "c", "before", Json(), std::nullopt);
  log.event_at(midnight, "c", "after", Json(), std::nullopt);
  auto before = records(log, logs / "manager-20260313.jsonl");
  auto after = records(log, logs / "manager-20260314.jsonl");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["ts"].get<std::int64_t>() - before[0]["ts"].get<std::int64_t>(), 1);
}

TEST_F(EventLogTest, ConcurrentWritersNeverInterleaveLines) {
  EventLog log(logs, "manager", "d");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run. log is shared by
    // reference, so the threads are joined before it goes away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.event("c", "e", Json{{"t", t}, {"i", i}});
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 200 events each; two lines written into each other would fail to decrypt or
  // parse.
  EXPECT_EQ(records(log, log.daily_file(Clock::now())).size(), 1600u);
}

TEST_F(EventLogTest, ProcessesSharingAFolderShareTheKeyAndTheFile) {
  std::vector<pid_t> kids;
  // The children are forked before the parent opens its own EventLog, so the processes compete to
  // create the key as well as to append.
  for (int p = 0; p < 3; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      EventLog log(logs, "manager", "d");
      for (int i = 0; i < 200; ++i) log.event("c", "e", Json{{"p", p}, {"i", i}});
      // Leaves without running the destructors or the rest of the test in the copied process.
      _exit(0);
    }
    kids.push_back(pid);
  }
  EventLog log(logs, "manager", "d");
  for (int i = 0; i < 200; ++i) log.event("c", "e", Json{{"p", 9}, {"i", i}});
  // The children must be finished before counting: 3 times 200 events plus the parent's 200 make
  // 800.
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  EXPECT_EQ(records(log, log.daily_file(Clock::now())).size(), 800u);
}

TEST_F(EventLogTest, AppendLogLineUsesTheFolderKeyAndRedacts) {
  const auto folder = dir.path() / "other";
  append_log_line(folder, "download.log", "GET http://m/f?token=abcdefgh failed\n\n");
  append_log_line(folder, "download.log", "second");
  std::string raw = read_text(folder / "download.log");
  // The two newlines at the end of the first text are stripped, so each call adds exactly one
  // line.
  EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 2);
  EXPECT_EQ(decrypt_log_lines(load_or_create_log_key(folder), raw),
            "GET http://m/f?token=*** failed\nsecond\n");
}

}  // namespace
