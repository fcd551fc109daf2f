// The bridge's entry points as a front end calls them: the first byte picks a function id,
// the rest is its argument block. The library is opened once on a data root of its own whose
// settings point every outside service at a closed loopback port; the calls that start
// programs, jobs, uploads or network fetches are left out (their answers are fixed by the
// emptied services, or they are not in the table), and a catalogue arrives as a file the
// fetch reads. After each input the settings are put back, so that inputs stay independent.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include "api/core/core_api.h"
#include "bridge/dispatch.h"
#include "bridge/runtime.h"
#include "fuzz_support.h"
#include "util/files.h"

using namespace zyv;
namespace fs = std::filesystem;

namespace {

const std::string kSettings =
    R"({"schema":1,"udp.tracker":"http://127.0.0.1:9/p2p","log_endpoint":"127.0.0.1:9",)"
    R"("website":"http://127.0.0.1:9"})";

// Ids answered from memory or the data root's own files. 43 (the catalogue refresh) is
// called with a fixed local source; 8 and 61 are not served.
constexpr std::int32_t kIds[] = {4,  6,  7,  9,  10, 11, 12, 13, 15, 17, 18, 19, 23, 24, 26, 27,
                                 31, 32, 34, 35, 36, 37, 38, 40, 42, 43, 44, 47, 8,  61, 1,  2,
                                 3,  22, 39, 41, 48, 49, 51, 52, 53, 55, 56, 57, 58, 59, 60};

std::mutex g_mu;
std::condition_variable g_cv;
std::set<std::int64_t> g_answered;

bool on_post(std::int64_t port, const std::uint8_t*, std::intptr_t) {
  {
    std::lock_guard lock(g_mu);
    g_answered.insert(port);
  }
  g_cv.notify_all();
  return true;
}

const bridge::Table& safe_table() {
  static const bridge::Table table = [] {
    bridge::Table t;
    for (std::int32_t id : kIds) {
      if (auto it = bridge::bridge_table().find(id); it != bridge::bridge_table().end()) {
        t.emplace(id, it->second);
      }
    }
    return t;
  }();
  return table;
}

std::vector<std::uint8_t> text_block(std::string_view s) {
  std::vector<std::uint8_t> b(4 + s.size());
  const auto n = static_cast<std::uint32_t>(s.size());
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::memcpy(b.data() + 4, s.data(), s.size());
  return b;
}

void call_sync(std::int32_t id, const std::vector<std::uint8_t>& block) {
  std::uint8_t* v = bridge::vec_new(static_cast<std::int32_t>(block.size()));
  if (!block.empty()) std::memcpy(v, block.data(), block.size());
  const auto len = static_cast<std::int32_t>(block.size());
  bridge::free_sync_answer(bridge::dispatch_sync(safe_table(), id, v, len, len));
}

bool setup() {
  const fs::path root = fuzz::scratch() / "root";
  fuzz::write_file(root / "state" / "device.id", "dev-fuzz");
  fuzz::write_file(root / "config" / "zyv_config.json", kSettings);
  api::CoreServices services;
  services.selfcheck_snapshot = nullptr;
  services.selfcheck_thread = nullptr;
  services.post_update = nullptr;
  services.run_deps_job = nullptr;
  services.launch_app = nullptr;
  services.manager_update_download = nullptr;
  services.launch_new_manager = nullptr;
  api::set_core_services(std::move(services));
  bridge::set_post_hook(&on_post);
  fuzz::require(api::core_init(root.string()).error.empty());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = setup();
  (void)ready;
  if (size == 0) return 0;
  const std::int32_t id = kIds[data[0] % std::size(kIds)];
  const std::vector<std::uint8_t> block(data + 1, data + size);
  static std::int64_t next_port = 1;
  if (id == 43) {
    // The argument is the catalogue's text; the call names the file that holds it.
    const fs::path file = fuzz::scratch() / "catalogue" / "manifest.json";
    fuzz::write_file(file, fuzz::bytes_of(block.data(), block.size()));
    std::vector<std::uint8_t> arg{1};
    const auto path = text_block(file.string());
    arg.insert(arg.end(), path.begin(), path.end());
    call_sync(43, arg);
    call_sync(36, {});  // and the copy of what was loaded
  } else if (auto it = safe_table().find(id); it != safe_table().end() && it->second.async) {
    const std::int64_t port = next_port++;
    std::uint8_t* v = bridge::vec_new(static_cast<std::int32_t>(block.size()));
    if (!block.empty()) std::memcpy(v, block.data(), block.size());
    const auto len = static_cast<std::int32_t>(block.size());
    bridge::dispatch_async(safe_table(), id, port, v, len, len);
    std::unique_lock lock(g_mu);
    fuzz::require(
        g_cv.wait_for(lock, std::chrono::seconds(20), [&] { return g_answered.erase(port) > 0; }));
  } else {
    call_sync(id, block);
  }
  call_sync(6, text_block(kSettings));
  return 0;
}
