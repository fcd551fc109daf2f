// `nat [--bind IP]`: probes the NAT once and prints one JSON line for the core's nat.json.
#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "base/output.h"
#include "base/runtime.h"
#include "main/args.h"
#include "main/verbs.h"
#include "transport/records.h"
#include "transport/stun.h"

namespace zyv::varo {

// Keys in byte order, compact, strings escaped like every record of the peer transfer.
std::string nat_report_json(const NatReport& r) {
  std::string out = "{\"can_upload\":";
  out += nat_can_upload(r.nat) ? "true" : "false";
  out += ",\"detail\":";
  append_json_string(out, r.detail);
  out += ",\"mapped\":[";
  for (std::size_t i = 0; i < r.mapped.size(); ++i) {
    if (i) out.push_back(',');
    append_json_string(out, r.mapped[i]);
  }
  out += "],\"nat\":";
  append_json_string(out, r.nat);
  out.push_back('}');
  return out;
}

asio::awaitable<Result<void>> verb_nat() {
  const auto bind_ip = bind_option();
  auto ex = co_await asio::this_coro::executor;
  auto sock = UdpSocket::bind(ex, 0, bind_ip);
  NatReport report;
  if (!sock) {
    report.nat = "unknown";
    report.detail = "本机 UDP 端口开不起来：" + sock.error().message;
  } else {
    auto probe = probe_nat(*sock);
    report = co_await std::move(probe);
    (*sock)->close();
  }
  log_line(nat_report_json(report));
  co_return Result<void>{};
}

}  // namespace zyv::varo
