/*
 * Builds the GnuTLS objects behind a QUIC endpoint's TLS settings. Both roles start from
 * make_shared_base, which allocates credentials and parses the priority string; the server then
 * loads a certificate and key into them, while the client leaves them empty and attaches a
 * PinVerifier. The result holds the objects through a shared pointer, so they last as long as the
 * last configuration copy that refers to them.
 */
#include "tls/tls_config.h"

#include <gnutls/x509.h>

namespace zyv::varo {
namespace {

std::unexpected<Error> tls_fail(const char* what, int rc) {
  return fail(std::string(what), {gnutls_strerror(rc)});
}

// If the priority step fails, dropping the shared pointer runs ~TlsShared, which frees the
// credentials already allocated.
Result<std::shared_ptr<TlsShared>> make_shared_base() {
  auto s = std::make_shared<TlsShared>();
  int rc = gnutls_certificate_allocate_credentials(&s->cred);
  if (rc < 0) return tls_fail("TLS 配置失败", rc);
  // QUIC needs TLS 1.3 and its cipher suites (Initial packets use AES-128-GCM); a
  // priority string that cannot give them fails here rather than at the first handshake.
  const char* err = nullptr;
  rc = gnutls_priority_init2(&s->prio, kTlsPriority, &err, GNUTLS_PRIORITY_INIT_DEF_APPEND);
  if (rc < 0) return tls_fail("TLS 配置不能用于 QUIC", rc);
  return s;
}

Result<TlsConfig> server_with(const std::vector<std::uint8_t>& cert,
                              const std::vector<std::uint8_t>& key, bool check_match) {
  auto base = make_shared_base();
  if (!base) return std::unexpected(base.error());
  // Has to precede the key load below, because that call is where GnuTLS compares the key with the
  // certificate.
  if (!check_match)
    gnutls_certificate_set_flags((*base)->cred, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  // gnutls_datum_t has no const pointer, hence the cast; the import only reads the bytes.
  gnutls_datum_t c{const_cast<unsigned char*>(cert.data()), static_cast<unsigned>(cert.size())};
  gnutls_datum_t k{const_cast<unsigned char*>(key.data()), static_cast<unsigned>(key.size())};
  int rc = gnutls_certificate_set_x509_key_mem2((*base)->cred, &c, &k, GNUTLS_X509_FMT_DER, nullptr,
                                                GNUTLS_PKCS_PLAIN);
  if (rc < 0) return tls_fail("TLS 证书配置失败", rc);
  TlsConfig cfg;
  cfg.server = true;
  cfg.shared = std::move(*base);
  return cfg;
}

}  // namespace

// Either handle may still be null when make_shared_base stopped halfway.
TlsShared::~TlsShared() {
  if (prio) gnutls_priority_deinit(prio);
  if (cred) gnutls_certificate_free_credentials(cred);
}

Result<TlsConfig> quic_client_config(std::string want) {
  auto base = make_shared_base();
  if (!base) return std::unexpected(base.error());
  TlsConfig cfg;
  cfg.server = false;
  cfg.shared = std::move(*base);
  // Const and shared, so copies of the configuration use one verifier.
  cfg.pin = std::make_shared<const PinVerifier>(std::move(want));
  return cfg;
}

Result<TlsConfig> quic_server_config(const SelfCert& id) {
  return server_with(id.cert, id.key, true);
}

Result<TlsConfig> quic_server_config_mismatched(const std::vector<std::uint8_t>& cert,
                                                const std::vector<std::uint8_t>& key) {
  return server_with(cert, key, false);
}

}  // namespace zyv::varo
