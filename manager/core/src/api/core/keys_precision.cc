#include "api/core/keys_precision.h"

#include <mutex>

#include "state/core_state.h"
#include "store/ai_keys.h"

namespace zyv::api {

namespace {
std::mutex g_timings_mu;
store::GpuQueryTimings g_timings;
}  // namespace

std::string core_keys_json() {
  auto core = state::core_slot_get();
  if (!core) return "{}";
  return core->with([](state::CoreState& s) { return store::ai_key_status(s.store.config); });
}

void core_set_api_keys(std::string_view provider, std::string_view key) {
  auto core = state::core_slot_get();
  if (!core) return;
  core->with(
      [&](state::CoreState& s) { store::set_api_keys(s.store.config.edit(), provider, key); });
}

void set_gpu_query_timings(store::GpuQueryTimings timings) {
  std::lock_guard lock(g_timings_mu);
  g_timings = timings;
}

std::string core_precision_json() {
  std::string mode = "auto";
  if (auto core = state::core_slot_get()) {
    mode = core->with([](state::CoreState& s) { return store::precision_mode(s.store.config); });
  }
  store::GpuQueryTimings t;
  {
    std::lock_guard lock(g_timings_mu);
    t = g_timings;
  }
  return store::precision_json(mode, store::gpu_facts(t));
}

}  // namespace zyv::api
