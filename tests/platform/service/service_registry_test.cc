// The service registry in-process: records, names, texts, the running test, the account a
// service is installed for, and the switch to that account.
#include "zyv/platform/service_registry.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp.h"
#include "zyv/platform/env.h"
#include "zyv/platform/process.h"
#include "zyv/platform/system.h"

namespace zyv::platform::scm {
namespace {

using zyv::testing::read_text;
using zyv::testing::ScopedEnv;
using zyv::testing::TempDir;
using zyv::testing::write_text;
namespace fs = std::filesystem;

// Gives each test an empty registry in its own temporary folder. The two elevation variables are
// cleared so that a test run under sudo or pkexec does not pick up the caller's account.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("ZYV_MACHINE_DIR", (tmp_ / "m").string());
    env_.unset("SUDO_USER");
    env_.unset("PKEXEC_UID");
  }
  // The user expected for a record created without one. Asking the same function keeps the
  // expectation right under whatever account runs the tests.
  std::string self_user() { return invoking_user(); }
  TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(RegistryTest, RecordsKeepTheirFormatAndNamesIgnoreCase) {
  // The empty user is filled in on creation, as the comparison of the stored JSON below shows.
  ServiceRecord r{"ZyvNet", "/opt/zyv/zyvnet", {"service"}, "", "no"};
  ASSERT_TRUE(create_service(r));
  const fs::path file = registry_dir() / "ZyvNet.json";
  auto j = nlohmann::json::parse(read_text(file));
  // Compares the whole object, so an added, renamed or missing key fails as well as a wrong value.
  EXPECT_EQ(j, nlohmann::json({{"name", "ZyvNet"},
                               {"exe", "/opt/zyv/zyvnet"},
                               {"args", {"service"}},
                               {"user", self_user()},
                               {"restart", "no"}}));
  // However the name is spelled, the lookup leads to the one stored file and gives back the
  // spelling used at creation.
  for (const char* n : {"ZyvNet", "zyvnet", "ZYVNET"}) {
    ASSERT_TRUE(read_service(n)) << n;
    EXPECT_EQ(read_service(n)->name, "ZyvNet");
    EXPECT_EQ(record_path(n), file);
  }
  // Would get a file name of its own on a case-sensitive file system, yet it counts as a
  // duplicate.
  EXPECT_FALSE(create_service({"zyvNET", "/bin/true", {}, "", "no"}));
  ASSERT_TRUE(set_restart_policy("zyvnet", kRestartOnFailure));
  EXPECT_EQ(nlohmann::json::parse(read_text(file))["restart"], "on-failure");
  EXPECT_FALSE(set_restart_policy("zyvnet", "always"));
  EXPECT_FALSE(set_restart_policy("absent", kRestartNo));
  // The refused duplicate and the policy changes left exactly one record.
  EXPECT_EQ(list_services().size(), 1u);
  ASSERT_TRUE(delete_service("ZYVNET"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(delete_service("ZyvNet"));
}

TEST_F(RegistryTest, InvalidRecordsAreRefused) {
  struct Case {
    ServiceRecord record;
    const char* why;
  };
  // Each row breaks one rule and is otherwise valid, so a refusal can only come from the rule
  // named in why. Record files are named after the service, so a slash in the name would lead out
  // of the registry folder.
  const std::vector<Case> cases = {
      {{"", "/bin/true", {}, "", "no"}, "empty name"},
      {{"../evil", "/bin/true", {}, "", "no"}, "path in the name"},
      {{"a/b", "/bin/true", {}, "", "no"}, "slash"},
      {{".hidden", "/bin/true", {}, "", "no"}, "dot first"},
      {{"Ok", "bin/true", {}, "", "no"}, "relative program"},
      {{"Ok", "", {}, "", "no"}, "no program"},
      {{"Ok", "/bin/true", {}, "", "always"}, "policy"},
      {{"Ok", "/bin/true", {}, "no-such-user-zyv", "no"}, "user"},
  };
  for (const auto& c : cases) EXPECT_FALSE(create_service(c.record)) << c.why;
  // A refusal must leave nothing half written in the registry.
  EXPECT_TRUE(list_services().empty());
}

TEST_F(RegistryTest, QueryAndConfigTexts) {
  // The record is only formatted, never installed, so alice need not exist on the machine.
  ServiceRecord r{"ZyvNet", "/opt/zyv/zyvnet", {"service"}, "alice", "no"};
  EXPECT_EQ(query_text(r, {ServiceState::running, 42}),
            "SERVICE_NAME : ZyvNet\nTYPE : 10 WIN32_OWN_PROCESS\nSTATE : 4 RUNNING\nPID : 42\n");
  // A default status reads as stopped with pid 0.
  EXPECT_EQ(query_text(r, {}),
            "SERVICE_NAME : ZyvNet\nTYPE : 10 WIN32_OWN_PROCESS\nSTATE : 1 STOPPED\nPID : 0\n");
  const std::string base =
      "SERVICE_NAME : ZyvNet\nTYPE : 10 WIN32_OWN_PROCESS\nSTART_TYPE : 2 AUTO_START\n"
      "BINARY_PATH_NAME : /opt/zyv/zyvnet service\nSERVICE_START_NAME : alice\n";
  EXPECT_EQ(config_text(r), base);
  // The failure line is added only for a restarting policy; with "no" the text ends after the
  // account.
  r.restart = "on-failure";
  EXPECT_EQ(config_text(r), base + "FAILURE_ACTIONS : restart\n");
}

TEST_F(RegistryTest, RunningMeansTheRecordedProcessIsAliveAndStillTheProgram) {
  const std::string self = current_exe_path().value();
  // Self names this test binary and Other a different program, so the pid of this process can
  // count as running for Self only.
  ASSERT_TRUE(create_service({"Self", self, {}, "", "no"}));
  ASSERT_TRUE(create_service({"Other", "/bin/true", {}, "", "no"}));
  std::string stat = read_text("/proc/self/stat");
  // The program name in field 2 stands in parentheses and may itself hold spaces or parentheses.
  // Cutting after the last one and skipping the space puts the stream at field 3.
  auto rest = stat.substr(stat.rfind(')') + 2);
  std::istringstream in(rest);
  std::string field;
  // Twenty reads, from field 3 to field 22, each overwriting the one before, so the start time is
  // what remains.
  for (int i = 3; i <= 22; ++i) in >> field;  // field 22: start time
  const std::string me = std::to_string(::getpid());
  struct Case {
    const char* service;
    std::string pid_file;
    ServiceState want;
  };
  // A pid file holds the pid and, optionally, the start time. Only a live pid whose program
  // matches the record, and whose start time matches if given, counts as running.
  const std::vector<Case> cases = {
      {"Self", me + " " + field + "\n", ServiceState::running},
      {"Self", me + "\n", ServiceState::running},                 // no start time recorded
      {"Self", me + " 1\n", ServiceState::stopped},               // the pid was reused
      {"Other", me + " " + field + "\n", ServiceState::stopped},  // another program
      {"Self", "999999999 1\n", ServiceState::stopped},           // gone
      {"Self", "garbage", ServiceState::stopped},
      {"Self", "", ServiceState::stopped},
  };
  for (const auto& c : cases) {
    write_text(registry_dir() / (std::string(c.service) + ".pid"), c.pid_file);
    auto st = query_service(c.service);
    EXPECT_EQ(st.state, c.want) << c.service << " " << c.pid_file;
    // A stopped service reports pid 0 even when its file names a live process.
    EXPECT_EQ(st.pid, c.want == ServiceState::running ? ::getpid() : 0);
    fs::remove(registry_dir() / (std::string(c.service) + ".pid"));
  }
  // With the pid file gone the service is stopped, so there is nothing for stop_service to end.
  EXPECT_EQ(query_service("Self").state, ServiceState::stopped);
  EXPECT_FALSE(stop_service("Self"));
  EXPECT_FALSE(start_service("NotThere"));
}

// The install names the user who asked for it; an elevation alone does not make a root service.
TEST_F(RegistryTest, TheServiceUserIsTheOneWhoAskedForTheInstall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand for an elevated install";
  struct Case {
    std::optional<std::string> sudo_user;
    std::optional<std::string> pkexec_uid;
    std::string want;
  };
  // SUDO_USER carries a name and PKEXEC_UID a number, here 65534 for nobody. A value that matches
  // no account is passed over, which leaves root, the account running the test.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "root"},
      {"nobody", std::nullopt, "nobody"},
      {std::nullopt, "65534", "nobody"},
      {"root", "65534", "nobody"},  // pkexec names the caller first
      {"no-such-user-zyv", std::nullopt, "root"},
      {std::nullopt, "not-a-number", "root"},
  };
  for (const auto& c : cases) {
    if (c.sudo_user)
      env_.set("SUDO_USER", *c.sudo_user);
    else
      env_.unset("SUDO_USER");
    if (c.pkexec_uid)
      env_.set("PKEXEC_UID", *c.pkexec_uid);
    else
      env_.unset("PKEXEC_UID");
    EXPECT_EQ(invoking_user(), c.want)
        << c.sudo_user.value_or("-") << " " << c.pkexec_uid.value_or("-");
  }
  env_.set("SUDO_USER", "nobody");
  env_.unset("PKEXEC_UID");
  // No user is given, so the record takes nobody from SUDO_USER.
  ASSERT_TRUE(create_service({"Mine", "/bin/true", {}, "", "no"}));
  EXPECT_EQ(read_service("Mine")->user, "nobody");
  struct stat st {};
  ASSERT_EQ(::stat((registry_dir() / "Mine.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);  // the record belongs to the service's user
  // Installing for root is still possible when the install names root.
  ASSERT_TRUE(create_service({"RootOne", "/bin/true", {}, "root", "no"}));
  // A user named in the record wins over SUDO_USER, which still says nobody.
  EXPECT_EQ(read_service("RootOne")->user, "root");
}

// A record its service's user may edit must not name another account.
TEST_F(RegistryTest, ARecordOwnedBySomeoneElseThanItsUserIsNotStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own records for others";
  // A real program with valid arguments, so the refusals below come from the file's owner and
  // mode.
  ASSERT_TRUE(create_service({"Esc", "/bin/sleep", {"30"}, "root", "no"}));
  const fs::path file = registry_dir() / "Esc.json";
  // From here on nobody could rewrite a record that starts a program as root.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  auto r = start_service("Esc");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find("所有者不是服务用户"), std::string::npos) << r.error().full();
  // Puts the owner right again, so that the next refusal can only be about the mode.
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  ::chmod(file.c_str(), 0666);
  r = start_service("Esc");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find("可被其他用户修改"), std::string::npos) << r.error().full();
}

TEST_F(RegistryTest, RunAsTakesOnTheUsersIdsBeforeTheProgramRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  auto dir = env_var("ZYV_TEST_BIN_DIR");
  ASSERT_TRUE(dir);
  SpawnOptions o;
  o.program = (fs::path(*dir) / "manager" / "service" / "zyvsc").string();
  o.args = {"run-as", "nobody", "/usr/bin/id", "-u", "-g", "-r"};
  o.stdout_spec = OutputSpec::capture();
  o.stderr_spec = OutputSpec::capture();
  // The shell prints the effective user, the effective group, the real user and then every group.
  o.args = {"run-as", "nobody", "/bin/sh", "-c", "id -u; id -g; id -ru; id -G"};
  auto r = run(o, std::chrono::seconds(20));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.exit_code, 0) << r->err;
  // The last line would list more than 65534 if root's supplementary groups had been kept across
  // the switch.
  EXPECT_EQ(r->out, "65534\n65534\n65534\n65534\n");
  // /bin/true would exit with 0, so exit code 1 shows that the program was not run.
  o.args = {"run-as", "no-such-user-zyv", "/bin/true"};
  r = run(o, std::chrono::seconds(20));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.exit_code, 1);
  EXPECT_NE(r->err.find("用户不存在"), std::string::npos);
}

}  // namespace
}  // namespace zyv::platform::scm
