// Catalogue fetch from files, folders and the mirror double over HTTP and HTTPS; the
// cache-busting parameter and host resolution.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "catalogue/fetch.h"
#include "doubles/mirror/mirror.h"
#include "doubles/mirror/test_ca.h"
#include "store/store.h"
#include "support/deep_json.h"
#include "support/temp.h"

namespace fs = std::filesystem;
using namespace zyv::catalogue;
using zyv::JsonOrder;
using zyv::doubles::MirrorServer;

using zyv::testing::TempDir;
using zyv::testing::write_text;

namespace {

// The document most fetches below serve or write: 35 bytes, one "apps" element with id "a",
// version "3". The tests rely on those values and on its exact length, so a change here reaches
// several of them.
const char* kDoc = R"({"apps":[{"id":"a"}],"version":"3"})";

}  // namespace

TEST(ManifestSource, Choice) {
  TempDir d;
  write_text(d.path() / "CAT.JSON", kDoc);
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"https://h.example/", "https://h.example/manifest.json"},
      {"https://h.example///", "https://h.example/manifest.json"},
      {"  http://h.example/c/x.json/ ", "http://h.example/c/x.json"},
      {"http://", "http:/manifest.json"},  // the slashes go first
      {"HTTP://h.example", "HTTP://h.example/manifest.json"},
      {(d.path() / "CAT.JSON").string(), (d.path() / "CAT.JSON").string()},
      {d.path().string() + "/", d.path().string() + "/manifest.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_source(c.raw), c.want) << c.raw;
}

// Two failures are kept apart by their message: a source that cannot be read names its path, and a
// text that was read but is no catalogue gives the parse message without a path.
TEST(FetchManifest, LocalFileAndFolder) {
  TempDir d;
  write_text(d.path() / "manifest.json", kDoc);
  write_text(d.path() / "UP.JSON", kDoc);
  auto folder = fetch_manifest_from(d.path().string());
  ASSERT_TRUE(folder.has_value()) << folder.error().full();
  EXPECT_EQ(folder->str("version"), "3");
  auto upper = fetch_manifest_from((d.path() / "UP.JSON").string());
  ASSERT_TRUE(upper.has_value());

  // "nope" has no .json ending, so it is taken as a folder and the error names the joined path,
  // not the one passed in.
  auto missing = fetch_manifest_from((d.path() / "nope").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "读取清单失败: " + (d.path() / "nope").string() + "/manifest.json");
  EXPECT_FALSE(missing.error().causes.empty());

  // The scheme is matched by case here: the upper-case one gets the error of a local path that
  // cannot be read, not an HTTP one.
  auto scheme = fetch_manifest_from("HTTP://127.0.0.1:9");
  ASSERT_FALSE(scheme.has_value());
  EXPECT_EQ(scheme.error().message, "读取清单失败: HTTP://127.0.0.1:9/manifest.json");

  write_text(d.path() / "bad.json", "{nope");
  auto bad = fetch_manifest_from((d.path() / "bad.json").string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "manifest JSON 解析失败");

  // A byte-order mark is refused, from a file and over HTTP alike.
  write_text(d.path() / "bom.json", "\xEF\xBB\xBF" + std::string(kDoc));
  auto bom = fetch_manifest_from((d.path() / "bom.json").string());
  ASSERT_FALSE(bom.has_value());
  EXPECT_EQ(bom.error().message, "manifest JSON 解析失败");
  EXPECT_EQ(bom.error().causes.size(), 1u);
  MirrorServer srv;
  srv.add_file("/bom/manifest.json", "\xEF\xBB\xBF" + std::string(kDoc));
  auto bom_http = fetch_manifest_from(srv.url("/bom"));
  ASSERT_FALSE(bom_http.has_value());
  EXPECT_EQ(bom_http.error().message, "manifest JSON 解析失败");

  // The JSON is well formed but for the byte 0xFF, which no UTF-8 text contains. It fails with the
  // read message, unlike the byte-order mark above, which fails with the parse message.
  write_text(d.path() / "latin.json", std::string("{\"a\":\"\xff\"}"));
  auto latin = fetch_manifest_from((d.path() / "latin.json").string());
  ASSERT_FALSE(latin.has_value());
  EXPECT_TRUE(latin.error().message.starts_with("读取清单失败: "));
}

