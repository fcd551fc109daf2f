/*
 * Receives encrypted log uploads over HTTP, opens them the way the real recipient would, and keeps
 * the result for tests to inspect. The POST handler lower-cases the headers and calls handle(),
 * which waits out any configured delay, runs open_envelope() and appends the upload to a list
 * guarded by mu_. Opening goes through base64, RSA unwrap of the AES key, AES-GCM and gunzip, and
 * stops at the first stage that fails. Status and delay are atomics, so a test can change them
 * while requests are running.
 */
#include "doubles/log_intake/log_intake.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace zyv::doubles {

namespace {

// A file that cannot be opened gives an empty string and no error of its own; for the private key
// this surfaces as a failed unwrap.
std::string read_key_file(const char* name) {
  std::ifstream in(std::string(ZYV_LOG_INTAKE_KEY_DIR) + "/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool b64decode(const std::string& in, std::string& out) {
  // OpenSSL's block decoder, with the padding it counts as data taken off again.
  if (in.size() % 4 != 0) return false;
  // Sized for whole groups, then cut back by the padding: "TWE=" decodes to 3 bytes, one '=' is
  // taken off, and "Ma" remains.
  out.assign(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return false;
  std::size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return true;
}

// Recovers the AES key with the test private key. Failures run through ok instead of returning
// early, so that the context and key are freed at the end on success and failure alike.
bool rsa_unwrap(const std::string& wrapped, std::string& key) {
  std::string pem = read_key_file("test_intake_private.pem");
  // The BIO reads straight from pem without copying, so pem must stay alive until the key is
  // parsed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (pkey == nullptr) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  // The OAEP digest and the MGF1 digest are both set to SHA-256; a sender using another digest for
  // either one fails to unwrap.
  bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1;
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(wrapped.data());
  // The first call has no output buffer and only reports an upper bound, such as 256 bytes for a
  // 2048-bit key. The second call decrypts and sets len to the real size, to which key is then
  // cut.
  ok = ok && EVP_PKEY_decrypt(ctx, nullptr, &len, in, wrapped.size()) == 1;
  if (ok) {
    key.assign(len, '\0');
    ok = EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(key.data()), &len, in,
                          wrapped.size()) == 1;
    key.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// Expects sealed to be the ciphertext followed by a 16-byte tag: 100 bytes split into 84 of
// ciphertext and 16 of tag. On false, plain may hold unauthenticated bytes and must not be used.
bool gcm_open(const std::string& key, const std::string& nonce, const std::string& sealed,
              std::string& plain) {
  if (key.size() != 32 || nonce.size() != 12 || sealed.size() < 16) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  // The cipher is chosen first without key or nonce, because the nonce length has to be set before
  // the nonce itself is loaded.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, k, iv) == 1;
  const std::size_t body = sealed.size() - 16;
  plain.assign(body + 16, '\0');
  int len = 0, fin = 0;
  ok = ok && EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                               reinterpret_cast<const unsigned char*>(sealed.data()),
                               static_cast<int>(body)) == 1;
  std::string tag = sealed.substr(body);
  // The tag must be in place before the final call, since that is where GCM compares it; the
  // update above has already produced output without checking anything.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
  ok = ok &&
       EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) plain.resize(static_cast<std::size_t>(len + fin));
  return ok;
}

bool gunzip(const std::string& gz, std::string& out) {
  // Exactly one gzip member (RFC 1952), nothing after it.
  if (gz.size() < 18 || static_cast<unsigned char>(gz[0]) != 0x1f ||
      static_cast<unsigned char>(gz[1]) != 0x8b) {
    return false;
  }
  // 16 + 15 makes zlib accept only the gzip wrapper, with the largest window of 32 KB.
  z_stream zs{};
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  out.clear();
  char buf[65536];
  int rc = Z_OK;
  // Input that breaks off early cannot loop forever: once inflate can make no progress it returns
  // Z_BUF_ERROR, which ends the loop and fails the check below.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  // Leftover input means something follows the gzip member, which counts as a failure even though
  // the member itself was intact.
  const bool ok = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return ok;
}

}  // namespace

// Fills out as far as it gets, so a rejected upload still shows its keys, alg, app and dev next to
// the error. Keys are appended, so out should be a fresh IntakeUpload.
void open_envelope(const std::string& body, IntakeUpload& out) {
  // ordered_json keeps the keys in the order they were sent; the plain json type would sort them.
  auto env = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!env.is_object()) {
    out.error = "body is not a JSON object";
    return;
  }
  for (auto it = env.begin(); it != env.end(); ++it) out.keys.push_back(it.key());
  // A field that is absent or not a string reads as empty, so a missing nonce is caught by the
  // length check in gcm_open().
  auto str = [&](const char* k) {
    return env.contains(k) && env[k].is_string() ? env[k].get<std::string>() : std::string();
  };
  out.alg = str("alg");
  out.app = str("app");
  out.dev = str("dev");
  if (env.contains("ts") && env["ts"].is_number_integer()) out.ts = env["ts"].get<std::int64_t>();
  if (env.contains("v") && env["v"].is_number_integer()) out.v = env["v"].get<std::int64_t>();
  std::string wrapped, nonce, sealed, key, gz;
  if (!b64decode(str("key"), wrapped) || !b64decode(str("nonce"), nonce) ||
      !b64decode(str("data"), sealed)) {
    out.error = "bad base64";
    return;
  }
  out.wrapped_key_bytes = wrapped.size();
  if (!rsa_unwrap(wrapped, key)) {
    out.error = "RSA-OAEP unwrap failed";
    return;
  }
  if (!gcm_open(key, nonce, sealed, gz)) {
    out.error = "AES-GCM open failed";
    return;
  }
  if (!gunzip(gz, out.plain)) {
    out.error = "gunzip failed";
    return;
  }
  // Set only after all stages have passed; handle() picks the status by this flag.
  out.opened = true;
}

