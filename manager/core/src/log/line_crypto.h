// Per-line encryption of the log files ("zyve1:" lines) and the folder key `log.key`.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/base64.h"

namespace zyv::log {

using LineKey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kLinePrefix = "zyve1:";
inline constexpr const char* kLogKeyFile = "log.key";

// The folder's line key from `log.key`; a missing or damaged key file is replaced by a new
// random key. Two processes that start together end up with the same key. Never fails.
LineKey load_or_create_log_key(const std::filesystem::path& folder);

// "zyve1:" + base64(nonce ‖ AES-256-GCM ciphertext ‖ tag); the line unchanged should the
// cipher fail.
std::string encrypt_log_line(const LineKey& key, std::string_view line);

// Plain text of a stretch of log bytes: "zyve1:" lines decrypted, other lines passed through,
// lines that cannot be decrypted dropped. Every output line ends with "\n".
std::string decrypt_log_lines(const LineKey& key, std::string_view data);

// The log lines and the upload envelope use the shared Base64 coder.
using util::base64_decode;
using util::base64_encode;

// AES-256-GCM with a 12-byte nonce and no associated data; the tag is appended.
std::optional<std::string> aes_gcm_seal(const std::uint8_t* key32, const std::uint8_t* nonce12,
                                        std::string_view plain);
std::optional<std::string> aes_gcm_open(const std::uint8_t* key32, const std::uint8_t* nonce12,
                                        std::string_view sealed);

}  // namespace zyv::log
