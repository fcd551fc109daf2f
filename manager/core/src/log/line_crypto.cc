/*
 * Encrypts and decrypts single log lines with AES-256-GCM and manages the key file each log folder
 * holds. load_or_create_log_key makes processes that start together settle on one key, by way of a
 * temporary file and an exclusive link. encrypt_log_line stores prefix, then base64 of nonce,
 * ciphertext and tag; decrypt_log_lines takes that apart again with the same key. aes_gcm_seal and
 * aes_gcm_open do the cipher work and leave the nonce to their callers.
 */
#include "log/line_crypto.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>
#include <system_error>

#include "util/files.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/random.h"
#include "zyv/platform/system.h"
#include "zyv/platform/text.h"

namespace zyv::log {

namespace fs = std::filesystem;

namespace {

// A failed fetch leaves null for the rest of the process, and both seal and open then answer
// nullopt.
const EVP_CIPHER* gcm() {
  // Fetched once: the implicit lookup of EVP_aes_256_gcm() costs a lock per use in OpenSSL 3.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Accepts exactly 64 hex digits of either case, with surrounding space trimmed. Two digits make a
// byte: "3f" gives 3 * 16 + 15 = 63. Anything else is nullopt, which load_or_create_log_key treats
// like a missing key.
std::optional<LineKey> parse_key(const std::string& text) {
  std::string t = platform::trim_unicode(text);
  if (t.size() != 64) return std::nullopt;
  LineKey key{};
  for (std::size_t i = 0; i < 32; ++i) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(t[2 * i]), lo = nib(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

std::optional<LineKey> read_key(const fs::path& file) {
  auto text = util::read_file(file);
  if (!text) return std::nullopt;
  return parse_key(*text);
}

std::string key_hex(const LineKey& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : key) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// A private temporary sibling holding the new key; empty path when it cannot be written.
fs::path write_temp_key(const fs::path& folder, const LineKey& key) {
  // Process id and random part keep concurrent writers off each other's file. It must be in the
  // same folder, since hard links and renames do not cross file systems.
  fs::path tmp = folder / fmt::format("log.key.tmp{}-{}", platform::process_id(),
                                      platform::secure_random_hex(6));
  // The key decrypts every line of the folder: no access for other users, and on the disk
  // before its name appears.
  if (!platform::write_file_bytes(tmp, key_hex(key), 0660, true)) {
    // A failed write can leave a partial file behind.
    std::error_code ec;
    fs::remove(tmp, ec);
    return {};
  }
  return tmp;
}

}  // namespace

LineKey load_or_create_log_key(const fs::path& folder) {
  const fs::path file = folder / kLogKeyFile;
  if (auto key = read_key(file)) return *key;

  LineKey fresh{};
  platform::secure_random(fresh.data(), fresh.size());
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::path tmp = write_temp_key(folder, fresh);
  // Nothing was stored, so this key lives only with the caller, and a later call may return
  // another one.
  if (tmp.empty()) return fresh;

  // Exclusive create: link() fails when another process put its key there first, and then
  // that key is the one everybody uses.
  fs::create_hard_link(tmp, file, ec);
  if (!ec) {
    // The link gave the same file a second name; removing the temporary name leaves the key file
    // in place.
    fs::remove(tmp, ec);
    return fresh;
  }
  // A readable key here means another process won the race, so the fresh key is discarded unused.
  if (auto theirs = read_key(file)) {
    fs::remove(tmp, ec);
    return *theirs;
  }
  // The key file exists but is damaged: replace it, then use whatever key ended up there, so
  // that two processes repairing at the same moment still agree.
  fs::rename(tmp, file, ec);
  if (ec) fs::remove(tmp, ec);
  // Read back instead of returning `fresh`: another process may have renamed its own key over
  // ours, and the last rename wins.
  if (auto now = read_key(file)) return *now;
  return fresh;
}

// Returns the ciphertext followed by the 16-byte tag. GCM adds no padding, so 5 plain bytes give
// 21. The pointers must cover 32 and 12 bytes, and a nonce must not be used twice under one key.
std::optional<std::string> aes_gcm_seal(const std::uint8_t* key32, const std::uint8_t* nonce12,
                                        std::string_view plain) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || gcm() == nullptr) return std::nullopt;
  if (EVP_EncryptInit_ex2(ctx.get(), gcm(), key32, nonce12, nullptr) != 1) return std::nullopt;
  std::string out(plain.size() + 16, '\0');
  int len = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    return std::nullopt;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1) return std::nullopt;
  len += fin;
  // The tag exists only after EVP_EncryptFinal_ex; it goes right behind the ciphertext, where
  // aes_gcm_open looks for it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + len) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(len) + 16);
  return out;
}

std::optional<std::string> aes_gcm_open(const std::uint8_t* key32, const std::uint8_t* nonce12,
                                        std::string_view sealed) {
  if (sealed.size() < 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || gcm() == nullptr) return std::nullopt;
  if (EVP_DecryptInit_ex2(ctx.get(), gcm(), key32, nonce12, nullptr) != 1) return std::nullopt;
  // The last 16 bytes are the tag: 21 sealed bytes split into 5 of ciphertext and 16 of tag.
  const std::size_t body = sealed.size() - 16;
  std::string out(body + 16, '\0');
  int len = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(sealed.data()),
                        static_cast<int>(body)) != 1) {
    return std::nullopt;
  }
  std::string tag(sealed.substr(body));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1)
    return std::nullopt;
  // This call checks the tag. Until it succeeds the decrypted bytes are unverified, so `out` is
  // not returned on a mismatch.
  if (EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(len + fin));
  return out;
}

std::string encrypt_log_line(const LineKey& key, std::string_view line) {
  std::uint8_t nonce[12];
  if (!platform::secure_random(nonce, sizeof nonce)) return std::string(line);
  auto sealed = aes_gcm_seal(key.data(), nonce, line);
  if (!sealed) return std::string(line);
  // The nonce leads, so the reader can find it: a 5-byte line gives 12 + 5 + 16 = 33 bytes before
  // base64.
  std::string raw(reinterpret_cast<const char*>(nonce), sizeof nonce);
  raw += *sealed;
  std::string out(kLinePrefix);
  out += base64_encode(raw);
  return out;
}

std::string decrypt_log_lines(const LineKey& key, std::string_view data) {
  const std::string text = util::utf8_lossy(data);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // With `<=`, data ending in '\n' gets one more pass over an empty part, which is skipped. For
  // "ab\n" pos goes 0, 3, 4 and the loop ends.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view part(text.data() + pos, nl - pos);
    pos = nl + 1;
    while (!part.empty() && part.back() == '\r') part.remove_suffix(1);
    if (part.empty()) continue;
    // Lines without the prefix are copied as they stand, so files that mix plain and encrypted
    // lines stay readable in order.
    if (part.size() < kLinePrefix.size() || !part.starts_with(kLinePrefix)) {
      out.append(part);
      out.push_back('\n');
      continue;
    }
    auto raw = base64_decode(part.substr(kLinePrefix.size()));
    // More than 12 bytes are needed to split off the nonce. This and the check below drop only the
    // damaged line and go on with the next.
    if (!raw || raw->size() <= 12) continue;
    auto plain = aes_gcm_open(key.data(), reinterpret_cast<const std::uint8_t*>(raw->data()),
                              std::string_view(*raw).substr(12));
    if (!plain || !platform::is_valid_utf8(*plain)) continue;
    out += *plain;
    out.push_back('\n');
  }
  return out;
}

}  // namespace zyv::log
