/*
 * Checks the certificate side of the QUIC TLS setup: generating a self-signed certificate,
 * fingerprinting it, comparing a fingerprint with a pinned one, and building a client
 * configuration that carries the pin. The generated DER is parsed with GnuTLS directly, so its
 * fields are judged from the encoded bytes.
 */
#include "tls/cert.h"

#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "tls/tls_config.h"

namespace zyv::varo {
namespace {

TEST(SelfCert, FreshP256CertificateWithOneDnsName) {
  auto a = make_self_cert();
  ASSERT_TRUE(a) << a.error().full();
  auto b = make_self_cert();
  ASSERT_TRUE(b);
  // Two calls must share neither key nor fingerprint, so a cached or fixed identity would fail
  // here.
  EXPECT_NE(a->fp, b->fp);
  EXPECT_NE(a->key, b->key);
  EXPECT_EQ(a->fp, cert_fingerprint(a->cert));
  // A SHA-256 digest has 32 bytes, hence 64 hex digits.
  ASSERT_EQ(a->fp.size(), 64u);
  EXPECT_EQ(a->fp.find_first_not_of("0123456789abcdef"), std::string::npos);

  gnutls_x509_crt_t crt;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  gnutls_datum_t d{a->cert.data(), static_cast<unsigned>(a->cert.size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, &bits), GNUTLS_PK_ECDSA);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt), GNUTLS_SIGN_ECDSA_SHA256);
  char san[64];
  size_t san_len = sizeof san;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 0, san, &san_len, nullptr),
            GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(san, san_len), "zyv-varo");
  // san_len is the buffer size going in and the name length coming out. After the first query it
  // holds 8, so it is reset before asking for a second name, which must not exist.
  san_len = sizeof san;
  EXPECT_LT(gnutls_x509_crt_get_subject_alt_name(crt, 1, san, &san_len, nullptr), 0);
  // Self-signed: verifies against itself.
  unsigned status = 1;
  // The return value says that the check ran; the verdict is in `status`, which starts nonzero so
  // that an untouched value fails.
  EXPECT_EQ(gnutls_x509_crt_list_verify(&crt, 1, &crt, 1, nullptr, 0, 0, &status), 0);
  EXPECT_EQ(status, 0u);
  gnutls_x509_crt_deinit(crt);

  // The key is PKCS#8 DER and belongs to the certificate.
  gnutls_x509_privkey_t key;
  ASSERT_EQ(gnutls_x509_privkey_init(&key), 0);
  gnutls_datum_t kd{a->key.data(), static_cast<unsigned>(a->key.size())};
  EXPECT_EQ(
      gnutls_x509_privkey_import_pkcs8(key, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN),
      0);
  gnutls_x509_privkey_deinit(key);
  EXPECT_TRUE(quic_server_config(*a));
}

TEST(Fingerprint, KnownDigest) {
  // Three bytes that are no certificate: the fingerprint has to be a digest of the raw input,
  // without parsing.
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(cert_fingerprint(abc, 3),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PinVerifier, MatchRules) {
  const std::string fp = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    std::string want;
    bool ok;
    std::string message;
  };
  // Letter case is ignored but nothing is trimmed. Messages cut each side to 12 characters, so a
  // leading space leaves room for 11 hex digits. The cut counts characters, not bytes: the
  // 14-character Chinese pin shows 12 whole ones.
  const Case cases[] = {
      {fp, true, ""},
      {"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", true, ""},
      {" " + fp, false, "证书指纹不匹配：期望  ba7816bf8f0… 实际 ba7816bf8f01…"},
      {fp + "\n", false, "证书指纹不匹配：期望 ba7816bf8f01… 实际 ba7816bf8f01…"},
      {"", false, "证书指纹不匹配：期望 … 实际 ba7816bf8f01…"},
      {"abc", false, "证书指纹不匹配：期望 abc… 实际 ba7816bf8f01…"},
      {"指纹指纹指纹指纹指纹指纹指纹", false,
       "证书指纹不匹配：期望 指纹指纹指纹指纹指纹指纹… 实际 ba7816bf8f01…"},
      {std::string(64, '0'), false, "证书指纹不匹配：期望 000000000000… 实际 ba7816bf8f01…"},
  };
  for (const auto& c : cases) {
    PinVerifier v(c.want);
    auto r = v.check_fingerprint(fp);
    EXPECT_EQ(r.has_value(), c.ok) << c.want;
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().message, c.message) << c.want;
      EXPECT_TRUE(r.error().causes.empty());
    }
  }
}

TEST(ClientConfig, BuildsWithPinAndAlpn) {
  auto cfg = quic_client_config("ABC");
  ASSERT_TRUE(cfg) << cfg.error().full();
  EXPECT_FALSE(cfg->server);
  EXPECT_EQ(cfg->alpn, "zyvudpx/1");
  EXPECT_EQ(cfg->server_name, "zyv-varo");
  // The pin is kept as given, in upper case, and its short length does not stop the configuration
  // from being built.
  ASSERT_TRUE(cfg->pin);
  EXPECT_EQ(cfg->pin->want(), "ABC");
}

}  // namespace
}  // namespace zyv::varo
