// The UDP check of a core handle.
#include "varo/varo.h"

namespace zyv::varo {

VaroResult udp_check_worker(const state::CoreHandlePtr& core, const UdpCheckOptions& options) {
  // The lock covers the copy of the store and the storing of the result, never the test.
  store::Store store = core->with([](state::CoreState& s) { return s.store.clone(); });
  const FirewallOutcome fw = ensure_firewall_rules(options.firewall);
  VaroResult r = varo_echo_selftest(store, options.selftest);
  if (!fw.ok && !r.ok) r.detail += "；防火墙规则未能添加（需要管理员）";
  core->with([&](state::CoreState& s) { s.last_udp_check = r; });
  return r;
}

}  // namespace zyv::varo
