/*
 * Creates a throwaway certificate identity and checks a peer's certificate by its hash.
 * make_self_cert builds key and certificate inside GnuTLS objects, exports both as DER and stores
 * the SHA-256 of the certificate beside them. On the other end, PinVerifier hashes the DER bytes
 * it is handed and compares the text with the wanted fingerprint, so both sides rely on
 * cert_fingerprint giving the same format. A mismatch becomes an error carrying shortened forms of
 * both values.
 */
#include "tls/cert.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <memory>

#include "zyv/platform/random.h"

namespace zyv::varo {
namespace {

// Owns the key handle so that each early return in make_self_cert releases it; a null handle means
// init never succeeded.
struct PrivKey {
  gnutls_x509_privkey_t k = nullptr;
  ~PrivKey() {
    if (k) gnutls_x509_privkey_deinit(k);
  }
};
struct Crt {
  gnutls_x509_crt_t c = nullptr;
  ~Crt() {
    if (c) gnutls_x509_crt_deinit(c);
  }
};

std::unexpected<Error> gen_fail(int rc) { return fail("生成自签证书失败", {gnutls_strerror(rc)}); }

// Copies a buffer GnuTLS allocated and frees it with GnuTLS's own allocator. Clearing the pointer
// lets the caller pass the same datum to the next export.
std::vector<std::uint8_t> take_datum(gnutls_datum_t& d) {
  std::vector<std::uint8_t> out(d.data, d.data + d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  return out;
}

// Length in bytes of the first `n` UTF-8 characters of `s` (or all of it).
std::size_t utf8_prefix_len(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the width: 0xE8 >> 4 is 0xE, so 3 bytes. A stray continuation byte
    // counts as one character, which keeps the loop moving.
    std::size_t w = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xe  ? 3
                    : (b >> 3) == 0x1e ? 4
                                       : 1;
    i += w;
  }
  // A sequence cut off at the end can push i past the string: a lone 0xE8 gives i = 3 for size 1,
  // and the result is 1.
  return i < s.size() ? i : s.size();
}

}  // namespace

Result<SelfCert> make_self_cert() {
  PrivKey key;
  Crt crt;
  int rc = gnutls_x509_privkey_init(&key.k);
  if (rc < 0) return gen_fail(rc);
  // For ECDSA the bits argument carries the curve, encoded by the macro, rather than a plain key
  // length.
  rc = gnutls_x509_privkey_generate(key.k, GNUTLS_PK_ECDSA,
                                    GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rc < 0) return gen_fail(rc);
  if ((rc = gnutls_x509_crt_init(&crt.c)) < 0) return gen_fail(rc);
  if ((rc = gnutls_x509_crt_set_version(crt.c, 3)) < 0) return gen_fail(rc);

  std::uint8_t serial[16];
  if (!platform::secure_random(serial, sizeof serial)) return fail("生成自签证书失败");
  serial[0] &= 0x7f;  // a positive INTEGER
  if ((rc = gnutls_x509_crt_set_serial(crt.c, serial, sizeof serial)) < 0) return gen_fail(rc);
  // The pin ignores validity; a wide window keeps clocks that are off from mattering to
  // anyone who does look.
  std::time_t now = std::time(nullptr);
  if ((rc = gnutls_x509_crt_set_activation_time(crt.c, now - 86400)) < 0) return gen_fail(rc);
  // 10 * 365 * 86400 is 315,360,000 seconds, which still fits a 32-bit long.
  if ((rc = gnutls_x509_crt_set_expiration_time(crt.c, now + 10L * 365 * 86400)) < 0)
    return gen_fail(rc);
  const std::string name(kServerName);
  if ((rc = gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                          name.size())) < 0)
    return gen_fail(rc);
  if ((rc = gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_DNSNAME, name.data(),
                                                 name.size(), GNUTLS_FSAN_SET)) < 0)
    return gen_fail(rc);
  if ((rc = gnutls_x509_crt_set_key(crt.c, key.k)) < 0) return gen_fail(rc);
  // Issuer and subject are the same object, which makes it self-signed. Signing comes last because
  // the signature covers the version, serial, dates, names and key set above.
  if ((rc = gnutls_x509_crt_sign2(crt.c, crt.c, key.k, GNUTLS_DIG_SHA256, 0)) < 0)
    return gen_fail(rc);

  SelfCert out;
  gnutls_datum_t d{};
  if ((rc = gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_DER, &d)) < 0) return gen_fail(rc);
  out.cert = take_datum(d);
  // No password and GNUTLS_PKCS_PLAIN give an unencrypted key, the form server_with loads.
  if ((rc = gnutls_x509_privkey_export2_pkcs8(key.k, GNUTLS_X509_FMT_DER, nullptr,
                                              GNUTLS_PKCS_PLAIN, &d)) < 0)
    return gen_fail(rc);
  out.key = take_datum(d);
  // Hashes the exported bytes, not the object, because the peer hashes the DER it receives.
  out.fp = cert_fingerprint(out.cert);
  return out;
}

std::string cert_fingerprint(const std::uint8_t* der, std::size_t len) {
  std::uint8_t md[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, der, len, md);
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (std::uint8_t b : md) {
    // High nibble first, and zero nibbles are kept: 0x0a becomes "0a", so the text is 64
    // characters for any hash.
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

bool fingerprint_equal(std::string_view a, std::string_view b) {
  // An empty pin matches no certificate, since a computed fingerprint has 64 characters.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string pin_mismatch_message(std::string_view want, std::string_view actual) {
  std::string m = "证书指纹不匹配：期望 ";
  // A value of 12 characters or fewer appears whole, still followed by the ellipsis.
  m += want.substr(0, utf8_prefix_len(want, 12));
  m += "… 实际 ";
  m += actual.substr(0, utf8_prefix_len(actual, 12));
  m += "…";
  return m;
}

Result<void> PinVerifier::check_fingerprint(std::string_view actual) const {
  if (fingerprint_equal(actual, want_)) return {};
  return fail(pin_mismatch_message(want_, actual));
}

Result<void> PinVerifier::check(const std::uint8_t* der, std::size_t len) const {
  return check_fingerprint(cert_fingerprint(der, len));
}

std::string PinVerifier::describe() const {
  return "PinVerifier { want: \"" + want_ + "\", provider: gnutls }";
}

}  // namespace zyv::varo
