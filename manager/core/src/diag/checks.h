// The eighteen diagnostic checks of the self-check report: each looks at one thing an
// installation depends on and says in one short text what it saw. A check never repairs
// anything, and no failed probe stops the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace zyv::diag {

struct CheckItem {
  std::string id;
  bool ok = false;
  std::string detail;

  bool operator==(const CheckItem&) const = default;
};

// {"detail", "id", "ok"}.
Json check_item_json(const CheckItem& item);

// What the checks take from outside, with the product's values; tests set others.
struct CheckOptions {
  // The HTTP probes of the catalogue and the log intake.
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds request_timeout{45'000};
  // Free bytes of the volume that holds a path (0 when the query fails).
  std::function<std::uint64_t(const std::filesystem::path&)> disk_free;
  // Where a system-wide 7-Zip is looked for first (every one that exists is listed).
  std::vector<std::filesystem::path> system_7z = {"/usr/bin/7zz", "/usr/bin/7z"};
};

// The checks in their fixed order: root_writable, disk_free, dir_models, dir_apps, scm_query,
// service_home, service_exe_sha, swap_receipt, install_log, sevenzip, net_manifest,
// net_upload, env, panic_log, boot_log, service_boot, config_file, scm_recovery. `root` is the
// data root, `service_dir` the service files folder to inspect, `manifest_url` and
// `upload_url` the addresses the two HTTP probes send HEAD to.
std::vector<CheckItem> diag_checks(const std::filesystem::path& root,
                                   const std::filesystem::path& service_dir,
                                   std::string_view manifest_url, std::string_view upload_url,
                                   const CheckOptions& options = {});

// One word "<id>=ok" or "<id>=FAIL" per item, joined with a space. An item whose "id" is not
// a text shows "?"; one whose "ok" is not the boolean true shows "FAIL".
std::string make_checks_line(const Json& items);
std::string make_checks_line(const std::vector<CheckItem>& items);

// The last `n` lines of a UTF-8 text file (CRLF or LF ends; a last line without an end
// counts) joined with " ⏎ "; "（不存在 {}）" with the path when the file does not read.
std::string log_tail(const std::filesystem::path& file, std::size_t n);

// A proxy setting with the user information of its URL replaced by "***".
std::string mask_proxy_user(std::string_view value);

}  // namespace zyv::diag
