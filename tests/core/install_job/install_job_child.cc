// Child process of the kill-and-rerun test: runs one install job of "demo" on a data root.
// Arguments: data root, catalogue file, folder of the fake zyv-varo.
#include <cstdio>

#include "core/install_job/fixture.h"
#include "install/install_job.h"
#include "util/program_dir.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zyv_install_job_child ROOT CATALOGUE VARO_DIR\n");
    return 2;
  }
  zyv::util::set_program_dir(argv[3]);
  auto catalogue = zyv::util::parse_json_strict(zyv::testing::read_text(argv[2]));
  if (!catalogue) return 2;
  auto core = zyv::testing::open_core(argv[1], *catalogue);
  if (!core) return 2;
  zyv::install::try_begin_job(*core);
  zyv::install::run_install_job(*core, "demo");
  bool ok = core->with([](zyv::install::JobRecord& s) { return s.outcome && s.outcome->ok; });
  return ok ? 0 : 1;
}
