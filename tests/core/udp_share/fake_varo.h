// A stand-in for the peer transfer program: a small python3 script named zyv-varo, written
// into a test folder. It appends its arguments (one JSON array per line) to calls.jsonl
// beside itself and acts by verb:
//   nat    prints nat_stdout, writes nat_stderr to standard error and exits with nat_code
//          (files beside the script; missing ones read as empty / 0);
//   fetch  writes every wanted file of the --manifest whose SHA-256 names a file in peer/
//          (beside the script) into the fetch folder under its relative path, then sleeps
//          for the seconds in fetch_sleep (when present);
//   seed   exits at once.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/json.h"
#include "zyv/platform/process.h"

namespace zyv::testing {

class FakeVaro {
 public:
  // Writes <dir>/zyv-varo (dir is created).
  explicit FakeVaro(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ / "peer");
    auto py = platform::find_program("python3");
    std::string interp = py ? py->string() : "/usr/bin/python3";
    std::ofstream(program()) << "#!" << interp << "\n" << kScript;
    ::chmod(program().c_str(), 0755);
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path program() const { return dir_ / "zyv-varo"; }

  void set_nat(const std::string& out, const std::string& err = "", int code = 0) const {
    std::ofstream(dir_ / "nat_stdout") << out;
    std::ofstream(dir_ / "nat_stderr") << err;
    std::ofstream(dir_ / "nat_code") << code;
  }
  // The peer "has" these bytes under this SHA-256 (the bytes need not match it).
  void add_peer_file(const std::string& sha256, const std::string& bytes) const {
    std::ofstream(dir_ / "peer" / sha256, std::ios::binary) << bytes;
  }
  void set_fetch_sleep(double seconds) const { std::ofstream(dir_ / "fetch_sleep") << seconds; }

  // Every recorded call, oldest first.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir_ / "calls.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      out.push_back(Json::parse(line).get<std::vector<std::string>>());
    }
    return out;
  }
  std::vector<std::vector<std::string>> calls_of(const std::string& verb) const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : calls()) {
      if (!c.empty() && c[0] == verb) out.push_back(c);
    }
    return out;
  }

 private:
  static constexpr const char* kScript = R"PY(
import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "calls.jsonl"), "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
def read(name, default=""):
    try:
        with open(os.path.join(here, name)) as f:
            return f.read()
    except OSError:
        return default
verb = sys.argv[1] if len(sys.argv) > 1 else ""
if verb == "nat":
    sys.stdout.write(read("nat_stdout"))
    sys.stderr.write(read("nat_stderr"))
    sys.exit(int(read("nat_code", "0") or "0"))
if verb == "fetch":
    folder = sys.argv[2]
    args = sys.argv[3:]
    manifest = args[args.index("--manifest") + 1]
    with open(manifest) as f:
        want = json.load(f)
    for e in want["files"]:
        src = os.path.join(here, "peer", e["sha256"])
        if not os.path.isfile(src):
            continue
        dst = os.path.join(folder, *e["path"].split("/"))
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        with open(src, "rb") as s, open(dst + ".zyvpart", "wb") as d:
            d.write(s.read())
        os.replace(dst + ".zyvpart", dst)
    print("fetch done")
    time.sleep(float(read("fetch_sleep", "0") or "0"))
    sys.exit(0)
sys.exit(0)
)PY";

  std::filesystem::path dir_;
};

}  // namespace zyv::testing
