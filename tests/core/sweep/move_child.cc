// One data-root move of the crash sweep, as the user it runs as: <work>/drive_a/qormel_ZYV to the
// drive <work>/drive_b, with the take-over check left out. Prints the move's first answer and
// its final state; exits 0 once the move is done and recorded.
// Usage: zyv_sweep_move_child WORK
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "api/core/core_api.h"
#include "api/core/data_root.h"
#include "state/core_state.h"
#include "store/store.h"
#include "store/volumes.h"
#include "support/two_drives.h"

namespace fs = std::filesystem;
using namespace zyv;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zyv_sweep_move_child WORK\n");
    return 2;
  }
  const fs::path work = argv[1];
  const fs::path a = work / "drive_a", b = work / "drive_b";
  const api::MoveOptions options = {[](const fs::path&) {}, std::chrono::milliseconds(100)};
  auto s = store::Store::open((a / "qormel_ZYV").string());
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().full().c_str());
    return 2;
  }
  api::CoreServices services;
  services.list_volumes = [a, b] { return zyv::testing::two_drives(a, b); };
  state::core_slot_set(api::core_handle_new(std::move(*s), std::move(services)));
  std::printf("%s\n", api::core_set_data_root(b.string(), true, options).c_str());
  std::fflush(stdout);
  for (int i = 0; i < 60000; ++i) {
    std::string m = api::core_migrate_json();
    if (m.find("\"done\":true") != std::string::npos) {
      std::printf("%s\n", m.c_str());
      // The core goes before the process ends: its end joins the copy's thread, which has just
      // reported its end.
      state::core_slot_set(nullptr);
      return m.find("\"ok\":true") != std::string::npos ? 0 : 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 3;
}
