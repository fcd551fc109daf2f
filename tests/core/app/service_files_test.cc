// The service files beside the program, and which programs under the versioned install
// folders are running (real processes: copies of /bin/sleep and "#!" scripts).
#include "app/service_files.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/app/fixture.h"
#include "util/program_dir.h"

namespace zyv::testing {
namespace {

using app::running_exes_in;
using Names = std::vector<std::string>;

// The "service" folder is chosen when it holds the service program or its install script. A
// version file alone is not enough, and then the program's own folder is the answer.
TEST(ServiceHome, ServiceFolderOrTheProgramFolder) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool in_service;
  } cases[] = {
      {"program", {"service/zyvnet"}, true},
      {"script_only", {"service/zyvnet_install.sh"}, true},
      {"none", {}, false},
      {"other_files", {"service/version.txt"}, false},
  };
  for (const auto& c : cases) {
    fs::path dir = tmp / c.name;
    fs::create_directories(dir);
    for (const auto& f : c.files) write_text(dir / f, "x");
    EXPECT_EQ(app::service_home_in(dir), c.in_service ? dir / "service" : dir) << c.name;
  }
  // An installed tree: the program in bin/, the service files in lib/zyv/ (bin/ holds links
  // to the service program and the registry's command line).
  struct Installed {
    // The question is asked from bin/ each time. lib/zyv is found beside it under the same rule as
    // above, but a "service" folder inside bin/ wins when both exist, and bin/ itself is the last
    // resort.
    const char* name;
    std::vector<std::string> files;
    const char* home;  // below the tree
  } installed[] = {
      {"installed",
       {"lib/zyv/zyvnet", "lib/zyv/zyvnet_install.sh", "lib/zyv/version.txt"},
       "lib/zyv"},
      {"installed_script_only", {"lib/zyv/zyvnet_install.sh"}, "lib/zyv"},
      {"service_folder_first", {"bin/service/zyvnet", "lib/zyv/zyvnet"}, "bin/service"},
      {"installed_version_only", {"lib/zyv/version.txt"}, "bin"},
  };
  for (const auto& c : installed) {
    fs::path tree = tmp / c.name;
    fs::create_directories(tree / "bin");
    for (const auto& f : c.files) write_text(tree / f, "x");
    EXPECT_EQ(app::service_home_in(tree / "bin"), tree / c.home) << c.name;
  }
  // A folder under the program's name is no program; a link to the program is.
  fs::create_directories(tmp / "dir_named/service/zyvnet");
  // The "service" folder exists here but holds no regular file of that name, so the answer stays
  // the outer folder.
  EXPECT_EQ(app::service_home_in(tmp / "dir_named"), tmp / "dir_named");
  write_text(tmp / "real_zyvnet", "x");
  fs::create_directories(tmp / "linked/service");
  fs::create_symlink(tmp / "real_zyvnet", tmp / "linked/service/zyvnet");
  EXPECT_EQ(app::service_home_in(tmp / "linked"), tmp / "linked/service");
}

TEST(ServiceHome, ShippedVersion) {
  TempDir tmp;
  // The program folder is shared by the whole process. It is set back at the end, or later tests
  // would look for service files in a deleted temporary folder.
  util::set_program_dir(tmp.path());
  // No service files yet: the version is empty rather than an error.
  EXPECT_EQ(app::read_shipped_service_version(), "");
  write_text(tmp / "service/zyvnet", "x");
  write_text(tmp / "service/version.txt", " 1.0.37\r\n");
  EXPECT_EQ(app::service_home(), tmp / "service");
  // The space before the version and the Windows line end after it are stripped.
  EXPECT_EQ(app::read_shipped_service_version(), "1.0.37");
  util::set_program_dir({});
}

