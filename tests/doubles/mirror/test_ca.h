// A throw-away certificate authority made at test time: a CA certificate and one server
// certificate for 127.0.0.1 / localhost signed by it, written as PEM files into a folder.
#pragma once

#include <string>

namespace zyv::doubles {

struct TestCa {
  std::string ca_file;    // the CA certificate a client must trust
  std::string cert_file;  // the server certificate (signed by the CA)
  std::string key_file;   // the server's private key

  // Writes ca.pem, server.pem and server.key into `dir` (which must exist). Throws
  // std::runtime_error when OpenSSL refuses a step.
  static TestCa create(const std::string& dir);
};

}  // namespace zyv::doubles
