// The socket server in-process: the protocol, its events, the listener's life and the clients
// that try to hold it up.
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "log/event_log.h"
#include "service_host/host.h"
#include "service_host/pipe_server.h"
#include "support.h"
#include "support/deep_json.h"
#include "support/temp.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zyv::service {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::eventually;
using zyv::testing::ScopedEnv;
using zyv::testing::TempDir;
namespace fs = std::filesystem;

// Runs pipe_server inside the test process: the coroutine sits on a strand of io_, two worker
// threads drive it, and the test thread plays the clients. A test changes config_ or store_ before
// start(), which hands them to the server, then checks replies over the socket and records in the
// event log and the boot log. Members are destroyed in reverse order, so tmp_, declared first,
// outlives everything that uses its folder.
class PipeServerTest : public ::testing::Test {
 protected:
  // Isolation comes before the store is opened, so that whatever reads the environment from here
  // on finds the temporary one.
  void SetUp() override {
    zyv::testing::isolate(env_, tmp_.path());
    auto opened = store::Store::open((tmp_ / "root").string());
    ASSERT_TRUE(opened) << opened.error().full();
    store_ = std::move(*opened);
    // The host's log, as run_host makes it.
    context_->event_log =
        std::make_shared<const log::EventLog>(store_.logs_dir, kServiceApp, store_.device_id);
    config_.path = tmp_ / "machine" / "run" / "zyvnet.sock";
  }
  // Needed even after a failed assertion: destroying a std::thread that is still joinable ends the
  // whole process. Tests that called stop() themselves lose nothing, as a second call returns at
  // once.
  void TearDown() override { stop(); }

  void start() {
    stop_flag_->store(false);
    // The coroutine is queued before any worker calls run(); an io_context without work would let
    // run() return immediately.
    done_ = asio::co_spawn(asio::make_strand(io_),
                           pipe_server(store_, stop_flag_, config_, context_), asio::use_future);
    for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { io_.run(); });
    // Returns to the test once a connection succeeds, so tests need no wait of their own. Each
    // attempt is a short-lived client that the server also sees.
    ASSERT_TRUE(eventually([&] { return Client(config_.path).connected(); }));
  }
  // An empty workers_ means no server is running. Otherwise the flag goes first, so that the
  // server can end by itself within ten seconds; io_.stop() then releases the workers from run()
  // whatever is still pending, and only after that can join() return.
  void stop() {
    if (workers_.empty()) return;
    stop_flag_->store(true);
    done_.wait_for(10s);
    io_.stop();
    for (auto& w : workers_) w.join();
    workers_.clear();
  }
  // Reads the log afresh on each call and filters it by "ev", so a count covers the whole test and
  // not just the time since the previous call.
  std::vector<nlohmann::json> new_events(const std::string& ev) {
    std::vector<nlohmann::json> out;
    for (auto& e : testing::read_events(store_.logs_dir)) {
      if (e.value("ev", "") == ev) out.push_back(std::move(e));
    }
    return out;
  }
  std::vector<std::string> boot_lines() {
    return testing::log_texts(tmp_ / "crash" / "service_boot.log");
  }
  // Adds the line feed that completes a request. Parsing runs with exceptions off, so an empty or
  // broken reply becomes a discarded value and the caller's expectations fail instead of an
  // exception.
  nlohmann::json ask(Client& c, const std::string& line) {
    EXPECT_TRUE(c.send(line + "\n"));
    auto reply = c.read_line();
    return nlohmann::json::parse(reply, nullptr, false);
  }

  TempDir tmp_;
  ScopedEnv env_;
  store::Store store_;
  PipeConfig config_;
  // Shared with the server and atomic, because the test thread writes it while the workers run the
  // coroutine that reads it.
  std::shared_ptr<std::atomic<bool>> stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  // What the host hands its socket: the wake flag a "tick" sets, and the log.
  ServiceContextPtr context_ = std::make_shared<ServiceContext>();
  asio::io_context io_{2};
  std::future<void> done_;
  std::vector<std::thread> workers_;
};

