// Whether the tracker has banned this device.
#include <fmt/format.h>

#include "net/http.h"
#include "net/url.h"
#include "util/json_io.h"
#include "varo/varo.h"
#include "zyv/platform/text.h"

namespace zyv::varo {

// Sends one blocking GET and sorts the outcome three ways: an error when nothing could be learned,
// an empty optional for a device that is not banned, a text for one that is. An empty id is
// refused before any request is made.
Result<std::optional<std::string>> tracker_ban_query(std::string_view base, std::string_view device,
                                                     const BanQueryTimings& timings) {
  if (device.empty()) return fail("本机没有设备 ID，无法查询拉黑状态");
  // The id goes into the query encoded, so no text of it can reach past its value.
  const std::string url = fmt::format("{}/banned?device={}", platform::trim_trailing_slashes(base),
                                      net::percent_encode(device));
  net::ClientOptions options;
  options.connect_timeout_ms = timings.connect_timeout_ms;
  options.default_timeout_ms = timings.total_timeout_ms;
  options.user_agent = std::string(kBanUserAgent);
  const net::Client client(options);
  net::Request req;
  req.url = url;
  auto resp = client.perform(req);
  if (!resp) return fail(resp.error().context(fmt::format("连不上 tracker {}", url)));
  auto doc = util::parse_json_strict_reason(resp->body);
  // The nesting limit is passed on as a cause; any other parse reason is dropped.
  if (!doc) {
    if (util::is_json_too_deep(doc.error())) {
      return fail("tracker 返回不是 JSON", {std::string(util::kJsonTooDeep)});
    }
    return fail("tracker 返回不是 JSON");
  }
  const Json* banned = util::json_member(*doc, "banned");
  // A missing member, the text "true" or the number 1 all count as not banned. The type check must
  // precede get<bool>(), which throws on other types.
  if (banned == nullptr || !banned->is_boolean() || !banned->get<bool>()) {
    return std::optional<std::string>();
  }
  std::string reason = util::json_str(*doc, "reason");
  // Keeps the text of a ban non-empty.
  if (reason.empty()) reason = "服务器拉黑";
  return std::optional<std::string>(std::move(reason));
}

}  // namespace zyv::varo
