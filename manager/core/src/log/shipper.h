// Log upload: each pass sends the log bytes added since the last accepted pass, urgent
// records first, as one encrypted envelope, and remembers per file in ".shipped.json" how far
// the intake has them.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/line_crypto.h"
#include "util/json.h"
#include "zyv/error.h"

namespace zyv::log {

// The log intake's public key built into the program (2048-bit RSA, SubjectPublicKeyInfo).
extern const std::string_view kBuiltinIntakePublicKey;

inline constexpr std::uint64_t kShipBatchLimit = 4 * 1024 * 1024;
inline constexpr const char* kShippedFile = ".shipped.json";
inline constexpr const char* kUploadPath = "/zyv/log/upload";
inline constexpr const char* kUploadUserAgent = "zyv-manager/1.0.0";

// Turns the upload URL into the one requested (the core resolves the host and adds its
// cache-busting parameter); an error ends the pass.
using UrlPreparer = std::function<Result<std::string>(const std::string& url)>;

struct ShipperOptions {
  std::string public_key_pem = std::string(kBuiltinIntakePublicKey);
  std::uint64_t batch_limit = kShipBatchLimit;
  UrlPreparer prepare_url;  // unset: the URL as built
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds total_timeout{45000};
  // How long after a failed pass ship_unless_failing sends nothing.
  std::chrono::milliseconds failure_pause{60000};
};

class LogShipper {
 public:
  // The shipped offsets (".shipped") are written with their members in `order`.
  LogShipper(std::filesystem::path logs_dir, std::string device_id, std::string app,
             std::string endpoint, ShipperOptions options = {},
             JsonOrder order = JsonOrder::sorted);

  // One pass: raw file bytes covered (0: nothing to send, or the intake did not accept it).
  // Passes over the same logs folder in this process run one after the other.
  Result<std::uint64_t> ship() const;

  // The same pass, telling a refusal apart from nothing to send: the retry loops only need the
  // count, but a user who asked for the upload must not read "nothing to upload" when the
  // intake turned the batch away.
  struct Pass {
    std::uint64_t shipped = 0;
    long rejected_status = 0;  // the intake's HTTP status when it did not accept the batch
  };
  Result<Pass> ship_pass() const;

  // A pass, unless the last pass over this logs folder failed (an error, or the intake did not
  // accept the batch) less than `failure_pause` ago: then nothing is read or sent, and 0. For
  // callers that ship on every error, whose time must not grow with an intake that is down.
  Result<std::uint64_t> ship_unless_failing() const;

  // Bytes of shippable files not yet shipped. Never fails.
  std::uint64_t pending_log_bytes() const;

  const std::filesystem::path& logs_dir() const { return logs_dir_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  Result<Pass> ship_locked() const;

  std::filesystem::path logs_dir_;
  std::string device_id_;
  std::string app_;
  std::string endpoint_;
  ShipperOptions options_;
  LineKey key_;
  JsonOrder order_;
};

using LogShipperPtr = std::shared_ptr<const LogShipper>;

// Regular files below the folder (links not followed) with the extension "jsonl" or a name
// holding ".sec-", urgent ones first, each group by path.
std::vector<std::filesystem::path> list_shippable_logs(const std::filesystem::path& logs_dir);

bool is_urgent_path(std::string_view path_text);
// Negative, zero or positive like a three-way comparison.
std::strong_ordering urgent_first_order(const std::filesystem::path& a,
                                        const std::filesystem::path& b);

void write_shipped(const std::filesystem::path& logs_dir, const Json& offsets, JsonOrder order);

}  // namespace zyv::log
