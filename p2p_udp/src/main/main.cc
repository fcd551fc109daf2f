// zyv-varo: moves one install unit between users of ZYV over QUIC on UDP.
#include <cstdio>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/runtime.h"
#include "main/args.h"
#include "main/verbs.h"

int main(int argc, char** argv) {
  std::vector<std::string> list(argv, argv + argc);
  zyv::varo::set_args(std::move(list));

  auto rt = zyv::varo::Runtime::build();
  if (!rt) {
    zyv::varo::write_stderr("Failed building the Runtime: " + rt.error().full() + "\n");
    std::_Exit(101);
  }
  auto result = (*rt)->block_on(zyv::varo::main_task());
  int code = 0;
  if (!result) {
    std::string report = zyv::varo::format_error_report(result.error());
    zyv::varo::write_stderr(report);
    code = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks and blocking jobs still running (a tracker request, a punch burst) end with the
  // process; waiting for them would only delay the exit code.
  std::_Exit(code);
}
