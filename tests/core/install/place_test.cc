/*
 * Exercises, on real temporary folders, how staged package files are placed under a data root and
 * how installed files are then checked against the disk. A typical test builds a store, writes a
 * staging tree, calls place_model_files and reads the tree back. An empty result means success and
 * a filled one carries the exact message, so the expected strings fix the wording too. Success
 * consumes the staging folder while a refusal leaves it in place, so loops over several cases must
 * refill or clear it between rounds. The verification tests skip placement and write the installed
 * files themselves.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "install/place.h"
#include "log/line_crypto.h"
#include "test_util.h"
#include "util/json_io.h"
#include "zyv/platform/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using namespace zyv::install;
using namespace zyv::test;
using namespace zyv::testing;
using ::testing::HasSubstr;
using zyv::Json;

// The group root and the data root are the same folder here, so application folders lie directly
// beside "deps" and "models". A test that needs them apart changes group_root afterwards.
zyv::store::Store store_at(const fs::path& root) {
  zyv::store::Store s;
  s.root = root;
  s.group_root = root;
  s.downloads_dir = root / "downloads";
  s.state_dir = root / "state";
  return s;
}

// An extract rule travels inside the entry, under "extract". An empty object as the entry means
// placement without a rule.
InstallUnit dep(const std::string& name, Json entry) {
  InstallUnit u;
  u.kind = "dep";
  u.id = name;
  u.entry = std::move(entry);
  return u;
}

TEST(PlaceModelFiles, ExtractRuleMovesTheFolderAndDropsSubPaths) {
  TempDir t;
  auto store = store_at(t.path() / "root");
  const fs::path staging = t.path() / "stage";
  write_text(staging / "pkg" / "bin" / "ffmpeg", "exe");
  write_text(staging / "pkg" / "doc" / "readme", "doc");
  write_text(staging / "pkg" / "src" / "x.c", "src");
  write_text(staging / "other.txt", "not moved");
  write_text(store.root / "deps" / "ffmpeg" / "old.txt", "stale");  // replaced as a whole
  // The destination is written with a backslash and still lands in deps/ffmpeg, and "drop" is one
  // string naming two folders separated by a space. Of the three folders under pkg, bin alone
  // survives; other.txt lies outside "from" and disappears with the staging folder.
  auto u =
      dep("ffmpeg", {{"extract", {{"from", "pkg"}, {"to", "deps\\ffmpeg"}, {"drop", "doc src"}}}});
  auto err = place_model_files(store, u, staging);
  // The streamed message is evaluated just when the assertion fails, so *err is not read while err
  // is empty.
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(tree(store.root / "deps" / "ffmpeg"), (std::set<std::string>{"bin/", "bin/ffmpeg"}));
  EXPECT_FALSE(fs::exists(staging));
  // Placement and verification must agree on the destination: the same entry that drove the move
  // now leads the check to deps/ffmpeg.
  EXPECT_FALSE(verify_installed_files(store.root, u.entry, "ffmpeg", "dep"));
}

TEST(PlaceModelFiles, ExtractRuleFailures) {
  TempDir t;
  auto store = store_at(t.path() / "root");
  const fs::path staging = t.path() / "stage";
  write_text(staging / "pkg" / "f", "x");
  // The rule goes in as the entry's "extract" value, and error is the complete message expected
  // for it. The message quotes the path after normalizing: "deps/" is reported as "deps", and "."
  // counts as an empty path.
  struct Case {
    Json rule;
    const char* error;
  } cases[] = {
      {{{"from", "../pkg"}, {"to", "deps/x"}}, "extract.from 不合法: 分发文件路径不能越界: ../pkg"},
      {{{"to", "deps/x"}}, "extract.from 不合法: 空文件路径"},
      {{{"from", "pkg"}, {"to", "/etc"}}, "extract.to 不合法: 分发文件路径必须是相对路径: /etc"},
      {{{"from", "pkg"}, {"to", "a/../../b"}},
       "extract.to 不合法: 分发文件路径不能越界: a/../../b"},
      {{{"from", "pkg"}, {"to", "."}}, "extract.to 不合法: 空文件路径"},
      {{{"from", "nothere"}, {"to", "deps/x"}}, "官方包里没有 nothere/ 目录"},
      // The store's own folders are never a destination.
      {{{"from", "pkg"}, {"to", "state"}}, "extract.to 不合法: state"},
      {{{"from", "pkg"}, {"to", "Logs/sub"}}, "extract.to 不合法: Logs/sub"},
      {{{"from", "pkg"}, {"to", ".zyvtmp"}}, "extract.to 不合法: .zyvtmp"},
      {{{"from", "pkg"}, {"to", "config"}}, "extract.to 不合法: config"},
      {{{"from", "pkg"}, {"to", "downloads"}}, "extract.to 不合法: downloads"},
      // Nor is any other folder of the layout, what lies in one, or "deps" as a whole.
      {{{"from", "pkg"}, {"to", "models"}}, "extract.to 不合法: models"},
      {{{"from", "pkg"}, {"to", "Models/demo-voice"}}, "extract.to 不合法: Models/demo-voice"},
      {{{"from", "pkg"}, {"to", "tools"}}, "extract.to 不合法: tools"},
      {{{"from", "pkg"}, {"to", ".share"}}, "extract.to 不合法: .share"},
      {{{"from", "pkg"}, {"to", "updates"}}, "extract.to 不合法: updates"},
      {{{"from", "pkg"}, {"to", "deps"}}, "extract.to 不合法: deps"},
      {{{"from", "pkg"}, {"to", "deps/"}}, "extract.to 不合法: deps"},
      // An application's versioned folder in the group root, here the data root itself.
      {{{"from", "pkg"}, {"to", "demo-notes@1.0.0"}}, "extract.to 不合法: demo-notes@1.0.0"},
      {{{"from", "pkg"}, {"to", "DEMO-NOTES@1.0.0/bin"}},
       "extract.to 不合法: DEMO-NOTES@1.0.0/bin"},
  };
  // These two files lie in folders that some of the rules name as destination. Since an accepted
  // rule replaces its destination as a whole, they would be lost if a refusal came after the old
  // folder was cleared.
  write_text(store.root / "demo-notes@1.0.0" / "demo-notes.exe", "the app");
  write_text(store.root / "models" / "demo-voice" / "voice.txt", "the voice");
  for (const auto& c : cases) {
    auto err = place_model_files(store, dep("d", {{"extract", c.rule}}), staging);
    // This must be an ASSERT: the next line dereferences err, which would be undefined on an empty
    // result.
    ASSERT_TRUE(err) << c.rule.dump();
    EXPECT_EQ(*err, c.error);
    EXPECT_TRUE(fs::exists(staging / "pkg" / "f"));  // staging stays on failure
  }
  // Checked once after all the cases, so one wrongly accepted destination among them is enough to
  // fail here.
  EXPECT_EQ(read_text(store.root / "demo-notes@1.0.0" / "demo-notes.exe"), "the app");
  EXPECT_EQ(read_text(store.root / "models" / "demo-voice" / "voice.txt"), "the voice");
}

// The group root elsewhere in the data root: a destination that holds it, or lies in one of
// its application folders, is refused; beside them, and in "deps/<name>", it is fine.
TEST(PlaceModelFiles, DestinationsAroundTheGroupRoot) {
  TempDir t;
  auto store = store_at(t.path() / "root");
  store.group_root = store.root / "apps";
  write_text(store.group_root / "demo@1.0.0" / "demo.exe", "the app");
  write_text(store.group_root / ".zyvtmp" / ".old_demo" / "demo.exe", "aside");
  const fs::path staging = t.path() / "stage";
  struct Case {
    const char* to;
    bool refused;
  } cases[] = {
      {"apps", true},         {"apps/demo@1.0.0/x", true}, {"apps/.zyvtmp", true},
      {"apps/ffmpeg", false}, {"deps/ffmpeg", false},      {"deps/ffmpeg/bin", false},
      {"runtime/bin", false},
  };
  for (const auto& c : cases) {
    // Written again in each round because an accepted case has removed staging. After a refused
    // case the file is still there and is simply overwritten.
    write_text(staging / "pkg" / "f", "x");
    auto err =
        place_model_files(store, dep("d", {{"extract", {{"from", "pkg"}, {"to", c.to}}}}), staging);
    if (c.refused) {
      ASSERT_TRUE(err) << c.to;
      EXPECT_EQ(*err, std::string("extract.to 不合法: ") + c.to);
    } else {
      EXPECT_FALSE(err) << c.to << ": " << *err;
      // "deps/ffmpeg/bin" comes after "deps/ffmpeg", so it is placed inside a folder that an
      // earlier round created.
      EXPECT_EQ(read_text(store.root / c.to / "f"), "x") << c.to;
    }
  }
  EXPECT_EQ(read_text(store.group_root / "demo@1.0.0" / "demo.exe"), "the app");
  EXPECT_EQ(read_text(store.group_root / ".zyvtmp" / ".old_demo" / "demo.exe"), "aside");
}

TEST(PlaceModelFiles, CopiesOverTheTargetWithoutARule) {
  TempDir t;
  auto store = store_at(t.path() / "root");
  const fs::path staging = t.path() / "stage";
  write_text(staging / "runtime" / "lib.so", "lib");
  // Without a rule, paths below staging are kept relative to the data root: staging/runtime/lib.so
  // becomes root/runtime/lib.so.
  auto err = place_model_files(store, dep("runtime", Json::object()), staging);
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(read_text(store.root / "runtime" / "lib.so"), "lib");
  EXPECT_FALSE(fs::exists(staging));

  // A model goes under models/.
  write_text(staging / "m1" / "w.bin", "weights");
  // For a model, the staged top folder has to carry the unit's id, here "m1", and "models" is put
  // in front of it. No entry is needed.
  InstallUnit m;
  m.kind = "model";
  m.id = "m1";
  err = place_model_files(store, m, staging);
  ASSERT_FALSE(err);
  EXPECT_EQ(read_text(store.root / "models" / "m1" / "w.bin"), "weights");
  EXPECT_TRUE(model_files_ok(store.root, "m1"));

  // A package that would lay its own "state", "config" or "models" over the data root is
  // refused; one that adds to "deps" is not.
  for (const char* name : {"config", "models"}) {
    // A refusal leaves staging as it was, so the "config" tree would otherwise still be there when
    // "models" is tried.
    fs::remove_all(staging);
    write_text(staging / name / "m1" / "w.bin", "overwritten");
    // This folder would be acceptable by itself. That it is absent from the root afterwards shows
    // that the whole package is checked before the first file is copied.
    write_text(staging / "ok" / "f", "x");
    err = place_model_files(store, dep("bad", Json::object()), staging);
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(*err, std::string("extract.to 不合法: ") + name);
    EXPECT_FALSE(fs::exists(store.root / "config")) << name;
    EXPECT_FALSE(fs::exists(store.root / "ok")) << name;
    EXPECT_EQ(read_text(store.root / "models" / "m1" / "w.bin"), "weights") << name;
  }
  fs::remove_all(staging);
  write_text(staging / "deps" / "extra" / "lib.so", "lib");
  err = place_model_files(store, dep("extra", Json::object()), staging);
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(read_text(store.root / "deps" / "extra" / "lib.so"), "lib");

  // A model's staged content is its own folder and nothing else.
  for (const char* other : {"m2/w.bin", "loose.bin"}) {
    fs::remove_all(staging);
    // The m1 part is valid and differs from what is installed, so the old "weights" surviving
    // below proves that nothing was copied in part.
    write_text(staging / "m1" / "w.bin", "new weights");
    write_text(staging / other, "elsewhere");
    err = place_model_files(store, m, staging);
    ASSERT_TRUE(err) << other;
    // The message names the first component of the stray path: "m2" for "m2/w.bin", and the file
    // name itself for "loose.bin".
    EXPECT_EQ(*err, "分发文件路径不能越界: " + fs::path(other).begin()->string()) << other;
    EXPECT_EQ(read_text(store.root / "models" / "m1" / "w.bin"), "weights") << other;
  }
}

// A model counts as installed once its folder holds a file that is not empty, at whatever depth. A
// folder with just a zero-length file gives the same message as a missing one, and so does an id
// that climbs out with "..", even though the path it spells leads to the full model.
TEST(VerifyInstalledFiles, Models) {
  TempDir t;
  write_text(t.path() / "models" / "empty" / "zero.bin", "");
  write_text(t.path() / "models" / "full" / "sub" / "w.bin", "w");
  EXPECT_EQ(verify_installed_files(t.path(), {}, "empty", "model"), "模型目录里没有文件");
  EXPECT_EQ(verify_installed_files(t.path(), {}, "missing", "model"), "模型目录里没有文件");
  EXPECT_EQ(verify_installed_files(t.path(), {}, "../models/full", "model"), "模型目录里没有文件");
  EXPECT_FALSE(verify_installed_files(t.path(), {}, "full", "model"));
  EXPECT_FALSE(model_files_ok(t.path(), "empty"));
}

// Looked at once for many models, each answer is model_files_ok's at that moment; a model
// that was not looked at is looked at when asked, and what changes later is not seen.
TEST(VerifyInstalledFiles, ModelFilesAnswerAsEachFolderWas) {
  TempDir t;
  std::vector<std::string> ids;
  for (int i = 0; i < 600; ++i) {  // enough for the looks to share threads
    const std::string id = "m" + std::to_string(i);
    ids.push_back(id);
    // The remainder decides the state: 0 gives a file with content, 1 a zero-length file, 2 no
    // folder at all. That makes 200 ids of each kind, with m3 in the first group and m4 in the
    // second.
    if (i % 3 == 0) write_text(t.path() / "models" / id / "w.bin", "w");
    if (i % 3 == 1) write_text(t.path() / "models" / id / "zero.bin", "");
  }
  // This id spells a path to m0, which is installed, but must be answered like the single check
  // does, which refuses ids that leave "models".
  ids.push_back("../models/m0");
  ids.push_back("m0");  // twice
  const ModelFiles files(t.path(), ids);
  for (const auto& id : ids) EXPECT_EQ(files.ok(id), model_files_ok(t.path(), id)) << id;
  EXPECT_TRUE(files.ok("m3"));
  EXPECT_FALSE(files.ok("m4"));
  // "late" was not among the ids handed to the constructor, so its folder is looked at when ok is
  // called and the new file is found.
  write_text(t.path() / "models" / "late" / "w.bin", "w");
  EXPECT_TRUE(files.ok("late"));
  // m3 was looked at during construction, so its answer stays true although the folder is now
  // gone. Callers that need the present state have to build a new ModelFiles or use
  // model_files_ok.
  fs::remove_all(t.path() / "models" / "m3");
  EXPECT_TRUE(files.ok("m3"));
}

// Each model's folder is found as its path finds it: nested ids, links to reach the folder,
// links and deep files below it, and what is not there.
TEST(VerifyInstalledFiles, ModelFilesFindEachFolderAsItsPathDoes) {
  TempDir t;
  const fs::path models = t.path() / "models";
  TempDir elsewhere;
  write_text(elsewhere.path() / "full" / "w.bin", "w");
  write_text(elsewhere.path() / "empty" / "zero.bin", "");
  write_text(models / "org" / "voice" / "w.bin", "w");
  write_text(models / "deep" / "a" / "b" / "c" / "w.bin", "w");
  write_text(models / "zeros" / "a" / "zero.bin", "");
  fs::create_directories(models / "only-link");
  // Below a model's folder a link counts as content by itself: its target is an empty file, yet
  // "only-link" is expected to be installed. The same holds for the link to a folder in
  // "dir-link".
  fs::create_symlink(elsewhere.path() / "empty" / "zero.bin", models / "only-link" / "l");
  fs::create_directories(models / "dir-link");
  fs::create_directory_symlink(elsewhere.path() / "empty", models / "dir-link" / "d");
  fs::create_directory_symlink(elsewhere.path() / "full", models / "linked-full");
  // A link that is the model's folder is followed instead, and what lies behind it decides. The
  // target here holds just a zero-length file, so "linked-empty" is not installed while
  // "linked-full" is.
  fs::create_directory_symlink(elsewhere.path() / "empty", models / "linked-empty");
  write_text(models / "a-file", "not a folder");
  // Separators of both kinds, a leading "./", doubled slashes and a trailing slash all lead to the
  // same folder. "org" is true because the search goes down into org/voice. Absolute, climbing and
  // empty ids are false without regard to what exists.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"org/voice", true},
      {"org\\voice", true},
      {"./org//voice/", true},
      {"org", true},
      {"deep", true},
      {"zeros", false},
      {"only-link", true},
      {"dir-link", true},
      {"linked-full", true},
      {"linked-empty", false},
      {"a-file", false},
      {"missing", false},
      {"../models/deep", false},
      {"/abs", false},
      {"", false},
  };
  std::vector<std::string> ids;
  for (const auto& [id, ok] : cases) ids.push_back(id);
  const ModelFiles files(t.path(), ids);
  for (const auto& [id, ok] : cases) {
    // The answer collected in advance and the direct one are both compared with the table, so the
    // two cannot drift apart together unnoticed.
    EXPECT_EQ(files.ok(id), ok) << id;
    EXPECT_EQ(model_files_ok(t.path(), id), ok) << id;
  }
  // No "models" folder at all: nothing is installed.
  TempDir bare;
  EXPECT_FALSE(ModelFiles(bare.path(), ids).ok("deep"));
}

// With an extract rule the folder in "to" is what gets checked, not one named after the id:
// "ort_cuda" is looked for in deps/ort. One file in it is enough.
TEST(VerifyInstalledFiles, ExtractFolder) {
  TempDir t;
  Json e = {{"extract", {{"from", "p"}, {"to", "deps/ort"}}}};
  EXPECT_EQ(verify_installed_files(t.path(), e, "ort_cuda", "dep"),
            (t.path() / "deps" / "ort").string() + " 里没有文件");
  write_text(t.path() / "deps" / "ort" / "a.so", "so");
  EXPECT_FALSE(verify_installed_files(t.path(), e, "ort_cuda", "dep"));
  // The destination goes through the same path rules as in placement, so a bad one is reported
  // with the same text instead of being looked up outside the root.
  Json bad = {{"extract", {{"to", "../x"}}}};
  EXPECT_EQ(verify_installed_files(t.path(), bad, "x", "dep"),
            "extract.to 不合法: 分发文件路径不能越界: ../x");
}

TEST(VerifyInstalledFiles, FileListWithSizes) {
  TempDir t;
  // One made-up digest serves for all the files. The list still passes at the end, so this check
  // compares presence, file type and size, not content.
  const std::string h(64, 'a');
  Json e = {{"files", Json::array({
                          {{"path", "bin/a.dll"}, {"sha256", h}, {"raw_size", 3}},
                          {{"path", "bin/b.dll"}, {"sha256", h}, {"raw_size", 5}},
                          {{"path", "c.txt"}, {"sha256", h}},
                          {{"path", "../evil"}, {"sha256", h}},
                          {{"path", "d"}, {"sha256", h}, {"raw_size", 0}},
                          {{"path", "e"}, {"sha256", h}},
                          {{"path", "f"}, {"sha256", h}},
                      })}};
  write_text(t.path() / "bin" / "a.dll", "abc");
  write_text(t.path() / "bin" / "b.dll", "ab");
  write_text(t.path() / "d", "");
  // A folder and a link both occupy a listed path without being regular files, and each counts as
  // missing its file. The link is refused even though its target is a regular file.
  fs::create_directories(t.path() / "e");
  write_text(t.path() / "real-f", "f");
  fs::create_symlink(t.path() / "real-f", t.path() / "f");
  auto err = verify_installed_files(t.path(), e, "runtime", "dep");
  ASSERT_TRUE(err);
  // b.dll too short, c.txt absent, ../evil refused, e a folder, f a link: five, three shown.
  EXPECT_EQ(*err, "5 个文件不齐：bin/b.dll(应 5 实际 2)，c.txt(不在)，../evil(路径非法)");

  write_text(t.path() / "bin" / "b.dll", "abcde");
  write_text(t.path() / "c.txt", "c");
  // Index 3 is the fourth element, the path that climbs out. No file on disk could satisfy it, so
  // the list cannot pass until it is gone.
  e["files"].erase(3);  // drop ../evil
  fs::remove(t.path() / "e");
  write_text(t.path() / "e", "e");
  // Removes the link itself and leaves real-f alone. Without this, the write below would go
  // through the link and "f" would remain one.
  fs::remove(t.path() / "f");
  write_text(t.path() / "f", "f");
  EXPECT_FALSE(verify_installed_files(t.path(), e, "runtime", "dep"));

  // An entry with neither an extract rule nor a file list is an error, not a pass, since there is
  // nothing to compare the disk with.
  EXPECT_EQ(verify_installed_files(t.path(), Json::object(), "runtime", "dep"),
            "清单里没有 files 明细，无法核对");
}

TEST(VerifyInstalledFiles, FilesObjectGivesNoSizes) {
  TempDir t;
  // An entry as the sorted side reads it.
  Json e = zyv::util::sorted_members(
      {{"files", {{"b.txt", std::string(64, 'b')}, {"a.txt", std::string(64, 'a')}}}});
  auto err = verify_installed_files(t.path(), e, "x", "dep");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "2 个文件不齐：a.txt(不在)，b.txt(不在)");  // key order
  // An object maps each path to its digest and has no place for a size, so even an empty file is
  // accepted.
  write_text(t.path() / "a.txt", "");
  write_text(t.path() / "b.txt", "anything");
  EXPECT_FALSE(verify_installed_files(t.path(), e, "x", "dep"));
}

// The lines soft_fail wrote to its file in the temporary folder `tmp`, decrypted.
std::string soft_fail_lines(const fs::path& tmp) {
  const fs::path folder = tmp / "ZYV";
  // An absent log reads as an empty string, and the key is not asked for in that case.
  if (!fs::exists(folder / "soft_fail.log")) return {};
  return zyv::log::decrypt_log_lines(zyv::log::load_or_create_log_key(folder),
                                     read_text(folder / "soft_fail.log"));
}

// Marks `file` immutable (not even root may remove it); false where the file system or the
// process cannot.
bool set_immutable(const fs::path& file, bool on) {
  zyv::platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  int flags = 0;
  // The flags are read first because setting them replaces the whole set; the one bit is changed
  // and the others are written back as they were.
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// The steps of an extract placement that may fail without ending the install leave a record.
TEST(PlaceModelFiles, ExtractStepsThatMayFailAreRecorded) {
  TempDir t;
  ScopedEnv env;
  // Must be set before the first placement, so that the log lands in a folder belonging to this
  // test and soft_fail_lines finds it there.
  env.set("TMPDIR", (t.path() / "tmp").string());
  fs::create_directories(t.path() / "tmp");
  auto store = store_at(t.path() / "root");
  const fs::path staging = t.path() / "stage";

  // A file where the destination's parent must go: no parent, no rename, no copy.
  write_text(staging / "pkg" / "f", "x");
  write_text(store.root / "deps", "a file, not a folder");
  auto err = place_model_files(store, dep("d", {{"extract", {{"from", "pkg"}, {"to", "deps/x"}}}}),
                               staging);
  ASSERT_TRUE(err);
  // Just the beginning is compared, as the text after it is not fixed here.
  EXPECT_THAT(*err, ::testing::StartsWith("整包落位失败: "));
  std::string lines = soft_fail_lines(t.path() / "tmp");
  EXPECT_THAT(lines, HasSubstr(" [install] 建落位父目录: " + store.root.string()));
  EXPECT_THAT(lines, HasSubstr(" [install] 整包 rename 落位（失败转拷贝）: "));
  // There was no old folder at deps/x, so the clearing step had nothing to fail on and must not
  // leave a record.
  EXPECT_THAT(lines, ::testing::Not(HasSubstr("清掉旧目录再落新包")));
  // Staging has survived the failure, and the second placement below uses the same file again.
  EXPECT_TRUE(fs::exists(staging / "pkg" / "f"));

  // An old folder that cannot be removed whole: recorded, and the copy still places the
  // package.
  fs::remove(store.root / "deps");
  // One file will resist removal and the other will not, so the old folder can be emptied just in
  // part. A rename cannot replace a folder that still has content, which leaves copying as the way
  // in.
  write_text(store.root / "deps" / "y" / "stuck.bin", "old");
  write_text(store.root / "deps" / "y" / "gone.bin", "old");
  if (!set_immutable(store.root / "deps" / "y" / "stuck.bin", true))
    GTEST_SKIP() << "the file system or the process cannot make a file immutable";
  err = place_model_files(store, dep("d", {{"extract", {{"from", "pkg"}, {"to", "deps/y"}}}}),
                          staging);
  // Undone before the assertions, since a failing ASSERT returns at once and the temporary folder
  // could then not be deleted.
  set_immutable(store.root / "deps" / "y" / "stuck.bin", false);
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(read_text(store.root / "deps" / "y" / "f"), "x");
  lines = soft_fail_lines(t.path() / "tmp");
  EXPECT_THAT(lines,
              HasSubstr(" [install] 清掉旧目录再落新包: " + (store.root / "deps" / "y").string()));
  EXPECT_FALSE(fs::exists(staging));
}

}  // namespace