TEST(ListFilesUnder, FilesOnlyLinksSkipped) {
  TempDir tmp;
  write_text(tmp / "r/a.txt", "a");
  write_text(tmp / "r/sub/b.txt", "b");
  write_text(tmp / "r/sub/deeper/c.txt", "c");
  write_text(tmp / "outside/secret.txt", "s");
  fs::create_symlink(tmp / "outside", tmp / "r/dirlink");
  fs::create_symlink(tmp / "outside/secret.txt", tmp / "r/filelink.txt");
  // The paths come back relative to the folder asked about. Neither link may appear, nor the file
  // that the folder link leads to.
  auto files = app::list_files_under(tmp / "r");
  std::vector<std::string> got;
  for (auto& f : files) got.push_back(f.string());
  // A directory walk has no fixed order, so the names are sorted before the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Names{"a.txt", "sub/b.txt", "sub/deeper/c.txt"}));
  EXPECT_TRUE(app::list_files_under(tmp / "missing").empty());
}

class RunningExes : public ::testing::Test {
 protected:
  // The folder whose "name@version" children are searched for running programs.
  fs::path root() const { return tmp_ / "group"; }
  TempDir tmp_;
};

TEST_F(RunningExes, NothingToLookFor) {
  fs::create_directories(root() / "plain/bin");
  copy_sleep(root() / "plain/bin/tool.exe");
  Running r(root() / "plain/bin/tool.exe");  // not under a versioned folder
  // The program runs and ends in ".exe", but "plain" has no version in its name, so the folder is
  // not searched.
  EXPECT_EQ(running_exes_in(root()), Names{});
  EXPECT_EQ(running_exes_in(tmp_ / "missing"), Names{});
}

TEST_F(RunningExes, FindsWhatRunsFromVersionedFolders) {
  copy_sleep(root() / "app@1.0/bin/Foo.EXE");
  copy_sleep(root() / "app@1.0/foo_app.exe");
  copy_sleep(root() / "app@2.0/foo_app.exe");
  copy_sleep(root() / "app@1.0/worker");
  copy_sleep(root() / "app@1.0/idle.exe");
  // A script runs with the shell as its image, so the file behind the process is not this one. It
  // can be found only by the process name, which Linux takes from the script.
  write_script(root() / "app@1.0/bar_app.exe", "sleep 60\n");
  copy_sleep(tmp_ / "elsewhere/linked.exe");
  fs::create_symlink(tmp_ / "elsewhere/linked.exe", root() / "app@1.0/linked.exe");
  // A versioned folder that is itself a link counts like a folder.
  copy_sleep(tmp_ / "real/tool_via_link.exe");
  fs::create_symlink(tmp_ / "real", root() / "linkapp@3.0");

  // Each program lives as long as its variable, as Running kills it on destruction. All of them
  // must still be in scope at the check.
  Running foo(root() / "app@1.0/bin/Foo.EXE");
  Running a1(root() / "app@1.0/foo_app.exe");
  Running a2(root() / "app@2.0/foo_app.exe");
  Running w(root() / "app@1.0/worker");
  Running bar(root() / "app@1.0/bar_app.exe");
  Running linked(tmp_ / "elsewhere/linked.exe");
  Running via(tmp_ / "real/tool_via_link.exe");
  // Names are in lower case, sorted and listed once: Foo.EXE becomes "foo.exe", and the two
  // versions of foo_app.exe give one entry. idle.exe was never started, and linked.exe lives
  // elsewhere.
  EXPECT_EQ(running_exes_in(root()),
            (Names{"bar_app.exe", "foo.exe", "foo_app.exe", "tool_via_link.exe", "worker"}));
}

TEST_F(RunningExes, ANameWithoutExeCountsOnlyForItsOwnFile) {
  // Two programs share the name "worker", so only the file behind the process can tell them apart.
  copy_sleep(root() / "app@1.0/worker");
  copy_sleep(tmp_ / "elsewhere/worker");
  write_text(root() / "app@1.0/readme", "not a program");  // no execute bit, no ".exe"
  {
    Running other(tmp_ / "elsewhere/worker");
    EXPECT_EQ(running_exes_in(root()), Names{});
  }
  Running mine(root() / "app@1.0/worker");
  EXPECT_EQ(running_exes_in(root()), Names{"worker"});
}

}  // namespace
}  // namespace zyv::testing
