// The endpoint's identity: a fresh self-signed certificate per run, its fingerprint, and the
// pinning check that stands in for certificate-authority validation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zyv/error.h"

namespace zyv::varo {

// Application protocol (ALPN) that both sides speak; the only one offered or accepted.
inline constexpr std::string_view kAlpn = "zyvudpx/1";
// The certificate's only subject alternative name and the name a client passes.
inline constexpr std::string_view kServerName = "zyv-varo";
// GnuTLS priorities: TLS 1.3 only; QUIC forbids the middlebox compatibility mode.
inline constexpr const char* kTlsPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";

struct SelfCert {
  std::vector<std::uint8_t> key;   // private key, PKCS#8 DER
  std::vector<std::uint8_t> cert;  // self-signed certificate, DER
  std::string fp;                  // cert_fingerprint(cert)
};

// A new ECDSA P-256 key and a certificate signed with it, on every call.
Result<SelfCert> make_self_cert();

// Lowercase hex SHA-256 of the certificate's DER bytes (64 characters).
std::string cert_fingerprint(const std::uint8_t* der, std::size_t len);
inline std::string cert_fingerprint(const std::vector<std::uint8_t>& der) {
  return cert_fingerprint(der.data(), der.size());
}

// The client's server-certificate check: accepts a certificate only when its fingerprint
// equals `want` (same length, ASCII letters compared without regard to case). Handshake
// signatures are still verified by the TLS stack, so passing needs the pinned key too.
class PinVerifier {
 public:
  explicit PinVerifier(std::string want) : want_(std::move(want)) {}

  const std::string& want() const { return want_; }
  // Ok, or the mismatch error that names both fingerprints' first 12 characters.
  Result<void> check(const std::uint8_t* der, std::size_t len) const;
  Result<void> check_fingerprint(std::string_view actual) const;
  std::string describe() const;

 private:
  std::string want_;
};

// "证书指纹不匹配：期望 {}… 实际 {}…" with the first 12 characters of each (never cut
// inside a UTF-8 character).
std::string pin_mismatch_message(std::string_view want, std::string_view actual);

// True when the two fingerprints have the same length and are equal ignoring ASCII case.
bool fingerprint_equal(std::string_view a, std::string_view b);

}  // namespace zyv::varo
