/*
 * Runs LogShipper against a local intake double that decrypts and records each upload. Tests put
 * lines into the logs folder, through EventLog or as raw bytes, call ship, and compare the
 * returned byte count, the uploads and the offsets in .shipped.json. Those offsets are the state
 * that connects passes: they move forward after an accepted upload and stay put after a failure,
 * so lines are repeated but not lost. The last parts cover the file order, the upload envelope and
 * the retries used for a panic.
 */
#include <gtest/gtest.h>

#include <thread>

#include "doubles/log_intake/log_intake.h"
#include "log/crash.h"
#include "log/envelope.h"
#include "log/event_log.h"
#include "log/shipper.h"
#include "support/temp.h"
#include "util/json_io.h"

namespace {

using namespace zyv::log;
using zyv::Json;
using zyv::JsonOrder;
using zyv::doubles::LogIntake;
using zyv::testing::read_text;
using zyv::testing::TempDir;
using zyv::testing::write_text;

// Each test has a fresh folder and its own intake. Shippers made here share no object, just the
// folder, so what one remembers for the next has to go through it or through state kept for that
// folder.
class ShipperTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path logs = dir.path() / "logs";
  LogIntake intake;

  void SetUp() override {
    // The intake double is local: a proxy from the environment must not be asked for it.
    setenv("no_proxy", "127.0.0.1", 1);
  }

  // Always replaces the key in opt with the double's, otherwise the intake could not open the
  // uploads.
  LogShipper shipper(ShipperOptions opt = {}) {
    opt.public_key_pem = LogIntake::public_key_pem();
    return LogShipper(logs, "dev-7", "manager", intake.endpoint(), std::move(opt));
  }
  // Returns the raw text, so that a test can show the offsets were left untouched byte for byte.
  std::string shipped() { return read_text(logs / ".shipped.json"); }
  // Adds bytes as a running writer would, which lets a test leave a line half written. The parent
  // is created first because .urgent may not exist yet.
  void append(const std::filesystem::path& f, const std::string& bytes) {
    std::filesystem::create_directories(f.parent_path());
    std::ofstream(f, std::ios::binary | std::ios::app) << bytes;
  }
};

TEST_F(ShipperTest, NothingToShipSendsNoRequest) {
  EXPECT_EQ(shipper().ship().value(), 0u);
  // Neither file belongs to the shipped set, so they cause no request and do not count as pending.
  write_text(logs / "download.log", "not shipped\n");
  write_text(logs / "run.flag", "pid=1 ts=2");
  EXPECT_EQ(shipper().ship().value(), 0u);
  EXPECT_EQ(intake.upload_count(), 0u);
  EXPECT_EQ(shipper().pending_log_bytes(), 0u);
}

TEST_F(ShipperTest, DeliversEveryLineOnceUrgentFirst) {
  EventLog log(logs, "manager", "dev-7");
  log.event("install", "install_start", Json{{"unit", "a"}});
  log.error("install_failed", "磁盘已满");
  auto s = shipper();
  // Taken before the pass. ship returns the bytes consumed from the files, not the size of the
  // upload, so both numbers must agree.
  const auto pending = s.pending_log_bytes();
  EXPECT_GT(pending, 0u);

  auto n = s.ship();
  ASSERT_TRUE(n) << n.error().full();
  EXPECT_EQ(*n, pending);
  ASSERT_EQ(intake.upload_count(), 1u);
  const auto up = intake.uploads()[0];
  ASSERT_TRUE(up.opened) << up.error;
  EXPECT_EQ(up.keys,
            (std::vector<std::string>{"alg", "app", "data", "dev", "key", "nonce", "ts", "v"}));
  EXPECT_EQ(up.alg, "gzip+aes-256-gcm+rsa-oaep-sha256");
  EXPECT_EQ(up.app, "manager");
  EXPECT_EQ(up.dev, "dev-7");
  EXPECT_EQ(up.v, 1);
  // The wrapped key is as long as the RSA modulus: 256 bytes for 2048 bits.
  EXPECT_EQ(up.wrapped_key_bytes, 256u);
  EXPECT_NEAR(static_cast<double>(up.ts), static_cast<double>(std::time(nullptr)), 60);
  EXPECT_TRUE(up.target.starts_with("/zyv/log/upload"));
  EXPECT_EQ(up.headers.at("content-type"), "application/json");
  EXPECT_EQ(up.headers.at("x-zyv-device"), "dev-7");
  EXPECT_EQ(up.headers.at("x-zyv-app"), "manager");
  EXPECT_EQ(up.headers.at("user-agent"), "zyv-manager/1.0.0");

  // Three plain lines: the urgent record, then the daily file's two events.
  std::vector<Json> lines;
  std::istringstream in(up.plain);
  for (std::string l; std::getline(in, l);) lines.push_back(Json::parse(l));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["urgent"], true);
  EXPECT_EQ(lines[1]["ev"], "install_start");
  EXPECT_EQ(lines[2]["ev"], "install_failed");

  Json off = zyv::util::read_json_value(logs / ".shipped.json");
  // One offset for the urgent file and one for the daily file.
  EXPECT_EQ(off.size(), 2u);
  EXPECT_EQ(s.pending_log_bytes(), 0u);

  // With no new bytes the pass succeeds with 0 and sends no request.
  EXPECT_EQ(s.ship().value(), 0u);
  EXPECT_EQ(intake.upload_count(), 1u);

  log.event("install", "install_done");
  EXPECT_GT(s.ship().value(), 0u);
  ASSERT_EQ(intake.upload_count(), 2u);
  EXPECT_NE(intake.uploads()[1].plain.find("install_done"), std::string::npos);
  EXPECT_EQ(intake.uploads()[1].plain.find("install_start"), std::string::npos);
}