// nlohmann::json keeps object members sorted by key, so expected lists are alphabetical and say
// nothing about the order on the wire. Comparing whole lists also catches an extra key.
std::vector<std::string> keys_of(const nlohmann::json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

// Demands a numeric offset and whole seconds: a time that ends in "Z" or carries a fraction does
// not match.
const std::regex kLocalRfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");

TEST_F(PipeServerTest, KnownCommandsAnswerWithTheirKeys) {
  start();
  Client c(config_.path);
  // Cleared here so that the true value checked further down must come from a request of this
  // test.
  context_->wake.store(false);

  auto ping = ask(c, R"({"cmd":"ping"})");
  EXPECT_EQ(keys_of(ping), (std::vector<std::string>{"ok", "pid", "svc", "ts"}));
  EXPECT_EQ(ping["ok"], true);
  EXPECT_EQ(ping["svc"], "ZyvNet");
  // The server runs in this process, so its pid is the test's own.
  EXPECT_EQ(ping["pid"], ::getpid());
  EXPECT_TRUE(std::regex_match(ping["ts"].get<std::string>(), kLocalRfc3339)) << ping["ts"];

  auto status = ask(c, R"({"cmd":"status"})");
  // Blanks around the object and a member the server does not know must not change the answer.
  auto p2p = ask(c, R"(  {"cmd":"p2p.status","extra":1}  )");
  const std::vector<std::string> status_keys{"bt",      "device_id", "ok",      "pid",       "port",
                                             "runtime", "svc",       "tracker", "transport", "ts"};
  EXPECT_EQ(keys_of(status), status_keys);
  EXPECT_EQ(keys_of(p2p), status_keys);
  for (const auto& s : {status, p2p}) {
    EXPECT_EQ(s["port"], "49000");
    EXPECT_EQ(s["bt"], "removed");
    EXPECT_EQ(s["transport"], "udp-quic");
    EXPECT_EQ(s["device_id"], store_.device_id);
    EXPECT_EQ(s["runtime"], store_.root.string());
    EXPECT_EQ(s["tracker"], std::string(store::kDefaultTracker));
  }

  auto tick = ask(c, R"({"cmd":"tick"})");
  EXPECT_EQ(keys_of(tick), (std::vector<std::string>{"kicked", "ok", "svc", "ts"}));
  EXPECT_EQ(tick["kicked"], true);
  // Checked without waiting, so the flag has to be set before the reply to the tick goes out.
  EXPECT_TRUE(context_->wake.load());

  // "ping" is the one command without a "pipe_cmd" record.
  auto cmds = new_events("pipe_cmd");
  // Four requests were sent and three records are expected. The log is read right after the last
  // reply, so a record must be written before its reply.
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0]["cmd"], "status");
  EXPECT_EQ(cmds[1]["cmd"], "p2p.status");
  EXPECT_EQ(cmds[2]["cmd"], "tick");
  for (const auto& e : cmds) {
    EXPECT_EQ(e["ok"], true);
    EXPECT_EQ(e["err"], "");
    EXPECT_TRUE(e["ms"].is_number_integer());
    EXPECT_EQ(e["cat"], "svc");
    EXPECT_EQ(e["level"], "debug");
  }
}

TEST_F(PipeServerTest, SettingsOfTheStoreShowInStatus) {
  // Set before start(), since the server gets the store there. The port is text in the settings
  // and stays text in the reply.
  store_.config["udp.port"] = "49123";
  store_.config["udp.tracker"] = "http://127.0.0.1:18080/p2p";
  start();
  Client c(config_.path);
  auto s = ask(c, R"({"cmd":"status"})");
  EXPECT_EQ(s["port"], "49123");
  EXPECT_EQ(s["tracker"], "http://127.0.0.1:18080/p2p");
}

