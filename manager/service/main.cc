// zyvnet: "service" runs under the service manager as ZyvNet; anything else runs the same host
// in the foreground behind one banner line. The updater thread does the service's work.
#include "service_host/host.h"
#include "service_host/updater.h"

int main(int argc, char** argv) {
  zyv::service::HostOptions options;
  options.update_body = zyv::service::update_thread;
  return zyv::service::service_program_main(argc, argv, options);
}
