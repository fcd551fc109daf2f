// What the varo tests share: an isolated data root, stand-in programs written as scripts, and
// the firewall tool stand-ins (nft, iptables, sudo) that record their calls.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/store.h"
#include "support/temp.h"
#include "util/json.h"
#include "zyv/platform/process.h"

namespace zyv::varo::testing {

namespace fs = std::filesystem;
using zyv::testing::read_text;
using zyv::testing::write_text;

// Writes an executable script.
inline void write_script(const fs::path& file, const std::string& text) {
  write_text(file, text);
  ::chmod(file.c_str(), 0755);
}

inline std::string python3() {
  auto py = platform::find_program("python3");
  return py ? py->string() : "/usr/bin/python3";
}

// A folder of firewall tool stand-ins. Each tool appends its arguments as one JSON array per
// line to <tool>.calls beside itself.
//   nft       "-j list ruleset" prints the file ruleset.json; exit code from list_code.
//             Anything else exits with the code in insert_code (0 when missing).
//   iptables  "-S INPUT" prints the file input_rules; exit code from list_code.
//             Anything else exits with the code in insert_code.
//   sudo      refuses (exit 1) unless the first argument is "-n"; runs the rest.
class FirewallTools {
 public:
  explicit FirewallTools(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }

  const fs::path& dir() const { return dir_; }

  void add_nft(const std::string& ruleset_json) const {
    write_text(dir_ / "ruleset.json", ruleset_json);
    write_script(dir_ / "nft", "#!" + python3() + "\n" + kTool);
  }
  void add_iptables(const std::string& input_rules) const {
    write_text(dir_ / "input_rules", input_rules);
    write_script(dir_ / "iptables", "#!" + python3() + "\n" + kTool);
  }
  void add_sudo() const {
    write_script(dir_ / "sudo",
                 "#!" + python3() +
                     "\nimport json, os, sys\n"
                     "here = os.path.dirname(os.path.abspath(__file__))\n"
                     "open(os.path.join(here, 'sudo.calls'), 'a').write(json.dumps(sys.argv[1:]) "
                     "+ '\\n')\n"
                     "if len(sys.argv) < 3 or sys.argv[1] != '-n':\n    sys.exit(1)\n"
                     "os.execv(sys.argv[2], sys.argv[2:])\n");
  }
  void set_list_code(int code) const { write_text(dir_ / "list_code", std::to_string(code)); }
  void set_insert_code(int code) const { write_text(dir_ / "insert_code", std::to_string(code)); }

  std::vector<std::vector<std::string>> calls(const std::string& tool) const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(read_text(dir_ / (tool + ".calls")));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(Json::parse(line).get<std::vector<std::string>>());
    }
    return out;
  }

 private:
  static constexpr const char* kTool = R"PY(
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
tool = os.path.basename(__file__)
with open(os.path.join(here, tool + ".calls"), "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
def read(name, default=""):
    try:
        with open(os.path.join(here, name)) as f:
            return f.read()
    except OSError:
        return default
args = sys.argv[1:]
if args in (["-j", "list", "ruleset"], ["-S", "INPUT"]):
    sys.stdout.write(read("ruleset.json" if tool == "nft" else "input_rules"))
    sys.exit(int(read("list_code", "0") or "0"))
sys.exit(int(read("insert_code", "0") or "0"))
)PY";

  fs::path dir_;
};

// An isolated data root: machine, crash and home folders in the test's own folder.
class VaroTest : public ::testing::Test {
 protected:
  zyv::testing::TempDir dir;
  zyv::testing::ScopedEnv env;

  void SetUp() override {
    zyv::testing::isolate(env, dir.path());
    env.set("no_proxy", "127.0.0.1,127.0.0.2,127.0.0.3");
  }

  store::Store open_store() {
    // The module is the desktop program's: its store writes in document order.
    auto s = store::Store::open((dir.path() / "root").string(), JsonOrder::document);
    EXPECT_TRUE(s) << s.error().full();
    return s ? std::move(*s) : store::Store{};
  }
  fs::path root() const { return dir.path() / "root"; }

  // A stand-in zyv-varo in the data root's tools folder: a shell script with this body that
  // also writes its arguments, one per line, to tools/args.
  void fake_varo(const std::string& body) {
    write_script(root() / "tools" / "zyv-varo",
                 "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n" + body + "\n");
  }
  std::vector<std::string> fake_varo_args() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(root() / "tools" / "args"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

}  // namespace zyv::varo::testing
