#include "util/files.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "zyv/platform/fs.h"
#include "zyv/platform/text.h"

namespace zyv::util {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashBlock = 1024 * 1024;

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx sha256_ctx() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  return hex(md, len);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The path's pieces between separators, without empty and "." pieces.
std::vector<std::string> named_pieces(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string piece = s.substr(i, j - i);
    if (!piece.empty() && piece != ".") out.push_back(std::move(piece));
    i = j + 1;
  }
  return out;
}

}  // namespace

fs::path atomic_temp_path(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("tmp" + std::to_string(::getpid()));
  return tmp;
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes, unsigned mode) {
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(Error("无法创建目录 " + parent.string(), {ec.message()}));
  }
  const fs::path tmp = atomic_temp_path(target);
  if (auto r = platform::write_file_bytes(tmp, bytes, mode, /*sync=*/true); !r) return r;
  // Never delete the target first: a crash between the two steps would lose it.
  return platform::replace_file(tmp, target);
}

std::string sha256_hex(std::string_view bytes) {
  MdCtx ctx = sha256_ctx();
  if (!ctx) return {};
  EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
  return finish(ctx.get());
}

Result<std::string> file_sha256_hex(const fs::path& file) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(file.c_str(), "rbe"));
  if (!f) {
    int err = errno;
    return fail("打开文件失败: " + file.string(), {std::system_category().message(err)});
  }
  MdCtx ctx = sha256_ctx();
  if (!ctx) return fail("SHA-256 不可用");
  std::vector<unsigned char> buf(kHashBlock);
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), n);
    if (n < buf.size()) {
      if (std::ferror(f.get())) {
        int err = errno;
        return fail(std::system_category().message(err ? err : EIO));
      }
      break;
    }
  }
  return finish(ctx.get());
}

Result<std::string> read_file(const fs::path& file) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(file.c_str(), "rbe"));
  if (!f) {
    int err = errno;
    return fail("打开文件失败: " + file.string(), {std::system_category().message(err)});
  }
  std::string out;
  char buf[65536];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(f.get())) {
        int err = errno;
        return fail("读取文件失败: " + file.string(),
                    {std::system_category().message(err ? err : EIO)});
      }
      break;
    }
  }
  return out;
}

std::string path_file_name(const fs::path& path) {
  auto pieces = named_pieces(path.string());
  if (pieces.empty() || pieces.back() == "..") return {};
  return utf8_lossy(pieces.back());
}

fs::path path_parent(const fs::path& path) {
  auto pieces = named_pieces(path.string());
  if (pieces.empty() || pieces.back() == "..") return {};
  // Drop trailing separators and "." pieces, then the last name.
  std::string s = path.string();
  for (;;) {
    if (s.size() > 1 && s.back() == '/') {
      s.pop_back();
    } else if (s == "." || s.ends_with("/.")) {
      s.pop_back();
    } else {
      break;
    }
  }
  return fs::path(s).parent_path();
}

Result<std::string> normalize_rel_path(std::string_view text) {
  std::string t = platform::trim_unicode(text);
  for (auto& c : t) {
    if (c == '\\') c = '/';
  }
  if (!t.empty() && (t[0] == '/' || t.find(':') != std::string::npos)) {
    return fail("分发文件路径必须是相对路径: " + std::string(text));
  }
  std::vector<std::string> kept;
  std::size_t i = 0;
  while (i <= t.size()) {
    std::size_t j = t.find('/', i);
    if (j == std::string::npos) j = t.size();
    std::string piece = t.substr(i, j - i);
    if (piece == "..") return fail("分发文件路径不能越界: " + std::string(text));
    if (!piece.empty() && piece != ".") kept.push_back(std::move(piece));
    i = j + 1;
  }
  if (kept.empty()) return fail("空文件路径");
  std::string out;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k) out.push_back('/');
    out += kept[k];
  }
  return out;
}

std::string utf8_lossy(std::string_view s) {
  if (platform::is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    // Take the longest valid sequence starting here (1 to 4 bytes); else one replacement.
    std::size_t len = 0;
    for (std::size_t n = 1; n <= 4 && i + n <= s.size(); ++n) {
      if (platform::is_valid_utf8(s.substr(i, n))) {
        len = n;
        break;
      }
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace zyv::util