TEST_F(ShipperTest, RejectedUploadLeavesOffsetsAndIsRepeated) {
  EventLog log(logs, "manager", "dev-7");
  log.event("c", "first");
  auto s = shipper();
  ASSERT_GT(s.ship().value(), 0u);
  const std::string before = shipped();
  log.event("c", "second");

  intake.set_status(500);
  // A refusal by the server is a successful result with 0 bytes, not an error. The offsets must
  // stay as they are, so the next pass reads the same range again.
  EXPECT_EQ(s.ship().value(), 0u);
  EXPECT_EQ(shipped(), before);
  intake.set_status(200);
  EXPECT_GT(s.ship().value(), 0u);
  auto ups = intake.uploads();
  // The double also records uploads it refuses: the first pass, the one answered with 500, and its
  // repeat.
  ASSERT_EQ(ups.size(), 3u);
  EXPECT_EQ(ups[1].plain, ups[2].plain);  // the same bytes again
  EXPECT_NE(shipped(), before);
}

TEST_F(ShipperTest, TransportAndUrlErrorsEndThePassWithoutAdvancing) {
  EventLog log(logs, "manager", "dev-7");
  log.event("c", "e");
  ShipperOptions opt;
  // Stands in for a failed name lookup. The error must come back from ship unchanged.
  opt.prepare_url = [](const std::string&) -> zyv::Result<std::string> {
    return zyv::fail("域名解析失败: intake.example");
  };
  auto r = shipper(opt).ship();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "域名解析失败: intake.example");

  intake.stop();
  // Unlike a 500 answer, an unreachable intake gives an error result. No offsets file may appear
  // in either case.
  auto r2 = shipper().ship();
  EXPECT_FALSE(r2);
  EXPECT_FALSE(std::filesystem::exists(logs / ".shipped.json"));
  EXPECT_GT(shipper().pending_log_bytes(), 0u);
}

TEST_F(ShipperTest, AfterAFailedPassTheErrorRoadWaitsItsPauseOtherPassesGoOn) {
  EventLog log(logs, "manager", "dev-7");
  log.event("c", "first");
  ShipperOptions opt;
  opt.failure_pause = std::chrono::milliseconds(400);
  auto s = shipper(opt);
  intake.set_status(503);
  // The 503 gives 0 bytes, yet it counts as a failed pass and starts the pause.
  EXPECT_EQ(s.ship_unless_failing().value(), 0u);
  ASSERT_EQ(intake.upload_count(), 1u);

  // Within the pause: nothing is sent, by this shipper or another of the same folder.
  EXPECT_EQ(s.ship_unless_failing().value(), 0u);
  // A new shipper object is held back as well, so the pause cannot be a plain member of s.
  EXPECT_EQ(shipper(opt).ship_unless_failing().value(), 0u);
  EXPECT_EQ(intake.upload_count(), 1u);
  // A pass that is not on the error road is not held back; its failure starts the pause anew.
  EXPECT_EQ(s.ship().value(), 0u);
  EXPECT_EQ(intake.upload_count(), 2u);

  // 450 ms is longer than the 400 ms pause, which counts from the failed ship just above.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  intake.set_status(200);
  EXPECT_GT(s.ship_unless_failing().value(), 0u);
  EXPECT_EQ(intake.upload_count(), 3u);
  // After a pass that went through, nothing holds the next one.
  log.event("c", "second");
  EXPECT_GT(s.ship_unless_failing().value(), 0u);
  EXPECT_EQ(intake.upload_count(), 4u);

  // An intake that cannot be reached is a failed pass too.
  log.event("c", "third");
  intake.stop();
  EXPECT_FALSE(s.ship_unless_failing());
  log.event("c", "fourth");
  // The intake is still stopped, so a real attempt would return an error. Getting 0 shows that the
  // pass was skipped by the pause.
  EXPECT_EQ(s.ship_unless_failing().value(), 0u);
}

