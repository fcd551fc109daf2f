// zyvsc: the command line of the machine's service registry.
//
//   zyvsc create NAME PROGRAM [ARG...]   (options before NAME: --user=USER,
//                                        --restart=on-failure|no, --systemd)
//   zyvsc start NAME | stop NAME | delete NAME | query NAME | qc NAME
//   zyvsc failure NAME restart|none
//   zyvsc boot                           (the machine's start-up: every recorded service)
//
// "supervise NAME" and "run-as USER PROGRAM [ARG...]" are the registry's own steps when it
// starts a service.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "zyv/platform/service_registry.h"

namespace scm = zyv::platform::scm;

namespace {

constexpr const char* kUsage =
    "用法: zyvsc create [--user=USER] [--restart=on-failure|no] [--systemd] NAME PROGRAM "
    "[ARG...]\n"
    "      zyvsc start|stop|delete|query|qc NAME\n"
    "      zyvsc failure NAME restart|none\n"
    "      zyvsc boot\n";

// Status 2 marks a command line that could not be understood; 1 is kept for operations that
// failed, so callers can tell the two apart.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int report(const zyv::Result<void>& r) {
  if (r) return 0;
  std::fprintf(stderr, "Error: %s\n", r.error().full().c_str());
  return 1;
}

int not_installed(const std::string& name) {
  std::fprintf(stderr, "Error: 服务未安装: %s\n", name.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string verb = args[0];

  if (verb == "create") {
    scm::ServiceRecord record;
    std::size_t i = 1;
    // Options end at the first argument without a leading "--", which becomes NAME. Anything after
    // PROGRAM, even "--user=x", is therefore passed to the service's program and not read here.
    for (; i < args.size() && args[i].starts_with("--"); ++i) {
      if (args[i].starts_with("--user=")) {
        // 7 is the length of "--user=", and 10 below that of "--restart="; a changed prefix needs
        // its number changed too. The values are stored unchecked at this point.
        record.user = args[i].substr(7);
      } else if (args[i].starts_with("--restart=")) {
        record.restart = args[i].substr(10);
      } else if (args[i] == "--systemd") {
        record.systemd = true;
      } else {
        return usage();
      }
    }
    // NAME and PROGRAM must both remain. For "create --systemd web /bin/web -v", i stops at 2 and
    // the size is 5, so 4 are required: the name is args[2], the program args[3], and "-v" its one
    // argument.
    if (args.size() < i + 2) return usage();
    record.name = args[i];
    record.exe = args[i + 1];
    record.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i + 2), args.end());
    return report(scm::create_service(std::move(record)));
  }
  if (verb == "run-as") {
    if (args.size() < 3) return usage();
    std::vector<std::string> rest(args.begin() + 3, args.end());
    // Coming back from this call at all counts as failure: it yields an error, never a success
    // value.
    auto err = scm::exec_as_user(args[1], args[2], rest);
    std::fprintf(stderr, "Error: %s\n", err.full().c_str());
    return 1;
  }
  if (verb == "boot") {
    if (args.size() != 1) return usage();
    int code = 0;
    // One service's failure does not stop the loop; it only turns the final exit status to 1.
    for (const auto& r : scm::start_recorded_services()) {
      if (r.result) {
        std::printf("%s: RUNNING\n", r.name.c_str());
      } else {
        std::fprintf(stderr, "Error: %s: %s\n", r.name.c_str(), r.result.error().full().c_str());
        code = 1;
      }
    }
    return code;
  }
  if (args.size() < 2) return usage();
  const std::string name = args[1];
  // Handled before the exact count of two below, because this verb alone takes a word after NAME.
  if (verb == "failure") {
    if (args.size() != 3) return usage();
    if (args[2] == "restart") return report(scm::set_restart_policy(name, scm::kRestartOnFailure));
    if (args[2] == "none") return report(scm::set_restart_policy(name, scm::kRestartNo));
    return usage();
  }
  if (args.size() != 2) return usage();
  if (verb == "start") return report(scm::start_service(name));
  if (verb == "stop") return report(scm::stop_service(name));
  if (verb == "delete") return report(scm::delete_service(name));
  // The supervisor's own return value becomes the exit status, without passing through report().
  if (verb == "supervise") return scm::supervise(name);
  if (verb == "query" || verb == "qc") {
    auto record = scm::read_service(name);
    if (!record) return not_installed(name);
    // Only "query" also asks for the service's current state; "qc" prints from the record alone.
    std::string text = verb == "query" ? scm::query_text(*record, scm::query_service(*record))
                                       : scm::config_text(*record);
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  return usage();
}
