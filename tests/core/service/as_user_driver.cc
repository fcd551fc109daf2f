// The desktop's service roads, one per run, in this process's own rights: what the window's
// actions call, for the end-to-end check that runs them as ordinary accounts
// (as_user_test.sh). Prints the answer; exit 0 on success, 1 on an error (its text on stderr).
//
//   as_user_driver PROGRAM_DIR takeover DATA_ROOT   the take-over check (installs when needed)
//   as_user_driver PROGRAM_DIR tick                 one tick to the service
//   as_user_driver PROGRAM_DIR swap DATA_ROOT       the replacement by the carried version
//   as_user_driver PROGRAM_DIR switch DATA_ROOT     the data-root switch: runtime_dir rewritten,
//                                                   then the take-over check on the new root
//   as_user_driver PROGRAM_DIR uninstall            the removal
#include <cstdio>
#include <string>

#include "service_control/control.h"
#include "service_control/deploy.h"
#include "service_control/takeover.h"
#include "service_protocol/service_json.h"
#include "util/program_dir.h"

namespace {

int report(const zyv::Result<std::string>& r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().full().c_str());
    return 1;
  }
  std::printf("%s\n", r->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: as_user_driver PROGRAM_DIR takeover|tick|swap|switch|uninstall [DATA]\n",
               stderr);
    return 2;
  }
  zyv::util::set_program_dir(argv[1]);
  const std::string verb = argv[2];
  const std::string data = argc > 3 ? argv[3] : "";
  namespace svc = zyv::service;
  // The product's waits.
  svc::ControlContext control;
  if (verb == "takeover") return report(svc::service_takeover_check(control, data));
  if (verb == "tick") return report(svc::service_pipe_tick(control));
  if (verb == "swap") return report(svc::service_swap_files(control, data));
  if (verb == "switch") {
    zyv::service::write_service_json(data);
    return report(svc::service_takeover_check(control, data));
  }
  if (verb == "uninstall") return report(svc::service_uninstall(control));
  return 2;
}
