// `zyv-varo seed` as a program: its lines, the peer stream protocol as a client sees it
// (a table of request lines against a running seed), pinning, and the tracker mode against
// the fake tracker.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "doubles/tracker/fake_tracker.h"
#include "p2p/support/quic_client.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "transport/manifest.h"
#include "transport/records.h"
#include "zyv/platform/text.h"

// Each test launches the real binary as a child process and checks it from two sides: the lines it
// prints and the replies a QUIC client in the test process gets. Reader threads gather both output
// pipes into strings under one mutex, and tests wait on those strings by prefix or substring. The
// fixture writes three small files, and `start()` must run first in the tests that connect,
// because it takes the port and certificate fingerprint from the child's output. Tests about
// failing starts run the program without `start()` and look at its exit code and messages.
extern char** environ;

namespace zyv::varo {
namespace {

using namespace std::chrono_literals;
using test::IoThreads;
using test::QuicClient;

// A running zyv-varo whose standard output and error are collected as they come.
class Child {
 public:
  // `emplace` keeps an entry the caller already supplied, so a test can pass its own ZYVUDPX_STUN;
  // otherwise a loopback address is used.
  Child(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env.emplace("ZYVUDPX_STUN", "127.0.0.2:9");
    zyv::test::SpawnArgs sa(ZYV_VARO_BIN, args, env);
    int out[2], err[2];
    // Close-on-exec keeps the pipe ends themselves out of spawned programs; the copies made by
    // dup2 below lose that flag, so the child keeps just descriptors 1 and 2. The parent then
    // closes its write ends, without which the readers would never see end of file.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    EXPECT_EQ(posix_spawn(&pid_, ZYV_VARO_BIN, &fa, nullptr, sa.argv(), sa.envp()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // The descriptor is captured by value because the arrays end with the constructor. The thread
    // takes over the read end and closes it in `pump()`.
    readers_.emplace_back([this, fd = out[0]] { pump(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { pump(fd, err_); });
  }
  // A `code_` still below zero means `wait()` has not reaped the process, so it is killed and
  // reaped here. After a `wait()` the pid may belong to another process and must not be signalled.
  // The kill comes before the joins because the readers end at end of file, which needs the
  // child's write ends closed.
  ~Child() {
    if (pid_ > 0 && code_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (auto& t : readers_) t.join();
  }
  // Waits until the process ends; its exit code.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A process ended by a signal gives 128 plus the signal number, so SIGKILL (9) gives 137.
    // Either way `code_` is no longer negative, which tells the destructor that the child is
    // reaped.
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code_;
  }
  // Returns a copy made under the lock, since a reader thread may be appending; later output does
  // not show up in it.
  std::string out() {
    std::lock_guard g(m_);
    return out_;
  }
  std::string err() {
    std::lock_guard g(m_);
    return err_;
  }
  // Waits until standard output holds a whole line that starts with `prefix`; that line
  // (without its line end), or "" when none came within `limit`.
  std::string wait_line(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(m_);
    std::string found;
    // The predicate rescans the output from its start after each wake-up, so a line that came
    // before the call counts too, and asking twice for one prefix gives the same first match.
    cv_.wait_for(l, limit, [&] {
      for (std::size_t at = 0; at < out_.size();) {
        const std::size_t nl = out_.find('\n', at);
        // The tail without a line feed is left for a later wake-up, so a line split over two reads
        // is never returned cut short.
        if (nl == std::string::npos) break;
        // The length test keeps a match inside one line, since `compare` alone could run past the
        // line feed.
        if (out_.compare(at, prefix.size(), prefix) == 0 && nl - at >= prefix.size()) {
          found = out_.substr(at, nl - at);
          return true;
        }
        at = nl + 1;
      }
      return false;
    });
    return found;
  }
  // Looks for a substring anywhere, even in a line still being written; callers that need the
  // whole line put its "\n" in `text`.
  bool wait_text(bool stderr_side, const std::string& text, std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(m_);
    return cv_.wait_for(
        l, limit, [&] { return (stderr_side ? err_ : out_).find(text) != std::string::npos; });
  }

 private:
  void pump(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // Zero is end of file, negative an error; both end the thread.
      if (n <= 0) break;
      // Locked after the read and released at the end of each round, so a silent child blocked in
      // `read` does not block `out()`, `err()` or the waiting calls.
      std::lock_guard g(m_);
      into.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  int code_ = -1;
  std::mutex m_;
  std::condition_variable cv_;
  std::string out_, err_;
  // Started in the constructor body, when the mutex, condition variable and strings they use
  // already exist, and joined in the destructor before those go away.
  std::vector<std::thread> readers_;
};

// The search moves on by one character, so overlapping matches count: "aa" is found twice in
// "aaa".
int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The byte at offset i is the digit i % 10, so a reply shows where it began: from offset 5 it
// starts "567".
std::string digits(std::size_t n) {
  std::string s(n, '0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 10);
  return s;
}

class SeedVerb : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sizes 300000 + 4 + 1 give the total=300005 that the INFO checks expect. The last name has
    // blanks and non-ASCII characters.
    dir_.write("a.bin", digits(300000));
    dir_.write("sub/b.txt", "bee\n");
    dir_.write("名字 with blank.txt", "x");
  }
  // Starts a seed on 127.0.0.1 with a port of the system's choice and reads its lines.
  void start(std::vector<std::string> extra = {}) {
    // Port 0 lets the system choose, so the real port is known only from the SEED line read below.
    std::vector<std::string> args{"seed",   dir_.path().string(), "--port", "0",
                                  "--bind", "127.0.0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(args);
    const std::string line = child_->wait_line("SEED port=");
    ASSERT_FALSE(line.empty()) << child_->out() << child_->err();
    const auto sp = line.find(" cert_fp=");
    ASSERT_NE(sp, std::string::npos) << line;
    // "SEED port=" is 10 characters and " cert_fp=" is 9. For "SEED port=4433 cert_fp=…" `sp` is
    // 14, so the port is the 4 characters from 10 and the fingerprint starts at 23.
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(10, sp - 10)));
    fp_ = line.substr(sp + 9);
    // The fingerprint is taken to the end of the line, so this also fails if anything follows it.
    ASSERT_EQ(fp_.size(), 64u) << line;
    ASSERT_EQ(fp_.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
    ASSERT_NE(port_, 0);
    to_ = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port_);
  }
  // Builds the manifest again in the test process from the same folder. The fingerprint belongs to
  // the running seed, so `start()` has to come first; without a name the folder's own name is
  // used.
  std::string expected_manifest_line(std::optional<std::string> name = std::nullopt) {
    auto m = build_manifest(dir_.path(), name.value_or(dir_.path().filename().string()));
    EXPECT_TRUE(m);
    m->cert_fp = fp_;
    return write_manifest_json(*m) + "\n";
  }

  zyv::test::TempDir dir_;
  IoThreads io_{2};
  // Declared after `dir_` and `io_`, so it is destroyed before them and the process is gone while
  // the folder object still exists.
  std::unique_ptr<Child> child_;
  std::uint16_t port_ = 0;
  std::string fp_;
  asio::ip::udp::endpoint to_;
};

TEST_F(SeedVerb, ServesTheRequestTable) {
  // A line feed in the unit's name: the manifest reply is still one line.
  const std::string name = "unit\nname";
  start({"--name", name});
  auto c = QuicClient::connect(io_.executor(), to_, fp_);
  ASSERT_TRUE(c) << c.error().full();
  const std::string a = digits(300000);
  // files in manifest order: a.bin, sub/b.txt, 名字…
  const std::string error_prefix = "{\"error\":\"帧解析失败 ";
  // `finish` says whether the client ends its send side after the line; when false, the line feed
  // alone must bring the reply. With `error_line` set, `want` is ignored and the shape of the
  // error is checked instead.
  struct Case {
    const char* what;
    std::string line;
    bool finish;
    std::string want;  // "" with error_line = an error line is expected
    bool error_line = false;
  };
  // Three outcomes are kept apart: data, an empty reply that still ends properly, and a JSON error
  // line. An unknown kind or invalid UTF-8 gives the empty reply, while text that does not parse
  // as a frame gives the error line. Equal `from` and `to` mean "to the end", so 5 and 5 return
  // 299995 bytes.
  const Case cases[] = {
      {"manifest", "{\"t\":\"manifest\"}\n", true, expected_manifest_line(name)},
      {"manifest, send side kept open", "{\"t\":\"manifest\"}\n", false,
       expected_manifest_line(name)},
      {"manifest with blanks and CR", " {\"t\":\"manifest\"} \r\n", true,
       expected_manifest_line(name)},
      {"whole first file", "{\"t\":\"file\"}\n", true, a},
      {"from = to", "{\"t\":\"file\",\"i\":0,\"from\":5,\"to\":5}\n", true, a.substr(5)},
      {"range", "{\"t\":\"file\",\"i\":0,\"from\":10,\"to\":20}\n", true, a.substr(10, 10)},
      {"from beyond the end", "{\"t\":\"file\",\"i\":0,\"from\":300001,\"to\":0}\n", true, ""},
      // Past the largest offset the file system can seek to: still only "beyond the end".
      {"from at 2^63", "{\"t\":\"file\",\"i\":0,\"from\":9223372036854775808}\n", true, ""},
      {"from at 2^64-1", "{\"t\":\"file\",\"i\":0,\"from\":18446744073709551615}\n", true, ""},
      {"to beyond the end", "{\"t\":\"file\",\"i\":1,\"from\":1,\"to\":99}\n", true, "ee\n"},
      {"positional form", "[\"file\",1,0,2]\n", true, "be"},
      {"bad index", "{\"t\":\"file\",\"i\":3}\n", true, "bad index"},
      {"Manifest with a capital", "{\"t\":\"Manifest\"}\n", true, ""},
      {"other kind", "{\"t\":\"list\"}\n", true, ""},
      {"empty stream", "", true, ""},
      {"invalid UTF-8", "{\"t\":\"\xff\"}\n", true, ""},
      {"not a frame", "hello\n", true, "", true},
      {"only a line feed", "\n", true, "", true},
      {"two frames on one line", "{\"t\":\"manifest\"}{\"t\":\"manifest\"}\n", true, "", true},
      {"i as a string", "{\"t\":\"file\",\"i\":\"0\\\"\\\\\"}\n", true, "", true},
      {"second line never read", "{\"t\":\"file\",\"i\":1}\n{\"t\":\"manifest\"}\n", true, "bee\n"},
  };
  // All rows share one connection, so each row also shows that the one before it, even a malformed
  // one, left the connection usable.
  for (const auto& k : cases) {
    auto r = c.value()->request(k.line, k.finish);
    EXPECT_TRUE(r.fin) << k.what << (r.error ? r.error->full() : "");
    EXPECT_FALSE(r.error) << k.what;
    if (!k.error_line) {
      EXPECT_TRUE(r.data == k.want) << k.what << ": got " << r.data.size() << " bytes";
      continue;
    }
    EXPECT_EQ(r.data.rfind(error_prefix, 0), 0u) << k.what << ": " << r.data;
    ASSERT_FALSE(r.data.empty());
    EXPECT_EQ(r.data.back(), '\n');
    EXPECT_EQ(std::count(r.data.begin(), r.data.end(), '\n'), 1) << k.what;
    // With exceptions turned off, bad JSON yields a discarded value, which fails the `is_object`
    // check below instead of throwing.
    auto j = nlohmann::json::parse(r.data, nullptr, false);
    ASSERT_TRUE(j.is_object()) << k.what << ": " << r.data;
    EXPECT_EQ(j.size(), 1u);
  }
  // The server's own lines.
  EXPECT_TRUE(child_->wait_text(false, "SENT sub/b.txt/4 2 B\n"));
  // The line gives the path, the file's size and the bytes sent; a range shows fewer bytes than
  // the size, as in the "2 B" line of the positional request above.
  EXPECT_TRUE(child_->wait_text(false, "SENT a.bin/300000 300000 B\n"));
  EXPECT_TRUE(child_->wait_text(false, "SENT a.bin/300000 0 B\n"));
  // Three rows start past the end of a.bin (300001, 2^63 and 2^64-1), hence three such lines.
  // `wait_text` returns at the first, so this polls for up to a second for the others.
  for (int i = 0; i < 50 && count_of(child_->out(), "SENT a.bin/300000 0 B\n") < 3; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count_of(child_->out(), "SENT a.bin/300000 0 B\n"), 3) << child_->err();
  EXPECT_NE(child_->out().find("ACCEPT from 127.0.0.1:"), std::string::npos);
  EXPECT_NE(child_->out().find("PEER connect 127.0.0.1:"), std::string::npos);
  c.value().reset();  // closes the connection
  EXPECT_TRUE(child_->wait_text(false, "PEER disconnect 127.0.0.1:"))
      << child_->out() << child_->err();
  // "INFO" twice: the verb's, then the server's.
  auto info = child_->wait_line("INFO id=");
  // 8 for "INFO id=", 64 for the id used when no --id is given, and 21 for " files=3
  // total=300005".
  EXPECT_EQ(info.size(), 8u + 64 + 21) << info;
  EXPECT_NE(info.find(" files=3 total=300005"), std::string::npos) << info;
  EXPECT_EQ(child_->err(), "");
}

TEST_F(SeedVerb, PinningAndProtocolFailures) {
  start();
  std::string wrong = fp_;
  // Changes one digit to another valid one, so the pin stays well formed and fails only in the
  // comparison.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  auto bad = QuicClient::connect(io_.executor(), to_, wrong);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "证书指纹不匹配：期望 " + wrong.substr(0, 12) + "… 实际 " + fp_.substr(0, 12) + "…");
  auto tls = quic_client_config(fp_);
  ASSERT_TRUE(tls);
  // The pin is right here and only the protocol name differs, so this failure comes from ALPN.
  tls->alpn = "zyvudpx/2";
  auto other = QuicClient::connect(io_.executor(), to_, *tls);
  ASSERT_FALSE(other);
  EXPECT_TRUE(child_->wait_text(true, "peer 出错: "));
  // Neither got as far as "PEER connect"; a good client still does.
  EXPECT_EQ(child_->out().find("PEER connect"), std::string::npos);
  auto good = QuicClient::connect(io_.executor(), to_, fp_);
  ASSERT_TRUE(good);
  EXPECT_EQ(good.value()->request("{\"t\":\"file\",\"i\":1}\n").data, "bee\n");
}

// The big file has to exist before `start()`, and it takes index 2 from the file with the
// non-ASCII name.
TEST_F(SeedVerb, AbandonedReplyIsAFailureLine) {
  // A file large enough that its reply is still going when the client stops the stream
  // (it sorts after sub/b.txt, so that stays file 1).
  dir_.write("zz.big", std::string(64u << 20, 'z'));
  start();
  auto c = QuicClient::connect(io_.executor(), to_, fp_);
  ASSERT_TRUE(c);
  auto s = c.value()->open_and_write("{\"t\":\"file\",\"i\":2}\n", true);
  ASSERT_TRUE(s);
  std::this_thread::sleep_for(30ms);
  // Run on the endpoint's strand, where the stream's other work happens, not on the test's thread.
  test::on_strand(c.value()->endpoint(), [&] { s->stop_reading(7); });
  EXPECT_TRUE(child_->wait_text(true, "发送失败 zz.big: ")) << child_->err();
  EXPECT_EQ(child_->out().find("SENT zz.big"), std::string::npos);
  // The connection goes on serving.
  EXPECT_EQ(c.value()->request("{\"t\":\"file\",\"i\":1}\n").data, "bee\n");
}

TEST_F(SeedVerb, StartUpErrors) {
  auto v = [&](std::vector<std::string> args) {
    return zyv::test::run_program(ZYV_VARO_BIN, args, {{"ZYVUDPX_STUN", "127.0.0.2:9"}});
  };
  // A missing folder argument is a usage error with code 2; the bad values below end with 1.
  EXPECT_EQ(v({"seed"}).code, 2);
  const std::string d = dir_.path().string();
  // One character too short, one too long, then a blank and a slash, neither of which is in the
  // allowed set.
  for (const std::string& id : std::vector<std::string>{"x", std::string(73, 'a'), "a b", "a/b"}) {
    auto r = v({"seed", d, "--id", id, "--port", "0"});
    EXPECT_EQ(r.code, 1) << id;
    EXPECT_EQ(r.err, "Error: --id 必须是 2-72 位的字母数字与 . - _ @（单元键）\n") << id;
    EXPECT_EQ(r.out.rfind("INFO ", 0), std::string::npos) << "the check comes before INFO";
  }
  // Above 65535, negative, empty, a sign without digits, and digits followed by a letter.
  for (const std::string& port : std::vector<std::string>{"70000", "-1", "", "+", "12a"}) {
    auto r = v({"seed", d, "--port", port});
    EXPECT_EQ(r.code, 1) << port;
    EXPECT_EQ(r.err.rfind("Error: 无效的数字", 0), 0u) << r.err;
  }
  auto missing = v({"seed", (dir_ / "nope").string(), "--port", "0"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("读目录失败"), std::string::npos);
}

TEST_F(SeedVerb, UnitIdOfTheEdgeLengthsIsServed) {
  // 70 + 2 = 72 characters, the longest id accepted, ending in two of the permitted punctuation
  // marks.
  const std::string id72 = std::string(70, 'k') + "@.";
  start({"--id", id72, "--name", "单元"});
  EXPECT_EQ(child_->wait_line("INFO id="), "INFO id=" + id72 + " files=3 total=300005");
  auto c = QuicClient::connect(io_.executor(), to_, fp_);
  ASSERT_TRUE(c);
  auto r = c.value()->request("{\"t\":\"manifest\"}\n");
  // The reply ends with a line feed, which is trimmed before parsing.
  auto m = parse_manifest(platform::trim_unicode(r.data));
  ASSERT_TRUE(m) << r.data;
  EXPECT_EQ(m->id, id72);
  EXPECT_EQ(m->name, "单元");
  EXPECT_EQ(m->cert_fp, fp_);
}

TEST_F(SeedVerb, TrackerModeAnnouncesTheBoundPortAndKeepsAlive) {
  zyv::test::FakeTracker tracker;
  start({"--tracker", tracker.base(), "--poll", "1", "--punch-to", "127.0.0.1:9, nonsense", "--dev",
         "dev-1"});
  ASSERT_FALSE(child_->wait_line("TRACKER you=").empty()) << child_->out() << child_->err();
  EXPECT_EQ(child_->wait_line("PUB "), "PUB 未取得（STUN 不通，只能靠私网/直连）");
  EXPECT_EQ(child_->wait_line("NAT "), "NAT unknown can_upload=false");
  // The entry that is not an address is left out of the list, and the valid one is still used.
  EXPECT_EQ(child_->wait_line("PUNCH 目标: "), "PUNCH 目标: [127.0.0.1:9]");
  EXPECT_EQ(child_->wait_line("PUNCH -> "), "PUNCH -> 127.0.0.1:9");
  // --poll 1 counts as 2 s: a keep-alive within a few seconds.
  EXPECT_FALSE(child_->wait_line("KEEPALIVE peers=", 6s).empty()) << child_->out();
  // At least two: the first announce and the one behind the keep-alive just seen.
  auto ann = tracker.requests_to("/announce");
  ASSERT_GE(ann.size(), 2u);
  for (const auto& r : ann) {
    auto j = nlohmann::json::parse(r.body);
    // The seed was started with --port 0, so this must be the port it really got, the same one the
    // SEED line gave.
    EXPECT_EQ(j["port"], port_);
    EXPECT_EQ(j["cert_fp"], fp_);
    EXPECT_EQ(j["complete"], true);
    EXPECT_EQ(j["dev"], "dev-1");
    EXPECT_EQ(j["nat"], "unknown");
    EXPECT_EQ(j["pub_addr"], "");
    EXPECT_EQ(j["files"].size(), 3u);
    // Bound to 127.0.0.1 only: no adapter address is offered, and loopback is none to others.
    EXPECT_EQ(j["priv_ip"], nlohmann::json::array()) << r.body;
  }
  // The seed serves meanwhile.
  auto c = QuicClient::connect(io_.executor(), to_, fp_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c.value()->request("{\"t\":\"file\",\"i\":1}\n").data, "bee\n");
  // The tracker fails for a while: one failure line per interval, serving goes on, and
  // keep-alives resume once it is back.
  tracker.set_fault(zyv::test::FakeTracker::Fault::Status500);
  EXPECT_TRUE(child_->wait_text(true, "announce 失败: ", 6s)) << child_->err();
  EXPECT_EQ(c.value()->request("{\"t\":\"file\",\"i\":1}\n").data, "bee\n");
  auto keepalives = [&] {
    const std::string out = child_->out();
    std::size_t n = 0;
    // The leading line feed limits the count to lines that begin with the word.
    for (auto at = out.find("\nKEEPALIVE "); at != std::string::npos;
         at = out.find("\nKEEPALIVE ", at + 1))
      ++n;
    return n;
  };
  // Counted while the tracker still fails, so a higher count later means an announce got through
  // after the fault was lifted.
  const std::size_t before = keepalives();
  tracker.set_fault(zyv::test::FakeTracker::Fault::None);
  // Up to 6 s, which is room for three of the 2 s intervals.
  for (int i = 0; i < 60 && keepalives() == before; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_GT(keepalives(), before);
}

TEST_F(SeedVerb, TrackerDownAtStartEndsTheVerb) {
  // A port nobody listens on.
  auto sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 makes the system choose, and `getsockname` reads the choice back. The socket is bound
  // but never listens, so connections are refused, and keeping it open until the child has ended
  // stops another process from taking the port.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Child ch({"seed", dir_.path().string(), "--port", "0", "--bind", "127.0.0.1", "--tracker", base});
  EXPECT_EQ(ch.wait(), 1);
  ::close(sock);
  EXPECT_EQ(ch.err().rfind("Error: ", 0), 0u) << ch.err();
  // The NAT line is printed even though the start fails, so that step comes before the announce
  // that ends the program.
  EXPECT_NE(ch.out().find("NAT unknown can_upload=false"), std::string::npos);
}

}  // namespace
}  // namespace zyv::varo
