// The tracker client: POST /announce, GET /manifest?id=, POST /punch, POST /report. Every call
// builds its own HTTP/1.1 client (libcurl), sends exactly one request within TRACKER_TIMEOUT
// in all (resolution, connection, TLS, headers and, where read, the body), never retries, and
// sets no header besides Content-Type on a POST (no user agent, no "Expect:"); proxies come
// only from HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY, in either letter case.
//
// The blocking forms run libcurl on the calling thread; the awaitable forms run them on the
// runtime's blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "transport/records.h"
#include "zyv/error.h"

namespace zyv::varo {

inline constexpr std::chrono::milliseconds TRACKER_TIMEOUT{10000};

// The limits of one tracker request.
struct TrackerTimeouts {
  std::chrono::milliseconds total = TRACKER_TIMEOUT;
  // The largest reply body that is read, like a peer's manifest reply: beyond it the reply is
  // not the tracker's JSON ("tracker 返回不是 JSON" over "回复超过 64 MiB").
  std::size_t reply_cap = std::size_t{64} << 20;
};

// Connection statistics of one fetch.
struct PunchStats {
  std::uint64_t punch_try = 0;
  std::uint64_t punch_pkts = 0;
  std::uint64_t conn_try = 0;
  std::uint64_t conn_ok = 0;
  std::uint64_t conn_timeout = 0;
  std::uint64_t conn_hs_fail = 0;
  std::uint64_t udp_bytes = 0;
  std::uint64_t miss_bytes = 0;
  std::uint64_t udp_files = 0;
  std::uint64_t miss_files = 0;
};

struct AnnounceArgs {
  std::string tracker;
  Manifest manifest;
  std::uint16_t port = 0;
  std::string pub_addr;
  std::string dev;
  std::string nat;
  bool complete = false;
  std::optional<asio::ip::address> bind;
};

// ---- pieces (pure) ----

// The base without any trailing "/".
std::string trim_tracker_base(std::string_view base);
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percent_encode_query_value(std::string_view v);
// A URL as shown in messages: no user info, every query value masked.
std::string url_for_display(std::string_view url);
// Dotted IPv4 texts, 127/8 and 169.254/16 dropped, sorted by bytes, duplicates removed.
std::vector<std::string> private_ipv4_list(const std::vector<std::array<std::uint8_t, 4>>& addrs);
// private_ipv4_list of this machine's adapters (empty when they cannot be listed).
std::vector<std::string> gather_priv_ip();
// The private addresses an announce carries. A bind address that names one address is the only
// one (when it is IPv4 and passes private_ipv4_list; else none): the socket is reachable on no
// other, and every address a fetcher cannot reach costs it a whole connect wait. Without one
// (or with the unspecified address) every adapter's, as gather_priv_ip.
std::vector<std::string> announce_priv_ip(const std::optional<asio::ip::address>& bind);
AnnounceReq make_announce_req(const AnnounceArgs& a, std::vector<std::string> priv_ip);
// The /punch body: keys in byte order.
std::string punch_stats_body(std::string_view id, std::string_view dev, std::string_view nat,
                             const PunchStats& s);
// The /report body: id, downloader, uploader, bytes.
std::string transfer_report_body(std::string_view id, std::string_view downloader,
                                 std::string_view uploader, std::uint64_t bytes);

// ---- the four calls, blocking ----

Result<AnnounceResp> announce_blocking(const AnnounceArgs& a, TrackerTimeouts t = {});
Result<ManifestResp> fetch_tracker_manifest_blocking(const std::string& tracker,
                                                     const std::string& id, TrackerTimeouts t = {});
// Prints "PUNCHSTAT ok ..." or "PUNCHSTAT 上报失败（不影响下载）: ..."; nothing without a tracker.
void report_punch_stats_blocking(const std::optional<std::string>& tracker, const std::string& id,
                                 const std::string& dev, const std::string& nat,
                                 const PunchStats& stats, TrackerTimeouts t = {});
// Prints "REPORT ok ..." on success; the caller prints the failure.
Result<void> report_transfer_blocking(const std::string& tracker, const std::string& id,
                                      const std::string& downloader, const std::string& uploader,
                                      std::uint64_t bytes, TrackerTimeouts t = {});

// ---- the same, awaited in the caller's task ----

asio::awaitable<Result<AnnounceResp>> announce(AnnounceArgs a, TrackerTimeouts t = {});
asio::awaitable<Result<ManifestResp>> fetch_tracker_manifest(std::string tracker, std::string id,
                                                             TrackerTimeouts t = {});
asio::awaitable<Result<void>> report_punch_stats(std::optional<std::string> tracker, std::string id,
                                                 std::string dev, std::string nat, PunchStats stats,
                                                 TrackerTimeouts t = {});
asio::awaitable<Result<void>> report_transfer(std::string tracker, std::string id,
                                              std::string downloader, std::string uploader,
                                              std::uint64_t bytes, TrackerTimeouts t = {});

}  // namespace zyv::varo
