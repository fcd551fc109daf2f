#include "zyv/platform/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace zyv::platform {

namespace {

std::string hex(const unsigned char* d, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

struct AlignedFree {
  void operator()(unsigned char* p) const { std::free(p); }
};

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, std::size_t len) {
  if (ctx_) EVP_DigestUpdate(ctx_, data, len);
}

std::string Sha256::hex_digest() {
  if (!ctx_) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) return {};
  return hex(md, len);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hex_digest();
}

std::expected<std::string, FileReadError> sha256_file(const std::filesystem::path& file) {
  auto fd = open_for_reading(file);
  if (!fd) return std::unexpected(FileReadError{FileReadError::Step::open, fd.error()});
  Sha256 h;
  if (!h.ready()) return std::unexpected(FileReadError{FileReadError::Step::no_hash, {}});
  // A small file gets a buffer of its own size, left unfilled: zero-filling 1 MiB for each of
  // many small files took a sixth of a fetch of 4 KiB files. The buffer is page-aligned: the
  // kernel's copy into an unaligned one is markedly slower.
  const auto size = file_size_of(fd->get());
  const std::size_t want = size && *size < kHashBlock
                               ? std::max<std::size_t>(static_cast<std::size_t>(*size), 4096)
                               : kHashBlock;
  std::unique_ptr<unsigned char, AlignedFree> buf(
      static_cast<unsigned char*>(std::aligned_alloc(4096, (want + 4095) / 4096 * 4096)));
  if (!buf) return std::unexpected(FileReadError{FileReadError::Step::no_memory, {}});
  // Read-ahead matters only where a file spans several reads.
  if (want == kHashBlock) ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  for (;;) {
    auto n = read_some(fd->get(), buf.get(), want);
    if (!n) return std::unexpected(FileReadError{FileReadError::Step::read, n.error()});
    if (*n == 0) break;
    h.update(buf.get(), *n);
  }
  return h.hex_digest();
}

}  // namespace zyv::platform
