// The HTTP client against the mirror double: ranges, streamed bodies, TLS with a private CA,
// timeouts, cancellation and proxy selection from the environment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "doubles/mirror/mirror.h"
#include "doubles/mirror/test_ca.h"
#include "net/http.h"
#include "support/temp.h"

namespace fs = std::filesystem;
using zyv::doubles::MirrorFault;
using zyv::doubles::MirrorServer;
using zyv::doubles::pattern_bytes;

using zyv::testing::ScopedEnv;
using zyv::testing::TempDir;

// One Request is reused for three calls, so each step changes only the range fields; the server's
// log then shows what was sent for each.
TEST(HttpClient, WholeBodyAndRanges) {
  MirrorServer srv;
  const std::string data = pattern_bytes(100000);
  srv.add_file("/f.bin", data);
  zyv::net::Client client;

  zyv::net::Request req;
  req.url = srv.url("/f.bin");
  auto whole = client.perform(req);
  ASSERT_TRUE(whole.has_value()) << whole.error().full();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, data);
  // The HEAD test further down asks for the same header in lower case, so the lookup must not
  // depend on letter case.
  EXPECT_EQ(whole->header("Content-Length"), std::optional<std::string>("100000"));

  // Both ends are inclusive: 1000 to 1999 is 1000 bytes, which is why substr takes a length of
  // 1000.
  req.range_from = 1000;
  req.range_to = 1999;
  auto part = client.perform(req);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, data.substr(1000, 1000));
  EXPECT_EQ(part->header("content-range"), std::optional<std::string>("bytes 1000-1999/100000"));

  // With no upper end the header becomes "bytes=99000-" and the last 1000 of the 100000 bytes come
  // back.
  req.range_to.reset();
  req.range_from = 99000;
  auto tail = client.perform(req);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->body, data.substr(99000));
  auto log = srv.requests_for("/f.bin");
  // Must be an ASSERT: the next lines index entries 1 and 2. Entry 0 is the request for the whole
  // file.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].range, "bytes=1000-1999");
  EXPECT_EQ(log[2].range, "bytes=99000-");
}

TEST(HttpClient, StreamedBodyAndHeaderCallback) {
  MirrorServer srv;
  // The extra 17 bytes make the size odd, so it can't divide evenly into pieces of any even buffer
  // size.
  const std::string data = pattern_bytes(3 * 1024 * 1024 + 17);
  srv.add_file("/big", data);
  zyv::net::Client client;
  zyv::net::Request req;
  req.url = srv.url("/big");
  std::string got;
  long seen_status = 0;
  std::size_t largest = 0;
  req.on_headers = [&](long status, const zyv::net::Headers&) {
    seen_status = status;
    // True lets the body follow; the next test returns false here.
    return true;
  };
  req.on_data = [&](const char* p, std::size_t n) {
    largest = std::max(largest, n);
    got.append(p, n);
    return true;
  };
  auto r = client.perform(req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(seen_status, 200);
  // Bytes handed to on_data are not collected in the response as well.
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(got, data);
  // A caller can rely on no piece being larger than the client's buffer_size.
  EXPECT_LE(largest, client.options().buffer_size);
}

TEST(HttpClient, HeaderCallbackCanRefuseTheBody) {
  MirrorServer srv;
  srv.add_file("/big", pattern_bytes(4 * 1024 * 1024));
  zyv::net::Request req;
  req.url = srv.url("/big");
  std::size_t bytes = 0;
  req.on_headers = [](long, const zyv::net::Headers&) { return false; };
  req.on_data = [&](const char*, std::size_t n) {
    bytes += n;
    return true;
  };
  auto r = zyv::net::Client().perform(req);
  // Refusing the body is the caller's choice, not a failure: the result holds a value with aborted
  // set, and on_data is not called with any bytes.
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->aborted);
  EXPECT_EQ(bytes, 0u);
}

TEST(HttpClient, StatusIsAnswerNotError) {
  MirrorServer srv;
  zyv::net::Request req;
  req.url = srv.url("/missing");
  // Uses the free function rather than a Client; a 404 still comes back as a value, since an
  // answer did arrive.
  auto r = zyv::net::perform(req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
}

TEST(HttpClient, CutBodyIsATransportError) {
  MirrorServer srv;
  srv.add_file("/f", pattern_bytes(1 << 20));
  // The connection gives 5000 of 1048576 bytes.
  srv.set_fault("/f", MirrorFault{.cut_after = 5000});
  zyv::net::Request req;
  req.url = srv.url("/f");
  std::size_t got = 0;
  req.on_data = [&](const char*, std::size_t n) {
    got += n;
    return true;
  };
  auto r = zyv::net::Client().perform(req);
  EXPECT_FALSE(r.has_value());
  // What arrived before the cut has already reached on_data when perform fails, so a caller that
  // writes as it goes is left with a partial result.
  EXPECT_EQ(got, 5000u);
}

TEST(HttpClient, HttpsTrustsTheGivenCaOnly) {
  // Declared before the server so that the folder outlives it.
  TempDir dir;
  auto ca = zyv::doubles::TestCa::create(dir.path());
  MirrorServer srv(ca.cert_file, ca.key_file);
  srv.add_file("/m.json", std::string("{\"ok\":true}"));
  zyv::net::Request req;
  req.url = srv.url("/m.json");
  ASSERT_TRUE(req.url.starts_with("https://127.0.0.1:"));

  // The system store does not know the test CA.
  auto untrusted = zyv::net::Client().perform(req);
  EXPECT_FALSE(untrusted.has_value());

  // The CA belongs to the request, not to the client; nothing else differs from the call that
  // failed.
  req.ca_file = ca.ca_file;
  auto trusted = zyv::net::Client().perform(req);
  ASSERT_TRUE(trusted.has_value()) << trusted.error().full();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "{\"ok\":true}");
}

