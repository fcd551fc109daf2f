// Distribution entries and mirrors, digests, the pack cache and the file routines.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "catalogue/dist.h"
#include "catalogue/host_speed.h"
#include "support/temp.h"
#include "util/files.h"
#include "util/json_io.h"

namespace fs = std::filesystem;
using zyv::Json;
using namespace zyv::catalogue;
using zyv::testing::TempDir;
using zyv::testing::write_text;

// Array elements keep their order, and each one's texts are normalised on the way in.
TEST(DistFiles, ArrayForm) {
  auto files = dist_files(Json::parse(R"({"base_url":"http://b.example/x//","files":[
    {"path":"dir\\a.bin","sha256":"AA","size":"12","raw_size":5,"raw_sha256":"r","pack":"ZIP",
     "mirrors":"http://m1/a, http://m2/a;b\thttp://m3/a"},
    {"path":"b.bin","sha256":"bb","url":"http://own/b","mirrors":null,"mirror":"http://ignored"},
    {"path":"c.bin","mirror":["http://c1", 5, " "]},
    {"path":"d.bin","sha256":"dd","mirror":[" http://d1 "]}
  ]})"));
  ASSERT_TRUE(files.has_value()) << files.error().full();
  // c.bin has no sha256 and is dropped without failing the entry, so index 2 below is d.bin.
  ASSERT_EQ(files->size(), 3u);
  const auto& a = (*files)[0];
  EXPECT_EQ(a.path, "dir/a.bin");
  // Both trailing slashes of base_url go and the path's backslash becomes a slash before the two
  // are joined with a single one.
  EXPECT_EQ(a.url, "http://b.example/x/dir/a.bin");
  // Commas and white space separate addresses; a semicolon does not, so it stays part of the
  // second one.
  EXPECT_EQ(a.mirrors, (std::vector<std::string>{"http://m1/a", "http://m2/a;b", "http://m3/a"}));
  EXPECT_EQ(a.size, 12);
  EXPECT_EQ(a.raw_size, 5);
  EXPECT_EQ(a.raw_sha256, "r");
  // The pack name is lower-cased, while the digest below keeps the case it was written in.
  EXPECT_EQ(a.pack, "zip");
  EXPECT_EQ(a.sha256, "AA");
  EXPECT_EQ((*files)[1].url, "http://own/b");
  // A "mirrors" member that is present, even as null, hides "mirror"; the singular key counts only
  // when the plural is missing, as for d.bin.
  EXPECT_TRUE((*files)[1].mirrors.empty());
  EXPECT_EQ((*files)[2].mirrors, (std::vector<std::string>{"http://d1"}));
}