TEST_F(PipeServerTest, BadRequestsGetTheUnknownCommandReply) {
  start();
  Client c(config_.path);
  const std::string long_junk(300, 'x');
  // `raw` is what the "pipe_bad_json" event should keep of the line; it is used only where
  // `bad_json` is set.
  struct Case {
    std::string line;
    std::string err;
    bool bad_json;
    std::string raw;
  };
  // The first four lines are valid JSON without a known command: names are case-sensitive, and a
  // missing or non-text "cmd" counts as an empty name. The other eight do not parse. A line of
  // blanks leaves an empty "raw", and a leading byte order mark is not skipped.
  const std::vector<Case> cases = {
      {R"({"cmd":"PING"})", "unknown_cmd: PING", false, ""},
      {R"({"cmd":5})", "unknown_cmd: ", false, ""},
      {R"({"other":"ping"})", "unknown_cmd: ", false, ""},
      {"[1]", "unknown_cmd: ", false, ""},
      {"", "unknown_cmd: ", true, ""},
      {"   ", "unknown_cmd: ", true, ""},
      {"abc", "unknown_cmd: ", true, "abc"},
      {"\xEF\xBB\xBF{\"cmd\":\"ping\"}", "unknown_cmd: ", true, "\xEF\xBB\xBF{\"cmd\":\"ping\"}"},
      {long_junk, "unknown_cmd: ", true, std::string(200, 'x') + "…[truncated]"},
      // The parser's message about these ends inside a character; they are answered all the
      // same.
      {"你好", "unknown_cmd: ", true, "你好"},
      {"é", "unknown_cmd: ", true, "é"},
      {"{\"cmd\":\"ping\"} 你", "unknown_cmd: ", true, "{\"cmd\":\"ping\"} 你"},
  };
  std::vector<std::string> raws;
  for (const auto& k : cases) {
    auto r = ask(c, k.line);
    EXPECT_EQ(r["ok"], false) << k.line;
    EXPECT_EQ(r["err"], k.err) << k.line;
    EXPECT_EQ(r["cmds"], nlohmann::json({"ping", "status", "p2p.status", "tick"}));
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"cmds", "err", "ok"}));
    if (k.bad_json) raws.push_back(k.raw);
  }
  auto bad = new_events("pipe_bad_json");
  ASSERT_EQ(bad.size(), raws.size());
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_EQ(bad[i]["raw"], raws[i]);
    EXPECT_FALSE(bad[i]["err"].get<std::string>().empty());
  }
  auto cmds = new_events("pipe_cmd");
  // A line of bad JSON leaves a "pipe_cmd" record as well as its own event, hence twelve records
  // here against eight above.
  ASSERT_EQ(cmds.size(), cases.size());
  EXPECT_EQ(cmds[0]["cmd"], "PING");
  EXPECT_EQ(cmds[0]["err"], "unknown_cmd: PING");
  EXPECT_EQ(cmds[0]["ok"], false);
  EXPECT_EQ(cmds[1]["cmd"], "");
}

// A line nested past the limit is refused before anything is built from it, as bad JSON.
TEST_F(PipeServerTest, ALineNestedPastTheLimitIsBadJson) {
  start();
  Client c(config_.path);
  // The object around the arrays is a level too, so 63 nested arrays reach exactly 64 and are
  // accepted below, while these 1000 make 1001.
  const std::string deep = R"({"cmd":"ping","x":)" + zyv::testing::nested_arrays(1000) + "}";
  auto r = ask(c, deep);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["err"], "unknown_cmd: ");
  auto bad = new_events("pipe_bad_json");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0]["err"], "嵌套超过 64 层");
  EXPECT_EQ(bad[0]["raw"], deep.substr(0, 200) + "…[truncated]");
  // 64 levels are a request like any other.
  auto ok = ask(c, R"({"cmd":"ping","x":)" + zyv::testing::nested_arrays(63) + "}");
  EXPECT_EQ(ok["ok"], true);
}

TEST_F(PipeServerTest, SeveralRequestsInOneWriteAreAnsweredInOrder) {
  start();
  Client c(config_.path);
  // Three endings in one write: a line feed, a carriage return with line feed, and none. The third
  // request stays incomplete until the sending side is shut down.
  ASSERT_TRUE(c.send("{\"cmd\":\"tick\"}\n{\"cmd\":\"nope\"}\r\n{\"cmd\":\"ping\"}"));
  auto a = nlohmann::json::parse(c.read_line());
  auto b = nlohmann::json::parse(c.read_line());
  EXPECT_EQ(a["kicked"], true);
  EXPECT_EQ(b["err"], "unknown_cmd: nope");
  // The last line may end with the stream instead of a line break.
  ::shutdown(c.fd(), SHUT_WR);
  auto d = nlohmann::json::parse(c.read_line());
  EXPECT_EQ(d["svc"], "ZyvNet");
  EXPECT_TRUE(d.contains("pid"));
  EXPECT_TRUE(c.closed_by_server());
  // A client that finishes its stream in the ordinary way leaves no "conn_end" record; that event
  // marks connections cut short.
  EXPECT_TRUE(new_events("conn_end").empty());
}