TEST(HttpClient, TimeoutsFromClientAndRequest) {
  MirrorServer srv;
  srv.add_file("/slow", pattern_bytes(64 * 1024));
  // The stall of 3000 ms is ten times the client's limit of 300 ms, and the 2 s bound below lies
  // between them: passing it shows the limit ended the call, not the end of the stall.
  srv.set_fault("/slow", MirrorFault{.stall_after = 1000, .stall_ms = 3000});
  zyv::net::ClientOptions opt;
  opt.default_timeout_ms = 300;
  zyv::net::Client client(opt);
  zyv::net::Request req;
  req.url = srv.url("/slow");
  auto t0 = std::chrono::steady_clock::now();
  auto r = client.perform(req);
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

  // A request's own limit wins over the client's.
  srv.set_fault("/slow", MirrorFault{.stall_after = 1000, .stall_ms = 600});
  req.total_timeout_ms = 5000;
  auto ok = client.perform(req);
  ASSERT_TRUE(ok.has_value()) << ok.error().full();
  EXPECT_EQ(ok->body.size(), 64u * 1024);
}

TEST(HttpClient, CancelStopsATransfer) {
  MirrorServer srv;
  srv.add_file("/f", pattern_bytes(1 << 20));
  // Slows the server so that the transfer is still under way when the flag is set after 200 ms.
  srv.set_throttle(64 * 1024);
  std::atomic<bool> cancel{false};
  zyv::net::Request req;
  req.url = srv.url("/f");
  // The request holds only a pointer, so the flag has to live until perform returns.
  req.cancel = &cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = zyv::net::Client().perform(req);
  // Join before the ASSERT below: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  stopper.join();
  ASSERT_TRUE(r.has_value());
  // Cancelling gives a value with aborted set, like a refusal by the header callback.
  EXPECT_TRUE(r->aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// Eight threads make four requests each through one Client. Successes are counted in an atomic and
// compared once at the end with 8 * 4 = 32.
TEST(HttpClient, SharedPoolAcrossThreads) {
  MirrorServer srv;
  const std::string data = pattern_bytes(512 * 1024);
  srv.add_file("/f", data);
  zyv::net::Client client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        zyv::net::Request req;
        req.url = srv.url("/f");
        // Each request asks for a different range, from 0-999 for the first thread to 7003-8002
        // for the last, so the body is checked against its own slice of the data.
        req.range_from = static_cast<std::uint64_t>(t * 1000 + i);
        req.range_to = *req.range_from + 999;
        auto r = client.perform(req);
        if (r && r->status == 206 && r->body == data.substr(*req.range_from, 1000)) ++good;
      }
    });
  }
  // The threads use client, data and good by reference and must end before those go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 32);
}

TEST(HttpClient, StatusTexts) {
  EXPECT_EQ(zyv::net::status_text(404), "404 Not Found");
  EXPECT_EQ(zyv::net::status_text(206), "206 Partial Content");
  // A code without a known text keeps its number in front of a placeholder.
  EXPECT_EQ(zyv::net::status_text(599), "599 <unknown status code>");
}

TEST(HttpClient, ProxyFromEitherLetterCase) {
  ScopedEnv env;
  // Clears both spellings first, so that a proxy set in the surrounding shell can't decide the
  // results.
  for (const char* v :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.unset(v);
  }
  EXPECT_EQ(zyv::net::proxy_for_url("http://h.example/x"), "");
  env.set("HTTP_PROXY", "http://upper:1");
  EXPECT_EQ(zyv::net::proxy_for_url("http://h.example/x"), "http://upper:1");
  // With both spellings set, the lower-case one wins.
  env.set("http_proxy", "http://lower:2");
  EXPECT_EQ(zyv::net::proxy_for_url("http://h.example/x"), "http://lower:2");
  // The http proxy is not used for https addresses; with no variable for https and no ALL_PROXY
  // the answer is empty.
  EXPECT_EQ(zyv::net::proxy_for_url("https://h.example/x"), "");
  env.set("HTTPS_PROXY", "http://secure:3");
  EXPECT_EQ(zyv::net::proxy_for_url("https://h.example/x"), "http://secure:3");
  // ftp has no variable of its own set here, so ALL_PROXY decides.
  env.set("ALL_PROXY", "socks5://all:4");
  EXPECT_EQ(zyv::net::proxy_for_url("ftp://h.example/x"), "socks5://all:4");
}

