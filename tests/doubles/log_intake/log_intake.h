// The log-intake double: an in-process HTTP server on 127.0.0.1, port 0, that accepts
// POST /zyv/log/upload, opens the envelope with the test private key (RSA-OAEP-SHA256 key
// unwrap, AES-256-GCM, gunzip) and keeps every upload it saw, opened or not.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace zyv::doubles {

struct IntakeUpload {
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;                            // the envelope as sent
  bool opened = false;                         // the envelope decrypted and decompressed
  std::string error;                           // why it did not open
  std::vector<std::string> keys;               // the envelope's keys, in document order
  std::string alg, app, dev;
  std::int64_t ts = 0;
  std::int64_t v = 0;
  std::size_t wrapped_key_bytes = 0;
  std::string plain;  // the batch as the shipper sent it
  int status = 0;     // what the double answered
};

class LogIntake {
 public:
  LogIntake();
  ~LogIntake();
  LogIntake(const LogIntake&) = delete;
  LogIntake& operator=(const LogIntake&) = delete;

  // "127.0.0.1:PORT", the form of the "log_endpoint" setting.
  std::string endpoint() const;
  int port() const { return port_; }

  // The test public key (SubjectPublicKeyInfo PEM) that shippers under test encrypt for.
  static std::string public_key_pem();

  // The status answered to uploads (200 by default). The upload is recorded either way.
  void set_status(int status) { status_.store(status); }
  // Delay before answering, to make passes overlap.
  void set_delay(std::chrono::milliseconds d) { delay_ms_.store(d.count()); }

  std::vector<IntakeUpload> uploads() const;
  std::size_t upload_count() const;
  // The plain text of every opened upload answered 2xx, in arrival order.
  std::string accepted_plain() const;
  bool wait_for_uploads(std::size_t n, std::chrono::milliseconds timeout) const;
  void clear();

  void stop();

 private:
  void handle(const std::string& target, const std::map<std::string, std::string>& headers,
              const std::string& body, int& status_out);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> status_{200};
  std::atomic<long> delay_ms_{0};
  mutable std::mutex mu_;
  std::vector<IntakeUpload> uploads_;
};

// Opens one envelope body with the test private key; fills the parsed fields of `out`.
void open_envelope(const std::string& body, IntakeUpload& out);

}  // namespace zyv::doubles
