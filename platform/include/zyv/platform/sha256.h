// SHA-256 (OpenSSL's libcrypto) of bytes and of whole files, as 64 lower-case hex digits. The
// one copy for the core and the peer program alike.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zyv/platform/fd_io.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace zyv::platform {

// SHA-256 fed piece by piece; hex_digest ends it.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  // Whether libcrypto set the hash up; when not, every digest is empty.
  bool ready() const { return ctx_ != nullptr; }
  void update(const void* data, std::size_t len);
  std::string hex_digest();

 private:
  ::evp_md_ctx_st* ctx_;
};

// Lower-case hex SHA-256 of `bytes`; empty when libcrypto could not set the hash up.
std::string sha256_hex(std::string_view bytes);

// Bytes a file hash reads at once: at 8 KiB the system calls cost a third of the hashing time.
inline constexpr std::size_t kHashBlock = 1u << 20;

// Lower-case hex SHA-256 of the whole content of `file`; the failure says what failed: the
// open or a read (and the system's reason), setting the hash up, or the buffer's memory.
std::expected<std::string, FileReadError> sha256_file(const std::filesystem::path& file);

}  // namespace zyv::platform
