// zyvnet: "service" runs under the service manager as ZyvNet; anything else runs the same host
// in the foreground behind one banner line.
#include "service/host.h"

int main(int argc, char** argv) { return zyv::service::service_program_main(argc, argv); }