TEST_F(ShipperTest, PartialLastLineWaitsForTheNextPass) {
  const LineKey key = load_or_create_log_key(logs);
  const auto f = logs / "manager-20260101.jsonl";
  const std::string a = encrypt_log_line(key, "{\"ev\":\"a\"}") + "\n";
  const std::string b = encrypt_log_line(key, "{\"ev\":\"b\"}") + "\n";
  // The first 20 bytes of b have no newline yet. The offset may move just past complete lines,
  // here to a.size(); otherwise the rest of b would later be read from the middle and lost.
  append(f, a + b.substr(0, 20));
  auto s = shipper();
  EXPECT_EQ(s.ship().value(), a.size());
  EXPECT_EQ(zyv::util::read_json_value(logs / ".shipped.json")["manager-20260101.jsonl"], a.size());
  append(f, b.substr(20));
  EXPECT_EQ(s.ship().value(), b.size());
  EXPECT_EQ(intake.accepted_plain(), "{\"ev\":\"a\"}\n{\"ev\":\"b\"}\n");
}

// A line like u0 is 2 + 28 = 30 raw bytes, 40 in Base64, and 47 with prefix and newline, so either
// file is well over the limit of 100. The first file of a batch is taken whole regardless, since
// it could otherwise never be sent, and the next file waits for another pass.
TEST_F(ShipperTest, BatchLimitDefersLaterFilesButTakesTheFirstWhole) {
  const LineKey key = load_or_create_log_key(logs);
  std::string urgent, daily;
  for (int i = 0; i < 20; ++i) urgent += encrypt_log_line(key, "u" + std::to_string(i)) + "\n";
  for (int i = 0; i < 5; ++i) daily += encrypt_log_line(key, "d" + std::to_string(i)) + "\n";
  append(logs / ".urgent" / "urgent-1-manager.jsonl", urgent);
  append(logs / "manager-20260101.jsonl", daily);
  ShipperOptions opt;
  opt.batch_limit = 100;  // smaller than the urgent file alone
  auto s = shipper(opt);
  EXPECT_EQ(s.ship().value(), urgent.size());
  EXPECT_EQ(s.ship().value(), daily.size());
  ASSERT_EQ(intake.upload_count(), 2u);
  EXPECT_TRUE(intake.uploads()[0].plain.starts_with("u0\n"));
  EXPECT_TRUE(intake.uploads()[1].plain.starts_with("d0\n"));
}

TEST_F(ShipperTest, ShrunkFileIsShippedAgainAndForeignLinesAreHandled) {
  const LineKey key = load_or_create_log_key(logs);
  LineKey other;
  other.fill(9);
  const auto f = logs / "tool.sec-1.log";
  // Three kinds of line: plain text is sent as it is, the line under another key is skipped, and
  // the one under the folder's key is decrypted.
  write_text(f, "plain line\n" + encrypt_log_line(other, "foreign") + "\n" +
                    encrypt_log_line(key, "mine") + "\n");
  auto s = shipper();
  EXPECT_GT(s.ship().value(), 0u);
  EXPECT_EQ(intake.accepted_plain(), "plain line\nmine\n");

  // The file is now shorter than its stored offset, which is read as a replaced file, and shipping
  // starts again from 0.
  write_text(f, encrypt_log_line(key, "new") + "\n");  // replaced by a shorter file
  EXPECT_GT(s.ship().value(), 0u);
  EXPECT_EQ(intake.uploads().back().plain, "new\n");

  // Offsets larger than the file count 0 pending; non-integer offsets count as 0 shipped.
  write_shipped(logs, Json{{"tool.sec-1.log", 1 << 30}}, JsonOrder::sorted);
  EXPECT_EQ(s.pending_log_bytes(), 0u);
  write_shipped(logs, Json{{"tool.sec-1.log", "12"}}, JsonOrder::sorted);
  // The string "12" is not taken as the number 12, so the whole file is pending.
  EXPECT_EQ(s.pending_log_bytes(), std::filesystem::file_size(f));
}

