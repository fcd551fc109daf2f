// Runs inside a network namespace of its own (started through `unshare -n`): loads an optional
// nft ruleset file, ensures the transfer ports' rules twice and prints each outcome as
// "ok=<0|1> <text>", then "---" and the ruleset as nft lists it.
#include <cstdio>
#include <string>

#include "varo/varo.h"
#include "zyv/platform/process.h"

namespace {

std::string nft_path() {
  auto p = zyv::platform::find_program("nft", std::string("/usr/sbin:/sbin:/usr/bin:/bin"));
  return p ? p->string() : "nft";
}

int nft(std::vector<std::string> args, std::string* out = nullptr) {
  zyv::platform::SpawnOptions o;
  o.program = nft_path();
  o.args = std::move(args);
  o.stdout_spec = zyv::platform::OutputSpec::capture();
  o.stderr_spec = zyv::platform::OutputSpec::inherit();
  auto r = zyv::platform::run(std::move(o));
  if (!r) return 127;
  if (out) *out = r->out;
  return r->status.code();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && nft({"-f", argv[1]}) != 0) {
    std::fprintf(stderr, "fw_child: nft -f %s failed\n", argv[1]);
    return 2;
  }
  for (int i = 0; i < 2; ++i) {
    auto r = zyv::varo::ensure_firewall_rules();
    std::printf("ok=%d %s\n", r.ok ? 1 : 0, r.text.c_str());
  }
  std::string listing;
  nft({"list", "ruleset"}, &listing);
  std::printf("---\n%s", listing.c_str());
  return 0;
}