TEST_F(PipeServerTest, InvalidUtf8EndsTheConnection) {
  start();
  Client c(config_.path);
  // The bytes FF and FE cannot occur in UTF-8. Unlike bad JSON, which gets a reply, this costs the
  // client its connection.
  ASSERT_TRUE(c.send("{\"cmd\":\"\xff\xfe\"}\n"));
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_TRUE(eventually([&] { return new_events("conn_end").size() == 1; }));
  EXPECT_NE(new_events("conn_end")[0]["err"].get<std::string>().find("UTF-8"), std::string::npos);
  Client other(config_.path);
  EXPECT_EQ(ask(other, R"({"cmd":"ping"})")["ok"], true);
}

TEST_F(PipeServerTest, AnOverlongLineClosesOnlyItsConnection) {
  start();
  Client hog(config_.path);
  Client good(config_.path);
  // A line of exactly the cap is still served.
  std::string at_cap = R"({"cmd":"ping","pad":")";
  // The prefix has 21 characters and the closing quote and brace take 2, so 65536 - 21 - 2 = 65513
  // letters fill the line to the cap. ask() adds the line feed on top, which therefore does not
  // count.
  at_cap += std::string(64 * 1024 - at_cap.size() - 2, 'p') + "\"}";
  ASSERT_EQ(at_cap.size(), 64u * 1024);
  EXPECT_EQ(ask(hog, at_cap)["ok"], true);

  // 71680 bytes with no line feed: the server has to give up once the cap is passed and cannot
  // wait for the line to end.
  ASSERT_TRUE(hog.send(std::string(70 * 1024, 'a')));
  EXPECT_EQ(ask(good, R"({"cmd":"ping"})")["ok"], true);
  EXPECT_TRUE(hog.closed_by_server());
  ASSERT_TRUE(eventually([&] { return new_events("conn_end").size() == 1; }));
  EXPECT_NE(new_events("conn_end")[0]["err"].get<std::string>().find("65536"), std::string::npos);
  EXPECT_EQ(ask(good, R"({"cmd":"ping"})")["ok"], true);
}

TEST_F(PipeServerTest, ASilentClientIsClosedAfterTheIdleTime) {
  // Shortens the wait from its default of 30 seconds, which the connection cap test relies on.
  config_.timings.line_idle = 500ms;
  start();
  Client silent(config_.path);
  ASSERT_TRUE(silent.send("{\"cmd\":"));  // never finishes its line
  Client good(config_.path);
  EXPECT_EQ(ask(good, R"({"cmd":"ping"})")["ok"], true);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closed_by_server(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_TRUE(eventually([&] { return !new_events("conn_end").empty(); }));
  EXPECT_NE(new_events("conn_end")[0]["err"].get<std::string>().find("没有收到完整的请求行"),
            std::string::npos);
}

TEST_F(PipeServerTest, EveryTextOfASocketEventIsCut) {
  start();
  Client c(config_.path);
  const std::string cmd(300, 'c');
  // The client gets the 300-character name back in full; the cut at 200 applies to the log.
  EXPECT_EQ(ask(c, R"({"cmd":")" + cmd + R"("})")["err"], "unknown_cmd: " + cmd);
  auto cmds = new_events("pipe_cmd");
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0]["cmd"], std::string(200, 'c') + "…[truncated]");
  // The prefix "unknown_cmd: " has 13 characters and counts towards the limit, leaving 200 - 13 =
  // 187 of the name.
  EXPECT_EQ(cmds[0]["err"], "unknown_cmd: " + std::string(187, 'c') + "…[truncated]");
}

