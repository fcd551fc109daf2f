// The upload envelope of the log shipper: gzip, then AES-256-GCM under a fresh key, the key
// wrapped with RSA-OAEP (SHA-256) for the log intake.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"
#include "zyv/error.h"

namespace zyv::log {

inline constexpr const char* kEnvelopeAlg = "gzip+aes-256-gcm+rsa-oaep-sha256";

// One standard gzip member of `plain`.
Result<std::string> gzip_compress(std::string_view plain, int level = 6);

// RSA-OAEP with SHA-256 (hash and MGF1, no label) under a SubjectPublicKeyInfo PEM key.
Result<std::string> rsa_oaep_sha256_encrypt(std::string_view public_key_pem,
                                            std::string_view plain);

// {"alg","app","data","dev","key","nonce","ts","v":1} for a plain batch.
Result<Json> build_upload_envelope(std::string_view plain, std::string_view public_key_pem,
                                   std::string_view app, std::string_view device_id,
                                   std::int64_t ts);

}  // namespace zyv::log