TEST(HttpClient, NoProxyCoversLoopback) {
  // A proxy that does not exist: a request it covered would fail to connect.
  ScopedEnv env;
  env.set("http_proxy", "http://127.0.0.1:9");
  // With the lower-case name gone, only the upper-case NO_PROXY can keep the request away from the
  // dead proxy.
  env.unset("no_proxy");
  env.set("NO_PROXY", "127.0.0.1");
  MirrorServer srv;
  srv.add_file("/f", std::string("x"));
  zyv::net::Request req;
  req.url = srv.url("/f");
  auto r = zyv::net::Client().perform(req);
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(r->body, "x");
}

// A body read whole stops at its cap, whether the reply announces its length or comes in
// chunks, and fails with the client's read error; one that fits, to the byte, is read. Bodies
// handed to on_data are the caller's to bound.
TEST(HttpClient, WholeBodiesStopAtTheirCap) {
  MirrorServer srv;
  constexpr std::uint64_t kCap = 1u << 20;
  srv.add_file("/fits", pattern_bytes(kCap, 4));
  srv.add_file("/over", pattern_bytes(kCap + 1, 4));
  srv.add_generated("/huge", 1ull << 30);
  struct Case {
    const char* path;
    bool chunked;
    bool fits;
  };
  // Each file is served both ways because an announced length can be checked before the body,
  // while a chunked body has to be counted as it arrives.
  const Case cases[] = {{"/fits", false, true}, {"/fits", true, true},   {"/over", false, false},
                        {"/over", true, false}, {"/huge", false, false}, {"/huge", true, false}};
  zyv::net::Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.chunked ? " chunked" : " with length"));
    srv.set_fault(c.path, MirrorFault{.chunked = c.chunked});
    srv.clear_log();
    zyv::net::Request req;
    req.url = srv.url(c.path);
    req.max_body_bytes = kCap;
    auto r = client.perform(req);
    if (c.fits) {
      ASSERT_TRUE(r.has_value()) << r.error().full();
      // Exactly 1048576 bytes pass; /over has one byte more and fails.
      EXPECT_EQ(r->body, pattern_bytes(kCap, 4));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "读取回复失败: 回复超过 1 MiB");
    // Cut at once: what the server got out is the cap and what the sockets hold.
    EXPECT_LT(srv.bytes_served(), kCap + (16u << 20));
  }

  // The client's own cap for requests that set none.
  zyv::net::ClientOptions small;
  // 1000 is not a whole number of MiB, and the error text gives it in bytes.
  small.max_body_bytes = 1000;
  zyv::net::Request req;
  req.url = srv.url("/fits");
  auto capped = zyv::net::Client(small).perform(req);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().full(), "读取回复失败: 回复超过 1000 字节");

  std::uint64_t streamed = 0;
  // Adding on_data is the only change to the request. The same client limit of 1000 then lets all
  // 1048576 bytes through.
  req.on_data = [&](const char*, std::size_t n) {
    streamed += n;
    return true;
  };
  auto through = zyv::net::Client(small).perform(req);
  ASSERT_TRUE(through.has_value()) << through.error().full();
  EXPECT_EQ(streamed, kCap);
}

// Without a cap of its own a request gets 64 MiB: a larger announced reply is refused.
TEST(HttpClient, DefaultCapIs64MiB) {
  MirrorServer srv;
  // One byte past the default, 67108865 in all.
  srv.add_generated("/big", (64ull << 20) + 1);
  zyv::net::Request req;
  req.url = srv.url("/big");
  auto r = zyv::net::Client().perform(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "读取回复失败: 回复超过 64 MiB");
  EXPECT_EQ(zyv::net::body_cap_text(256ull << 20), "回复超过 256 MiB");
  // A HEAD answer announces a length it does not send: nothing to cap.
  req.method = "HEAD";
  auto head = zyv::net::Client().perform(req);
  ASSERT_TRUE(head.has_value()) << head.error().full();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), std::to_string((64ull << 20) + 1));
}

// The progress callback runs while the answer's body stalls, and stops the transfer.
TEST(HttpClient, ProgressCallbackRunsWhileNothingArrives) {
  MirrorServer srv;
  srv.add_file("/stall", pattern_bytes(4096));
  // No body byte arrives for 5 s, so the callback can't depend on incoming data.
  srv.set_fault("/stall", MirrorFault{.stall_after = 0, .stall_ms = 5000});
  zyv::net::Request req;
  req.url = srv.url("/stall");
  int calls = 0;
  const auto t0 = std::chrono::steady_clock::now();
  req.on_progress = [&] {
    ++calls;
    // True keeps the transfer going; from 1500 ms on the callback returns false, which ends it.
    return std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1500);
  };
  auto r = zyv::net::Client().perform(req);
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_TRUE(r->aborted);
  EXPECT_GE(calls, 2);
  // 4 s is less than the 5 s stall, so the stop did not wait for the body.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000));
}
