// Moves a 30 MB data root holding one unreadable file to a second drive and prints the move's
// final progress, as the user it runs as (the test starts it as an unprivileged user: root
// reads any file). Usage: api_desktop_move_child <work folder>
#include <sys/stat.h>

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
#include "support/temp.h"
#include "support/two_drives.h"

namespace fs = std::filesystem;
using namespace zyv;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path work = argv[1];
  testing::ScopedEnv env;
  testing::isolate(env, work);
  const fs::path a = work / "drive_a", b = work / "drive_b";
  const fs::path root = a / "qormel_ZYV";
  for (int i = 0; i < 30; ++i) {
    testing::write_text(root / "deps" / ("f" + std::to_string(i) + ".bin"),
                        std::string(1 << 20, static_cast<char>('a' + i)));
  }
  const fs::path locked = root / "deps" / "locked.bin";
  testing::write_text(locked, std::string(4096, 'L'));
  ::chmod(locked.c_str(), 0);
  fs::create_directories(b);
  testing::write_text(
      work / "machine" / "service.json",
      "{\n  \"runtime_dir\": \"" + root.string() + "\",\n  \"version\": \"1.0.37\"\n}");
  const api::MoveOptions options = {
      [work](const fs::path& p) { testing::write_text(work / "takeover_check", p.string()); },
      std::chrono::milliseconds(120)};
  auto s = store::Store::open(root.string());
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().full().c_str());
    return 1;
  }
  api::CoreServices services;
  services.list_volumes = [a, b] { return zyv::testing::two_drives(a, b); };
  state::core_slot_set(api::core_handle_new(std::move(*s), std::move(services)));
  std::printf("%s\n", api::core_set_data_root(b.string(), true, options).c_str());
  for (int i = 0; i < 3000; ++i) {
    std::string m = api::core_migrate_json();
    if (m.find("\"done\":true") != std::string::npos) {
      std::printf("%s\n", m.c_str());
      // The core goes before the process ends: its end joins the copy's thread, which has just
      // reported its end.
      state::core_slot_set(nullptr);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 3;
}
