// A desktop run that never shuts down: core_init on the root in argv[1], then the file
// argv[2] tells the test that the core is up, then it waits to be killed.
#include <chrono>
#include <fstream>
#include <thread>

#include "api/core/core_api.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  // The boot self-check would probe the default website: this run needs none.
  zyv::api::CoreServices services;
  services.selfcheck_thread = [](zyv::store::Store, std::optional<zyv::catalogue::Catalogue>,
                                 std::string, zyv::log::EventLogPtr) {};
  zyv::api::set_core_services(services);
  auto init = zyv::api::core_init(std::string(argv[1]));
  if (!init.error.empty()) return 1;
  std::ofstream(argv[2]) << "up";
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
