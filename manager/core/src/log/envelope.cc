/*
 * Packs a plain log batch into a JSON object that only the holder of the RSA private key can open.
 * build_upload_envelope compresses the batch, seals it under a key and nonce drawn for that call,
 * then wraps the key with the public key. Compression has to come first, because encrypted bytes
 * hardly shrink. A failing step returns an error and no partial envelope.
 */
#include "log/envelope.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <memory>

#include "log/line_crypto.h"
#include "zyv/platform/random.h"

namespace zyv::log {

namespace {

std::string openssl_error(const char* what) {
  // Takes the oldest queued OpenSSL error and clears the rest, which would otherwise turn up in
  // the text of a later, unrelated failure. With an empty queue the message is just `what`.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

}  // namespace

Result<std::string> gzip_compress(std::string_view plain, int level) {
  z_stream zs{};
  // 15 window bits + 16: a gzip header and trailer instead of the zlib ones.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail("gzip 初始化失败");
  }
  std::string out;
  // deflateBound covers the worst case for a single Z_FINISH call, so one deflate() must reach
  // Z_STREAM_END and any other result is a failure.
  out.resize(deflateBound(&zs, static_cast<uLong>(plain.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  const auto produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return fail("gzip 压缩失败");
  out.resize(produced);
  return out;
}

Result<std::string> rsa_oaep_sha256_encrypt(std::string_view public_key_pem,
                                            std::string_view plain) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), &BIO_free);
  if (!bio) return fail(openssl_error("公钥读取失败"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return fail(openssl_error("公钥解析失败"));
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
  // Both digests are set explicitly because OpenSSL's OAEP default is SHA-1; the unwrapping side
  // must use the same pair.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1) {
    return fail(openssl_error("RSA-OAEP 初始化失败"));
  }
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  // With a null output this call only reports the room needed, the modulus size: 256 bytes for a
  // 2048-bit key. OAEP with SHA-256 then takes at most 256 - 2*32 - 2 = 190 bytes, enough for the
  // 32-byte AES key but not for a batch.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, plain.size()) != 1) {
    return fail(openssl_error("RSA-OAEP 加密失败"));
  }
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in,
                       plain.size()) != 1) {
    return fail(openssl_error("RSA-OAEP 加密失败"));
  }
  out.resize(len);
  return out;
}

Result<Json> build_upload_envelope(std::string_view plain, std::string_view public_key_pem,
                                   std::string_view app, std::string_view device_id,
                                   std::int64_t ts) {
  auto gz = gzip_compress(plain, 6);
  if (!gz) return fail(gz.error());
  // A new key for each envelope means a random nonce cannot meet an earlier one under the same
  // key.
  std::uint8_t aes_key[32];
  std::uint8_t nonce[12];
  if (!platform::secure_random(aes_key, sizeof aes_key) ||
      !platform::secure_random(nonce, sizeof nonce)) {
    return fail("AES key");
  }
  auto sealed = aes_gcm_seal(aes_key, nonce, *gz);
  if (!sealed) return fail("AES-GCM 加密失败");
  auto wrapped = rsa_oaep_sha256_encrypt(
      public_key_pem, std::string_view(reinterpret_cast<const char*>(aes_key), sizeof aes_key));
  // Wiped before `wrapped` is checked, so a failed wrap clears the key too. Unlike a plain memset,
  // OPENSSL_cleanse is not optimized away.
  OPENSSL_cleanse(aes_key, sizeof aes_key);
  if (!wrapped) return fail(wrapped.error());
  Json env = Json::object();
  env["alg"] = kEnvelopeAlg;
  env["app"] = app;
  // The GCM tag is the last 16 bytes of this value: 100 bytes of gzip give 116 sealed bytes. The
  // nonce travels in its own member.
  env["data"] = base64_encode(*sealed);
  env["dev"] = device_id;
  env["key"] = base64_encode(*wrapped);
  env["nonce"] = base64_encode(std::string_view(reinterpret_cast<const char*>(nonce), 12));
  env["ts"] = ts;
  env["v"] = 1;
  return env;
}

}  // namespace zyv::log