// An entry read in sorted order (the service's and the library's) lists an object's files by
// ascending path.
TEST(DistFiles, ObjectFormAndBadPaths) {
  // Sorted first because the index checks below expect a.bin ahead of z\y.bin, the reverse of the
  // text. The member "e" has an empty digest and yields no file.
  auto files = dist_files(zyv::util::sorted_members(
      Json::parse(R"({"base_url":"http://b","files":{"z\\y.bin":"11","a.bin":"22","e":""}})")));
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].path, "a.bin");
  EXPECT_EQ((*files)[1].path, "z/y.bin");
  EXPECT_EQ((*files)[1].url, "http://b/z/y.bin");

  // Down one folder and up two ends above the root. Such a path refuses the whole entry instead of
  // dropping the one file.
  auto up = dist_files(Json::parse(R"({"files":[{"path":"a/../../b","sha256":"x"}]})"));
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().message, "分发文件路径不能越界: a/../../b");
  // The total has no way to report an error: an entry whose files are refused counts as 0, not as
  // the 3 it declares.
  EXPECT_EQ(entry_total_size(Json::parse(R"({"files":[{"path":"/abs","sha256":"x","size":3}]})")),
            0u);
  // A "files" member of the wrong type gives an empty list, not an error.
  EXPECT_TRUE(dist_files(Json::parse(R"({"url":"http://x","files":"nope"})"))->empty());
}

// Declared sizes up to 2^62 are read as written; a larger one (also past the signed or the
// unsigned range, as a number or as text) fails the entry with its value, where the signed
// reading wrapped it; negative sizes stay (they match no file). Sums never wrap.
TEST(DistFiles, DeclaredSizeTable) {
  // One declared size and its outcome. With refused null the entry is accepted and read is the
  // expected value, where nullopt means the size is treated as not declared.
  struct Case {
    const char* size;  // JSON text of the "size" member
    std::optional<std::int64_t> read;
    const char* refused;  // the value in the refusal, or null
  };
  // 2^62 is 4611686018427387904, the last value accepted; one more is refused. 1.5e3 is not read
  // as 1500, since a fraction or exponent does not count as a size. The refusal repeats a text as
  // written, plus sign included.
  const Case cases[] = {
      {"4611686018427387904", std::int64_t{1} << 62, nullptr},
      {"\"4611686018427387904\"", std::int64_t{1} << 62, nullptr},
      {"-1", -1, nullptr},
      {"1.5e3", std::nullopt, nullptr},
      {"\"12 MB\"", std::nullopt, nullptr},
      {"4611686018427387905", std::nullopt, "4611686018427387905"},
      {"9223372036854775807", std::nullopt, "9223372036854775807"},
      {"18446744073709551615", std::nullopt, "18446744073709551615"},
      {"\"9223372036854775807\"", std::nullopt, "9223372036854775807"},
      {"\"+99999999999999999999\"", std::nullopt, "+99999999999999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Both members follow the same limit, so each case runs once for either key.
    for (const char* key : {"size", "raw_size"}) {
      const Json entry = Json::parse(std::string(R"({"files":[{"path":"a","sha256":"1",")") + key +
                                     "\":" + c.size + "}]}");
      auto files = dist_files(entry);
      if (c.refused) {
        ASSERT_FALSE(files.has_value());
        EXPECT_EQ(files.error().full(), std::string("文件大小超出范围：") + c.refused);
        EXPECT_EQ(entry_total_size(entry), 0u);
        continue;
      }
      ASSERT_TRUE(files.has_value()) << files.error().full();
      EXPECT_EQ(std::string(key) == "size" ? (*files)[0].size : (*files)[0].raw_size, c.read);
    }
  }
  // A value held as a signed number (as a program builds it, not as the parser reads it).
  Json signed_max = {{"files", {{{"path", "a"}, {"sha256", "1"}, {"size", INT64_MAX}}}}};
  // INT64_MAX fits its signed type but lies above 2^62, so the limit has to hold for signed values
  // too.
  ASSERT_FALSE(dist_files(signed_max).has_value());
  EXPECT_EQ(dist_files(signed_max).error().full(), "文件大小超出范围：9223372036854775807");

  Json five = Json::parse(R"({"files":[]})");
  // Each size sits exactly on the limit and is accepted; only the sum overflows. Five times 2^62
  // is 2^64 + 2^62, and the total has to stop at UINT64_MAX.
  for (int i = 0; i < 5; ++i)
    five["files"].push_back(
        {{"path", "f" + std::to_string(i)}, {"sha256", "1"}, {"size", kMaxDeclaredSize}});
  EXPECT_EQ(entry_total_size(five), UINT64_MAX);  // five times 2^62 wrapped to 2^62
}

TEST(Mirrors, ParseAndMerge) {
  Json v = Json::parse(R"([{"url":" http://a/ ","kbps":100},{"base":"http://b","kbps":0},
    {"url":"http://c","kbps":-5},{"url":"http://d","kbps":5.0},{"url":"http://e","kbps":"9"},
    "http://f", 7, {"url":3}, {"url":"http://a/","enabled":false}])");
  auto m = parse_mirrors(&v);
  // Nine elements give six mirrors: 7 and the one whose url is 3 are skipped, and the last one has
  // the same address as the first once that is trimmed.
  ASSERT_EQ(m.size(), 6u);
  // The later element takes over the whole record, not just its flag: it has no kbps, so the
  // earlier 100 gives way to the default 2048.
  EXPECT_EQ(m[0], (Mirror{"http://a/", false, 2048}));  // replaced in place by the later one
  // Zero, negative, 5.0, the text "9" and a missing kbps all fall back to 2048; only a positive
  // integer is taken, as the 4 at the end shows.
  for (std::size_t i = 1; i < m.size(); ++i) EXPECT_EQ(m[i].kbps, 2048u) << m[i].url;
  EXPECT_EQ(m[5].url, "http://f");
  Json s = "http://x, http://y";
  EXPECT_EQ(parse_mirrors(&s).size(), 2u);
  EXPECT_TRUE(parse_mirrors(nullptr).empty());
  Json k = Json::parse(R"([{"url":"http://k","kbps":4}])");
  EXPECT_EQ(parse_mirrors(&k)[0].kbps, 4u);
}

TEST(Mirrors, AddUrlsAndNoteHosts) {
  std::vector<DistFile> files(2);
  files[0].path = "a/x.bin";
  files[0].mirrors = {"http://m1.example:81/base/a/x.bin"};
  files[1].path = "y.bin";
  std::vector<Mirror> mirrors{{"http://m1.example:81/base//", true, 64},
                              {"http://off.example/", false, 1},
                              {"https://m2.example", true, 2048}};
  // Besides extending each file's list, this call records the speed caps of the enabled mirrors by
  // host, which host_speed_caps reads back below.
  add_mirror_urls(files, mirrors);
  // The first mirror's address for a/x.bin is already listed and is not added twice, and the
  // disabled mirror adds none. y.bin starts empty and so gets two.
  EXPECT_EQ(files[0].mirrors, (std::vector<std::string>{"http://m1.example:81/base/a/x.bin",
                                                        "https://m2.example/a/x.bin"}));
  EXPECT_EQ(files[1].mirrors.size(), 2u);
  // The caps outlive the call that set them, so these checks look up single hosts and do not
  // compare the whole list.
  auto caps = host_speed_caps();
  auto has = [&](const std::string& h, std::uint64_t k) {
    for (auto& [hh, kk] : caps)
      if (hh == h) return kk == k;
    return false;
  };
  EXPECT_TRUE(has("m1.example:81", 64));
  EXPECT_TRUE(has("m2.example", 2048));
  for (auto& [h, k] : caps) EXPECT_NE(h, "off.example");

  // A later note for the same host and port replaces the cap, 64 becoming 10. The other two
  // addresses have no host to record and must do no harm.
  note_url_hosts(
      {{"http://m1.example:81/other", true, 10}, {"nohost", true, 1}, {"http:///x", true, 1}});
  caps = host_speed_caps();
  EXPECT_TRUE(has("m1.example:81", 10));

  // No usable mirror: nothing happens at all.
  std::vector<DistFile> none(1);
  add_mirror_urls(none, {{"http://z", false, 1}});
  EXPECT_TRUE(none[0].mirrors.empty());
}

TEST(EntryDigest, OwnPairsAndPayload) {
  EXPECT_EQ(entry_sha256(Json::parse(R"({"sha256":"ABC"})")), "ABC");
  // An empty own digest counts as missing, so the digest is derived from the files.
  Json obj = zyv::util::sorted_members(Json::parse(R"({"sha256":"","files":{"b":"2","a":"1"}})"));
  // The hashed text is one path:digest pair per file, joined by newlines with none at the end.
  EXPECT_EQ(entry_sha256(obj), zyv::util::sha256_hex("a:1\nb:2"));
  Json arr = Json::parse(
      R"({"files":[{"path":"b","sha256":"2"},{"path":"a"},{"path":"a","sha256":"1"}]})");
  // An array is hashed in its own order, b before a, so reordering the files changes the entry's
  // digest. The element without a digest is left out.
  EXPECT_EQ(entry_sha256(arr), zyv::util::sha256_hex("b:2\na:1"));
  EXPECT_EQ(entry_sha256(Json::parse("{}")), "");
  EXPECT_TRUE(entry_has_payload(Json::parse(R"({"url":"u"})")));
  EXPECT_FALSE(entry_has_payload(Json::parse(R"({"files":[{"path":"a"}]})")));
  EXPECT_TRUE(entry_has_payload(arr));
  // 5 plus the text "7" makes 12; the negative and the missing size add nothing.
  EXPECT_EQ(entry_total_size(Json::parse(R"({"files":[{"path":"a","sha256":"1","size":5},
      {"path":"b","sha256":"1","size":-3},{"path":"c","sha256":"1"},{"path":"d","sha256":"1","size":"7"}]})")),
            12u);
}

// The cached name comes from the first of these that is set: sha256, raw_sha256, then the hash of
// the url. zip and 7z add their extension, while tar adds none.
TEST(PackCache, KeyAndExtension) {
  DistFile f;
  f.sha256 = "ABC";
  f.pack = "zip";
  EXPECT_EQ(pack_cache_path("/d", f), fs::path("/d/.cache/pack/ABC.zip"));
  f.sha256.clear();
  f.raw_sha256 = "raw";
  f.pack = "7z";
  EXPECT_EQ(pack_cache_path("/d", f), fs::path("/d/.cache/pack/raw.7z"));
  f.raw_sha256.clear();
  f.url = "http://u";
  f.pack = "tar";
  EXPECT_EQ(pack_cache_path("/d", f),
            fs::path("/d/.cache/pack") / zyv::util::sha256_hex("http://u"));
}

TEST(LocalFiles, MatchVerifyCopyList) {
  TempDir d;
  write_text(d.path() / "src/a.txt", "hello");
  write_text(d.path() / "src/sub/b.txt", "");
  fs::create_directories(d.path() / "src/empty");
  const std::string h = zyv::util::sha256_hex("hello");
  std::string upper = h;
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The digest is compared without regard to case; the flag says whether the size counts.
  EXPECT_TRUE(local_file_matches(d.path() / "src/a.txt", true, 5, upper));
  EXPECT_FALSE(local_file_matches(d.path() / "src/a.txt", true, 6, h));
  EXPECT_FALSE(local_file_matches(d.path() / "src/a.txt", false, 0, h.substr(1)));
  // With no size and no digest to check, any regular file matches, but a folder or a missing path
  // still does not.
  EXPECT_TRUE(local_file_matches(d.path() / "src/a.txt", false, 0, ""));
  EXPECT_FALSE(local_file_matches(d.path() / "src", false, 0, ""));
  EXPECT_FALSE(local_file_matches(d.path() / "none", false, 0, ""));

  EXPECT_TRUE(verify_entry_files(d.path() / "src", {{"a.txt", upper}}).has_value());
  // The first file passes, so the error names the second, the one that failed.
  auto miss = verify_entry_files(d.path() / "src", {{"a.txt", h}, {"sub/none", h}});
  EXPECT_EQ(miss.error().message, "缺少文件 sub/none");
  auto wrong = verify_entry_files(d.path() / "src", {{"sub/b.txt", h}});
  EXPECT_EQ(wrong.error().message, "hash 不匹配 sub/b.txt");
  // Paths that climb out or are absolute never reach a file outside the folder.
  write_text(d.path() / "outside.txt", "hello");
  // The digest is the right one for outside.txt, so only the path rule can refuse it; the message
  // is the same as for a missing file.
  for (const char* bad : {"../outside.txt", "sub/../../outside.txt", "/etc/hostname"}) {
    auto r = verify_entry_files(d.path() / "src", {{bad, h}});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, std::string("缺少文件 ") + bad);
  }

  // The target already holds an a.txt, so the copy has to overwrite it and merge into an existing
  // folder.
  write_text(d.path() / "dst/a.txt", "old");
  ASSERT_TRUE(copy_tree(d.path() / "src", d.path() / "dst").has_value());
  EXPECT_TRUE(local_file_matches(d.path() / "dst/a.txt", true, 5, h));
  EXPECT_TRUE(fs::is_directory(d.path() / "dst/empty"));
  EXPECT_TRUE(fs::is_regular_file(d.path() / "dst/sub/b.txt"));

  // Links inside the tree are neither listed nor copied (one could point anywhere).
  fs::create_symlink(d.path() / "outside.txt", d.path() / "src/link.txt");
  fs::create_directory_symlink(d.path() / "dst", d.path() / "src/linkdir");
  ASSERT_TRUE(copy_tree(d.path() / "src", d.path() / "dst2").has_value());
  // symlink_status looks at the link itself, so a copied link would be noticed whatever it points
  // to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.path() / "dst2/link.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.path() / "dst2/linkdir")));

  // Only a.txt and sub/b.txt count; folders and the two links do not.
  auto listed = list_files(d.path() / "src");
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_TRUE(list_files(d.path() / "missing").empty());
}

TEST(StrList, SplitRules) {
  // Runs of separators and the trailing comma produce no empty items.
  Json s = "a,b c\td\ne\rf;g  ,";
  EXPECT_EQ(parse_str_list(&s), (std::vector<std::string>{"a", "b", "c", "d", "e", "f;g"}));
  Json a = Json::parse(R"([" x ", "", 3, "y"])");
  EXPECT_EQ(parse_str_list(&a), (std::vector<std::string>{"x", "y"}));
  Json n = 5;
  EXPECT_TRUE(parse_str_list(&n).empty());
}