LogIntake::LogIntake() : server_(std::make_unique<httplib::Server>()) {
  server_->Post("/zyv/log/upload", [this](const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> headers;
    for (const auto& [k, v] : req.headers) {
      std::string lk = k;
      for (auto& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // If a header is repeated, the last value seen replaces the earlier ones.
      headers[lk] = v;
    }
    int status = 200;
    handle(req.target, headers, req.body, status);
    res.status = status;
    // Any 2xx counts as success: 204 / 100 is 2, while 400 and 503 answer with ok false.
    res.set_content(status / 100 == 2 ? R"({"ok":true})" : R"({"ok":false})", "application/json");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LogIntake::~LogIntake() { stop(); }

void LogIntake::stop() {
  // Makes a second call harmless, so a test may stop the server itself and leave the destructor
  // nothing to do.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string LogIntake::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

std::string LogIntake::public_key_pem() { return read_key_file("test_intake_public.pem"); }

void LogIntake::handle(const std::string& target, const std::map<std::string, std::string>& headers,
                       const std::string& body, int& status_out) {
  // Slept before mu_ is taken, so delayed uploads overlap instead of queueing behind each other.
  if (long d = delay_ms_.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
  IntakeUpload up;
  up.target = target;
  up.headers = headers;
  up.body = body;
  open_envelope(body, up);
  // The configured status applies only to envelopes that open; the others get 400 whatever was
  // set. It is read after the delay, so a change made during the wait still counts.
  status_out = up.opened ? status_.load() : 400;
  up.status = status_out;
  // The upload is stored before the answer goes out, so a client that has its response can rely on
  // uploads() containing it.
  std::lock_guard lock(mu_);
  uploads_.push_back(std::move(up));
}

std::vector<IntakeUpload> LogIntake::uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

std::size_t LogIntake::upload_count() const {
  std::lock_guard lock(mu_);
  return uploads_.size();
}

std::string LogIntake::accepted_plain() const {
  std::lock_guard lock(mu_);
  std::string all;
  for (const auto& u : uploads_) {
    // Uploads answered with an error are left out even when they opened; a batch refused with 503
    // and sent again successfully therefore appears once.
    if (u.opened && u.status / 100 == 2) all += u.plain;
  }
  return all;
}

// Polls every 10 ms until at least n uploads are held, counting those already there before the
// call. The lock is taken only for each count, so handlers can keep recording in between.
bool LogIntake::wait_for_uploads(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (upload_count() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look covers a zero timeout and an upload that arrived during the final sleep.
  return upload_count() >= n;
}

void LogIntake::clear() {
  std::lock_guard lock(mu_);
  uploads_.clear();
}

}  // namespace zyv::doubles
