/*
 * Reports the core's API key status and precision advice as JSON, and stores new keys. Without a
 * core the key status is an empty object and setting a key does nothing, while the advice falls
 * back to "auto" and default timings.
 */
#include "api/core/keys_precision.h"

#include "state/core_state.h"
#include "store/ai_keys.h"

namespace zyv::api {

std::string core_keys_json() { return core_key_status().dump(); }

Json core_key_status() {
  auto core = state::core_slot_get();
  if (!core) return Json::object();
  return core->with([](state::CoreState& s) { return store::ai_key_status_value(s.store.config); });
}

void core_set_api_keys(std::string_view provider, std::string_view key) {
  auto core = state::core_slot_get();
  if (!core) return;
  core->with(
      [&](state::CoreState& s) { store::set_api_keys(s.store.config.edit(), provider, key); });
}

std::string core_precision_json() {
  // Invalid UTF-8 is replaced here; the default handler would throw.
  return core_precision_advice().dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json core_precision_advice() {
  std::string mode = "auto";
  store::GpuQueryTimings timings;
  if (auto core = state::core_slot_get()) {
    core->with([&](state::CoreState& s) {
      mode = store::precision_mode(s.store.config);
      timings = s.gpu_query;
    });
  }
  // Runs on copies, after the state's lock is released.
  return store::precision_value(mode, store::gpu_facts(timings));
}

}  // namespace zyv::api