TEST_F(PipeServerTest, PastTheConnectionCapAClientIsToldAtOnceAndCounted) {
  // Idle clients would hold their places for the whole idle time.
  ASSERT_EQ(config_.timings.line_idle, std::chrono::seconds(30));
  start();
  std::vector<std::unique_ptr<Client>> idle;
  // 255 places exist, so clients 0 to 254 fill them and 255 to 259 are refused. The refused ones
  // get the busy line without having sent anything.
  for (int i = 0; i < 260; ++i) {
    idle.push_back(std::make_unique<Client>(config_.path));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // The last five found every place taken.
  for (int i = 255; i < 260; ++i) {
    EXPECT_EQ(idle[i]->read_line(), kPipeBusyReply) << i;
    EXPECT_TRUE(idle[i]->closed_by_server()) << i;
  }
  Client late(config_.path);
  ASSERT_TRUE(late.connected());
  const auto asked = std::chrono::steady_clock::now();
  // The send fails when the refusal was quicker; the busy line is there to read all the same.
  (void)late.send(R"({"cmd":"ping"})"
                  "\n");
  const auto reply = late.read_line(3s);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  EXPECT_EQ(reply, kPipeBusyReply);

  const std::string busy =
      "建管道失败 第1次 所有管道实例都在使用中（255 个连接）（pipe=" + config_.path.string() + "）";
  ASSERT_FALSE(boot_lines().empty());
  EXPECT_EQ(boot_lines()[0], busy);
  // Once places are free again, the next client is served and the recovery noted.
  idle.clear();
  // Closed clients may still hold their places for a moment, so early attempts can be refused and
  // raise the server's count. Five refusals came from the loop and one from `late`; with two more
  // here the recovery line must say 8.
  int asked_busy = 0;
  EXPECT_TRUE(eventually([&] {
    Client after(config_.path);
    (void)after.send(R"({"cmd":"ping"})"
                     "\n");
    auto reply = after.read_line();
    if (reply == kPipeBusyReply) ++asked_busy;
    auto j = nlohmann::json::parse(reply, nullptr, false);
    return j.is_object() && j.value("ok", false);
  }));
  const std::string recovered =
      "建管道恢复正常（此前失败 " + std::to_string(6 + asked_busy) + " 次）";
  EXPECT_TRUE(eventually([&] {
    auto l = boot_lines();
    return !l.empty() && l.back() == recovered;
  }));
}

TEST_F(PipeServerTest, ADeletedSocketFileIsMadeAgain) {
  start();
  fs::remove(config_.path);
  EXPECT_TRUE(eventually([&] { return Client(config_.path).connected(); }, 1s));
  Client c(config_.path);
  EXPECT_EQ(ask(c, R"({"cmd":"ping"})")["ok"], true);
  // Making the file again is not a failed creation, so the boot log stays empty.
  EXPECT_TRUE(boot_lines().empty());
}

TEST_F(PipeServerTest, AClientLeavingMidReplyLeavesOthersServed) {
  start();
  {
    Client leaver(config_.path);
    std::string many;
    // Five thousand replies nobody reads: the server is still writing when the client goes away,
    // and that must end in one "conn_end" record without touching other connections.
    for (int i = 0; i < 5000; ++i) many += "{\"cmd\":\"status\"}\n";
    ASSERT_TRUE(leaver.send(many));
  }  // closed without reading a byte
  EXPECT_TRUE(eventually([&] { return new_events("conn_end").size() == 1; }));
  Client good(config_.path);
  EXPECT_EQ(ask(good, R"({"cmd":"ping"})")["ok"], true);
}

TEST_F(PipeServerTest, CreationFailuresAreThrottledAndTheRecoveryNoted) {
  config_.timings.create_retry = 1ms;
  auto calls = std::make_shared<std::atomic<int>>(0);
  config_.listener_factory = [calls](const asio::any_io_executor& ex,
                                     const fs::path& p) -> Result<std::unique_ptr<Listener>> {
    // fetch_add returns the value before the increment, so calls 0 to 129 fail and the 131st makes
    // a real listener. The counter is shared because the factory runs on the server's threads.
    if (calls->fetch_add(1) < 130) return fail("拒绝访问。", {"Permission denied"});
    return make_listener(ex, p);
  };
  start();
  std::vector<std::string> want;
  // Of 130 failures the first five and each sixtieth are logged, so 60 and 120 appear and 130
  // itself shows only in the recovery line.
  for (int n : {1, 2, 3, 4, 5, 60, 120}) {
    want.push_back("建管道失败 第" + std::to_string(n) +
                   "次 拒绝访问。: Permission denied（pipe=" + config_.path.string() + "）");
  }
  want.push_back("建管道恢复正常（此前失败 130 次）");
  EXPECT_EQ(boot_lines(), want);
  EXPECT_EQ(calls->load(), 131);
  Client c(config_.path);
  EXPECT_EQ(ask(c, R"({"cmd":"ping"})")["ok"], true);
}

TEST(ShouldLogCreateFailure, FirstFiveAndEverySixtieth) {
  std::vector<std::uint32_t> logged;
  for (std::uint32_t n = 1; n <= 240; ++n) {
    if (should_log_create_failure(n)) logged.push_back(n);
  }
  EXPECT_EQ(logged, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 60, 120, 180, 240}));
  // The largest multiple of 60 that fits: 4294967295 - 15 = 4294967280. The rule must hold up to
  // the top of the counter's range.
  EXPECT_TRUE(should_log_create_failure(UINT32_MAX - UINT32_MAX % 60));
}