// The service's passes keep the catalogue they read; a file that is no longer the one read,
// even one of the same size and modification time, is read again.
TEST(FetchManifest, ACacheHoldsTheCatalogueOnlyWhileItsFileIsTheSame) {
  TempDir d;
  const fs::path file = d.path() / "manifest.json";
  // The version is a single character, so all documents of this test have the same length and the
  // file size can never give a change away.
  auto doc = [](char v) { return std::string(R"({"apps":[{"id":"a"}],"version":")") + v + "\"}"; };
  write_text(file, doc('1'));
  ManifestCache cache;
  // Each call goes through the one cache. A failed fetch is recorded and yields an empty
  // catalogue, so the checks after it fail by comparison and do not touch a missing value.
  auto read = [&](JsonOrder order = JsonOrder::sorted) {
    auto got = fetch_manifest_from(d.path().string(), {}, {}, order, &cache);
    EXPECT_TRUE(got.has_value()) << got.error().full();
    return got ? *got : Catalogue();
  };
  const Catalogue first = read();
  EXPECT_EQ(first.str("version"), "1");
  EXPECT_TRUE(read().shares_data_with(first));  // not read again
  // Another order, or a reader that wants every element, reads the file itself.
  EXPECT_FALSE(read(JsonOrder::document).shares_data_with(first));
  // The hook runs while a text is parsed, so a catalogue handed out of the cache would leave the
  // count at 0. One "apps" element gives 1.
  std::size_t seen = 0;
  auto hooked = fetch_manifest_from(
      d.path().string(), {}, [&](std::string_view, std::size_t, const zyv::Json&) { ++seen; },
      JsonOrder::sorted, &cache);
  ASSERT_TRUE(hooked.has_value());
  EXPECT_EQ(seen, 1u);

  const struct {
    const char* what;
    char version;
    std::function<void(const std::string&)> write;
  } cases[] = {
      {"a replacement of the same size and modification time", '2',
       [&](const std::string& bytes) { zyv::testing::replace_keeping_mtime(file, bytes); }},
      {"a rewrite in place of the same size and modification time", '3',
       [&](const std::string& bytes) {
         // Opening with in keeps the stream from truncating, so the same file is overwritten from
         // its start, and equal length means no old bytes remain. The stream is a temporary that
         // is flushed and closed at the end of its statement. The time must be put back after
         // that, or the write would move it again.
         const auto mtime = fs::last_write_time(file);
         std::ofstream(file, std::ios::binary | std::ios::in) << bytes;
         fs::last_write_time(file, mtime);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This read fills the cache with the current version in the same order as the read after the
    // write. With different orders the two would not share data anyway, and the check below would
    // prove nothing. The versions run 1 to 2 in the first case and 2 to 3 in the second.
    const Catalogue before = read(JsonOrder::document);
    c.write(doc(c.version));
    const Catalogue after = read(JsonOrder::document);
    EXPECT_EQ(after.str("version"), std::string(1, c.version));
    EXPECT_FALSE(after.shares_data_with(before));
  }

  // A file that cannot be read fails as it does without the cache, and is read once it is back.
  fs::remove(file);
  auto missing = fetch_manifest_from(d.path().string(), {}, {}, JsonOrder::document, &cache);
  ASSERT_FALSE(missing.has_value());
  // The whole error text is compared, causes included, against a fetch that is given no cache.
  EXPECT_EQ(missing.error().full(), fetch_manifest_from(d.path().string()).error().full());
  write_text(file, doc('4'));
  EXPECT_EQ(read(JsonOrder::document).str("version"), "4");
}

// Nesting past the limit is refused from a file and over HTTP alike, before anything is
// built: a catalogue of 100,000 levels once crashed the first writer of the loaded value.
TEST(FetchManifest, DeepDocumentRefused) {
  TempDir d;
  MirrorServer srv;
  // 64 and 65 levels pin the limit from both sides. The unclosed text is also broken JSON, yet it
  // must report the nesting, so the depth has to be noticed before the end of the text is.
  const struct {
    const char* name;
    std::string doc;
    bool refused;
  } cases[] = {
      {"64 levels", zyv::testing::deep_member("apps", 64), false},
      {"65 levels", zyv::testing::deep_member("apps", 65), true},
      {"100000 levels", zyv::testing::deep_member("apps", 100000), true},
      {"unclosed", std::string(200000, '['), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(d.path() / "manifest.json", c.doc);
    // File and served document are replaced in every round, so both sources give the same bytes to
    // the same check.
    srv.add_file("/deep/manifest.json", c.doc);
    for (const auto& source : {d.path().string(), srv.url("/deep")}) {
      auto got = fetch_manifest_from(source);
      EXPECT_EQ(!got.has_value(), c.refused) << source;
      if (c.refused && !got) {
        EXPECT_EQ(got.error().full(), "manifest JSON 解析失败: 嵌套超过 64 层");
      }
    }
  }
}

TEST(FetchManifest, HttpWithCacheBustAndHeaders) {
  MirrorServer srv;
  srv.add_file("/site/manifest.json", std::string(kDoc));
  srv.add_file("/c/x.json", std::string(kDoc));
  auto r = fetch_manifest_from(srv.url("/site/"));
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(r->section("apps").summary(0).id, "a");
  // The log is looked up by the bare path, while the recorded target still carries the query that
  // the fetch added.
  auto log = srv.requests_for("/site/manifest.json");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(std::regex_match(log[0].target, std::regex(R"(/site/manifest\.json\?zyvcb=\d+-\d+)")))
      << log[0].target;
  EXPECT_EQ(log[0].headers["cache-control"], "no-cache, no-store, max-age=0");
  EXPECT_EQ(log[0].headers["pragma"], "no-cache");
  EXPECT_EQ(log[0].headers.count("accept-encoding"), 0u);

  // The trailing slash goes and the .json ending keeps the name, so the request arrives at
  // /c/x.json itself.
  ASSERT_TRUE(fetch_manifest_from(srv.url("/c/x.json/")).has_value());
  EXPECT_EQ(srv.requests_for("/c/x.json").size(), 1u);
}

TEST(FetchManifest, HttpFailures) {
  MirrorServer srv;
  auto nf = fetch_manifest_from(srv.url("/none"));
  ASSERT_FALSE(nf.has_value());
  EXPECT_EQ(nf.error().full(), "manifest HTTP 404 Not Found");

  srv.add_file("/empty/manifest.json", std::string());
  // 204 is a success status, so its empty body goes on to the parser and fails there. The 599
  // below fails on the status alone, and as it has no standard reason phrase a placeholder stands
  // in the message.
  srv.set_fault("/empty/manifest.json", {.status = 204});
  auto empty = fetch_manifest_from(srv.url("/empty"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "manifest JSON 解析失败");

  srv.set_fault("/empty/manifest.json", {.status = 599});
  EXPECT_EQ(fetch_manifest_from(srv.url("/empty")).error().full(),
            "manifest HTTP 599 <unknown status code>");

  // Nothing is expected to listen on port 1 of the loopback address. The wording of a failed
  // connection is left open, so only its presence is checked.
  auto refused = fetch_manifest_from("http://127.0.0.1:1/x.json");
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().message.empty());
}

// A reply past the fetch's cap (shortened here) fails as the client's read error, with no
// context; a document of exactly the cap is read. The real cap is held in a program of its own
// (fetch_cap_test.cc).
TEST(FetchManifest, ReplyPastTheCap) {
  MirrorServer srv;
  srv.add_generated("/huge/manifest.json", 1ull << 30);
  srv.add_file("/doc/manifest.json", std::string(kDoc));
  FetchOptions options;
  options.max_body_bytes = 1u << 20;
  // With a length the reply can be refused from its header; in chunks the excess shows only as the
  // body arrives. Both ways must end in the same words, and the size named in them follows the
  // option.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    srv.set_fault("/huge/manifest.json", {.chunked = chunked});
    auto r = fetch_manifest_from(srv.url("/huge"), options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "读取回复失败: 回复超过 1 MiB");
  }
  // The cap is inclusive: at 35 bytes the 35-byte document is read, and at 34, one less, it is
  // refused.
  options.max_body_bytes = std::string_view(kDoc).size();
  auto fits = fetch_manifest_from(srv.url("/doc"), options);
  ASSERT_TRUE(fits.has_value()) << fits.error().full();
  ASSERT_NE(fits->member("version"), nullptr);
  EXPECT_EQ(*fits->member("version"), "3");
  options.max_body_bytes -= 1;
  EXPECT_FALSE(fetch_manifest_from(srv.url("/doc"), options).has_value());
}

TEST(FetchManifest, HttpsWithTestCa) {
  TempDir d;
  auto ca = zyv::doubles::TestCa::create(d.path().string());
  MirrorServer srv(ca.cert_file, ca.key_file);
  srv.add_file("/manifest.json", std::string(kDoc));
  FetchOptions opt;
  // The server's certificate is accepted only through this file. The last fetch differs from this
  // one in its options alone, so its failure comes from the certificate.
  opt.ca_file = ca.ca_file;
  auto r = fetch_manifest_from(srv.base(), opt);
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(r->str("version"), "3");
  EXPECT_FALSE(fetch_manifest_from(srv.base()).has_value());  // not in the system store
}

TEST(FetchManifest, OverrideAndWebsiteSetting) {
  MirrorServer srv;
  srv.add_file("/w/manifest.json", std::string(R"({"version":"w"})"));
  srv.add_file("/o/manifest.json", std::string(R"({"version":"o"})"));
  zyv::store::Store store;
  store.config["website"] = srv.url("/w");
  EXPECT_EQ(fetch_manifest(store, std::nullopt)->str("version"), "w");
  // An override of nothing but blanks counts as none, so the website from the settings is still
  // used.
  EXPECT_EQ(fetch_manifest(store, std::string_view("  \t"))->str("version"), "w");
  EXPECT_EQ(fetch_manifest(store, srv.url("/o"))->str("version"), "o");
}

// The parameter is joined with & when the address already has a query and with ? otherwise. Two
// calls for one address must differ even when made back to back.
TEST(CacheBust, SeparatorAndUniqueness) {
  EXPECT_TRUE(
      std::regex_match(cache_bust_url("http://h/a"), std::regex(R"(http://h/a\?zyvcb=\d+-\d+)")));
  EXPECT_TRUE(std::regex_match(cache_bust_url("http://h/a?x=1"),
                               std::regex(R"(http://h/a\?x=1&zyvcb=\d+-\d+)")));
  EXPECT_TRUE(std::regex_match(cache_bust_url("http://h/a#f"),
                               std::regex(R"(http://h/a#f\?zyvcb=\d+-\d+)")));
  EXPECT_NE(cache_bust_url("http://h/a"), cache_bust_url("http://h/a"));
}

// Addresses given as numbers and https hosts come back unchanged; a certificate is checked against
// the host name, which an address would not match. Only the plain http name is replaced, with
// port, path and query kept.
TEST(ResolveUrlHost, Table) {
  EXPECT_EQ(*resolve_url_host("http://127.0.0.1:8080/a?b#c"), "http://127.0.0.1:8080/a?b#c");
  EXPECT_EQ(*resolve_url_host("http://[::1]:8080/a"), "http://[::1]:8080/a");
  EXPECT_EQ(*resolve_url_host("https://localhost:8443/a"), "https://localhost:8443/a");
  auto local = resolve_url_host("http://localhost:8080/p/q?x=1");
  ASSERT_TRUE(local.has_value()) << local.error().full();
  // Which loopback address comes first depends on the system's resolver, so either is accepted.
  EXPECT_TRUE(*local == "http://127.0.0.1:8080/p/q?x=1" || *local == "http://[::1]:8080/p/q?x=1")
      << *local;
  EXPECT_FALSE(resolve_url_host("not a url").has_value());
}