TEST_F(ShipperTest, OnlyUndecryptableLinesSendNothingAndKeepOffsets) {
  LineKey other;
  other.fill(4);
  append(logs / "manager-20260101.jsonl", encrypt_log_line(other, "x") + "\n");
  // With nothing readable there is nothing to send, and the offset stays so that the lines are not
  // marked as shipped.
  EXPECT_EQ(shipper().ship().value(), 0u);
  EXPECT_EQ(intake.upload_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(logs / ".shipped.json"));
}

TEST_F(ShipperTest, OverlappingPassesSendEachLineOnce) {
  EventLog log(logs, "manager", "dev-7");
  for (int i = 0; i < 50; ++i) log.event("c", "e", Json{{"i", i}});
  // Keeps the first upload open for 100 ms, so that the other passes start while it is still
  // running.
  intake.set_delay(std::chrono::milliseconds(100));
  auto s = shipper();
  std::vector<std::thread> passes;
  for (int t = 0; t < 3; ++t) passes.emplace_back([&] { (void)s.ship(); });
  for (auto& t : passes) t.join();
  // The later passes must not read the old offsets and send the same 50 lines again.
  EXPECT_EQ(intake.upload_count(), 1u);
  std::string plain = intake.accepted_plain();
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 50);
}

TEST(UrgentOrder, UrgentFilesFirstThenByPath) {
  using std::filesystem::path;
  EXPECT_TRUE(is_urgent_path("/x/logs/.urgent/urgent-1-a.jsonl"));
  // The folder name has to be exactly .urgent with its dot.
  EXPECT_FALSE(is_urgent_path("/x/logs/urgent/a.jsonl"));
  // The urgent file wins although z sorts after a; the path decides between files of the same
  // kind.
  EXPECT_TRUE(urgent_first_order(path("/l/.urgent/z.jsonl"), path("/l/a.jsonl")) < 0);
  EXPECT_TRUE(urgent_first_order(path("/l/b.jsonl"), path("/l/a.jsonl")) > 0);
  EXPECT_TRUE(urgent_first_order(path("/l/a.jsonl"), path("/l/a.jsonl")) == 0);
}

TEST(Envelope, RejectsABadKey) {
  auto env = build_upload_envelope("x\n", "not a key", "a", "d", 1);
  ASSERT_FALSE(env);
  EXPECT_NE(env.error().message.find("公钥"), std::string::npos);
  // The built-in key parses and wraps to 256 bytes.
  auto wrapped = rsa_oaep_sha256_encrypt(kBuiltinIntakePublicKey, std::string(32, 'k'));
  ASSERT_TRUE(wrapped) << wrapped.error().full();
  EXPECT_EQ(wrapped->size(), 256u);
}

}  // namespace

namespace {

TEST_F(ShipperTest, PanicUploadRetriesUntilSomethingShips) {
  EventLog log(logs, "manager", "dev-7");
  // error also writes an urgent record, which is what the upload has to deliver.
  log.error("panic", "boom @ a.cc:1:2 thread=unnamed");
  auto s = shipper();
  // Two waits lie between three attempts, which gives the count expected below; short ones keep
  // the test fast.
  const PanicUploadWaits waits{std::chrono::milliseconds(5), std::chrono::milliseconds(5)};
  intake.set_status(500);
  panic_urgent_upload(s, waits);
  EXPECT_EQ(intake.upload_count(), 3u);  // three attempts, none accepted

  // Forgets the three refused uploads, so the next count starts from 0.
  intake.clear();
  intake.set_status(200);
  panic_urgent_upload(s, waits);
  ASSERT_EQ(intake.upload_count(), 1u);  // the first accepted pass ends it
  EXPECT_NE(intake.uploads()[0].plain.find("\"urgent\":true"), std::string::npos);
}

}  // namespace