TEST_F(PipeServerTest, AnAcceptErrorRecreatesTheListenerWithoutCounting) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  config_.listener_factory = [calls](const asio::any_io_executor& ex,
                                     const fs::path& p) -> Result<std::unique_ptr<Listener>> {
    if (calls->fetch_add(1) == 0) {
      // Bound but not listening: accepting on it fails.
      auto l = std::make_unique<Listener>(ex);
      l->open(asio::local::stream_protocol());
      return l;
    }
    return make_listener(ex, p);
  };
  start();
  auto lines = boot_lines();
  // A single line means that neither a creation failure nor a recovery was noted: an accept error
  // is reported but stays out of the failure count.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("等管道连接失败：")) << lines[0];
  EXPECT_EQ(calls->load(), 2);
}

TEST_F(PipeServerTest, AStaleSocketIsReplacedALiveOneNever) {
  // A socket file whose server is gone.
  fs::create_directories(config_.path.parent_path());
  {
    // Destroying an acceptor closes its socket but leaves the file, so this block ends with a path
    // on which nobody listens.
    asio::io_context io;
    asio::local::stream_protocol::acceptor dead(io, config_.path.string());
  }
  ASSERT_TRUE(fs::exists(config_.path));
  start();
  Client c(config_.path);
  EXPECT_EQ(ask(c, R"({"cmd":"ping"})")["ok"], true);
  EXPECT_TRUE(boot_lines().empty());
  stop();

  // Someone else listens there now: the server must not take the path from it.
  fs::remove(config_.path);
  asio::io_context other_io;
  // This acceptor listens although other_io never runs: the kernel completes connections into its
  // queue, which is enough for a probe to find it alive.
  asio::local::stream_protocol::acceptor other(other_io, config_.path.string());
  struct stat before {};
  ::stat(config_.path.c_str(), &before);
  config_.timings.create_retry = 50ms;
  stop_flag_->store(false);
  // A stopped io_context must be restarted, or run() returns at once. start() is not used here
  // because its connection check would be answered by the other listener.
  io_.restart();
  done_ = asio::co_spawn(asio::make_strand(io_), pipe_server(store_, stop_flag_, config_, context_),
                         asio::use_future);
  for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { io_.run(); });
  ASSERT_TRUE(eventually([&] { return !boot_lines().empty(); }));
  stop();
  EXPECT_NE(boot_lines()[0].find("另一个服务实例正在使用该管道"), std::string::npos);
  struct stat after {};
  ASSERT_EQ(::stat(config_.path.c_str(), &after), 0);
  // The same inode proves that the file was neither removed nor replaced.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(PipeServerTest, FolderAndSocketModesAndPeerCredentials) {
  start();
  struct stat dir {};
  struct stat sock {};
  ASSERT_EQ(::stat(config_.path.parent_path().c_str(), &dir), 0);
  ASSERT_EQ(::lstat(config_.path.c_str(), &sock), 0);
  // The mask 07777 includes the set-id and sticky bits, so a stray one of those fails the check
  // too.
  EXPECT_EQ(dir.st_mode & 07777, 0750u);
  EXPECT_EQ(dir.st_uid, ::geteuid());
  EXPECT_EQ(sock.st_mode & 07777, 0660u);

  // Server side of a connection: who the client is.
  stop();
  asio::io_context io;
  auto listener = make_listener(io.get_executor(), config_.path);
  ASSERT_TRUE(listener) << listener.error().full();
  // The client connects before accept() is called on the same thread; it waits in the listen
  // queue. In the opposite order accept() would block with nobody left to connect.
  Client c(config_.path);
  auto accepted = (*listener)->accept();
  auto peer = peer_of(accepted);
  ASSERT_TRUE(peer) << peer.error().full();
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->uid, ::getuid());
  EXPECT_EQ(peer->gid, ::getgid());
}

TEST_F(PipeServerTest, StopFlagEndsTheIdleServerWithinATurn) {
  start();
  auto t0 = std::chrono::steady_clock::now();
  // Sets the flag directly, as stop() would hide the time the server itself takes to end.
  stop_flag_->store(true);
  ASSERT_EQ(done_.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 700ms);
  stop();
}

}  // namespace
}  // namespace zyv::service
