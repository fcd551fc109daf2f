// The UDP check of the core handle and its last result.
#include <mutex>

#include "util/json_io.h"
#include "varo/varo.h"

namespace zyv::varo {

namespace {

std::mutex g_options_mu;
UdpCheckOptions& options_slot() {
  static UdpCheckOptions* o = new UdpCheckOptions();  // never destroyed: detached readers
  return *o;
}

}  // namespace

UdpCheckOptions udp_check_options() {
  std::lock_guard lock(g_options_mu);
  return options_slot();
}

void set_udp_check_options(UdpCheckOptions options) {
  std::lock_guard lock(g_options_mu);
  options_slot() = std::move(options);
}

VaroResult udp_check_worker(const state::CoreHandlePtr& core, const UdpCheckOptions& options) {
  // The lock covers the copy of the store and the storing of the result, never the test.
  store::Store store = core->with([](state::CoreState& s) { return s.store.clone(); });
  const FirewallOutcome fw = ensure_firewall_rules(options.firewall);
  VaroResult r = varo_echo_selftest(store, options.selftest);
  if (!fw.ok && !r.ok) r.detail += "；防火墙规则未能添加（需要管理员）";
  core->with([&](state::CoreState& s) { s.last_udp_check = r; });
  return r;
}

std::string core_udp_check() {
  auto core = state::core_slot_get();
  if (!core) return {};
  return util::dump_compact(varo_result_json(udp_check_worker(core, udp_check_options())),
                            JsonOrder::document);
}

std::string core_varo_status() {
  auto core = state::core_slot_get();
  if (!core) return {};
  auto last = core->with([](state::CoreState& s) { return s.last_udp_check; });
  if (!last) return {};
  return util::dump_compact(varo_result_json(*last), JsonOrder::document);
}

}  // namespace zyv::varo
