// TLS configurations for the QUIC endpoints: the client pins the server's fingerprint and
// presents nothing; the server presents its run's self-signed certificate. TLS 1.3 only,
// one application protocol.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>

#include "tls/cert.h"
#include "zyv/error.h"

namespace zyv::varo {

// Shared GnuTLS objects; immutable once built, so sessions on any thread may use them.
struct TlsShared {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t prio = nullptr;
  TlsShared() = default;
  TlsShared(const TlsShared&) = delete;
  TlsShared& operator=(const TlsShared&) = delete;
  ~TlsShared();
};

struct TlsConfig {
  bool server = false;
  std::shared_ptr<TlsShared> shared;
  std::shared_ptr<const PinVerifier> pin;  // client only
  std::string alpn{kAlpn};                 // offered (client) or required (server)
  std::string server_name{kServerName};    // client only
};

// One connection attempt's client configuration with `want` as the expected fingerprint.
Result<TlsConfig> quic_client_config(std::string want);

// The server's configuration presenting `id`'s certificate and key.
Result<TlsConfig> quic_server_config(const SelfCert& id);

// A server that presents `cert` but holds `key`, which need not belong to it. Only a
// misbehaving peer does this; it exists so the client's refusal of one can be shown.
Result<TlsConfig> quic_server_config_mismatched(const std::vector<std::uint8_t>& cert,
                                                const std::vector<std::uint8_t>& key);

}  // namespace zyv::varo
